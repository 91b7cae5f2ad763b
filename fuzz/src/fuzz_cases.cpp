#include "ploverkit_fuzz/fuzz_cases.hpp"

#include <fmt/format.h>

#include <string_view>

#include "ipu_codegen/exchange/schedule_validation.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ploverkit_fuzz/fuzzed_problem.hpp"

namespace ploverkit_fuzz {
namespace {

// A refusal is clean when it can tell the user why: building the message walks
// every field of the error, as the bench does when it reports one.
std::expected<CaseResult, Finding> rejected(const std::string& message) {
  if (message.empty()) {
    return std::unexpected(Finding{"error value with an empty message"});
  }
  return CaseResult{CaseOutcome::Rejected, message};
}

}  // namespace

std::expected<CaseResult, Finding> run_snapshot_document_case(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto snapshot = ipu_codegen::exchange::read_snapshot(text);
  if (!snapshot.has_value()) {
    return rejected(snapshot.error().message());
  }
  const auto checked = snapshot->validate();
  if (!checked.has_value()) {
    return rejected(checked.error().message());
  }
  return CaseResult{CaseOutcome::Accepted, {}};
}

std::expected<CaseResult, Finding> run_schedule_problem_case(std::span<const std::uint8_t> bytes) {
  const FuzzedProblem decoded = decode_fuzzed_problem(bytes);
  const auto phase = ipu_codegen::exchange::schedule_exchange_problem(decoded.tile_count, decoded.problem);
  if (!phase.has_value()) {
    return rejected(phase.error().message());
  }
  const auto valid = ipu_codegen::exchange::validate_exchange_schedule(decoded.tile_count, decoded.problem, *phase);
  if (!valid.has_value()) {
    return std::unexpected(Finding{fmt::format("schedule of {} transfers on {} tiles fails validation: {}",
                                               decoded.problem.transfers.size(), decoded.tile_count,
                                               valid.error().message())});
  }
  return CaseResult{CaseOutcome::Accepted, {}};
}

}  // namespace ploverkit_fuzz
