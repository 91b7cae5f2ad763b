/*
 * Runs one fuzz input through one of four cases and sorts the result into Accepted, a Rejected
 * refusal with its message, or a Finding. The two scheduling cases share decode_fuzzed_problem and
 * schedule_and_validate, so a scheduler refusal counts as a rejection while a schedule that
 * validation refuses is a finding. The plan program case splits bytes with plan_program_input
 * before decoding. Every refusal passes through rejected.
 */
#include "ploverkit_fuzz/fuzz_cases.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "ipu_codegen/exchange/schedule_validation.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"
#include "ipu_exchange/try.hpp"
#include "ploverkit_fuzz/fuzzed_problem.hpp"
#include "ploverkit_fuzz/program_checks.hpp"

namespace ploverkit_fuzz {
namespace {

// A refusal is clean when it can tell the user why: building the message walks
// every field of the error, as the bench does when it reports one.
std::expected<CaseResult, Finding> rejected(const std::string& message) {
  // An empty message counts as a fault, so every error the cases meet must produce a non-empty
  // message.
  if (message.empty()) {
    return std::unexpected(Finding{"error value with an empty message"});
  }
  return CaseResult{CaseOutcome::Rejected, message};
}

// Least significant byte first: bytes 01 02 03 04 give 0x04030201. The caller must supply at least
// four bytes.
std::uint32_t little_endian_word(std::span<const std::uint8_t> four) {
  return std::uint32_t{four[0]} | std::uint32_t{four[1]} << 8 | std::uint32_t{four[2]} << 16 |
         std::uint32_t{four[3]} << 24;
}

// A schedule, or the scheduler's refusal; a schedule that validation rejects
// is a finding.
struct ScheduleOutcome {
  // Either the phase is set and the refusal is empty, or the phase is empty and the refusal holds
  // the scheduler's message.
  std::optional<ipu_codegen::exchange::PhysicalExchangePhase> phase;
  std::string refusal;
};

std::expected<ScheduleOutcome, Finding> schedule_and_validate(const FuzzedProblem& decoded) {
  auto phase = ipu_codegen::exchange::schedule_exchange_problem(decoded.tile_count, decoded.problem);
  if (!phase.has_value()) {
    return ScheduleOutcome{std::nullopt, phase.error().message()};
  }
  const auto valid = ipu_codegen::exchange::validate_exchange_schedule(decoded.tile_count, decoded.problem, *phase);
  // The scheduler produced this schedule, so validation refusing it is a fault in the scheduler,
  // not in the input, and it becomes a Finding rather than a rejection.
  if (!valid.has_value()) {
    return std::unexpected(
        Finding{fmt::format("schedule of {} transfers on {} tiles fails validation: {}",
                            decoded.problem.transfers.size(), decoded.tile_count, valid.error().message())});
  }
  return ScheduleOutcome{std::move(*phase), {}};
}

}  // namespace

std::expected<CaseResult, Finding> run_snapshot_document_case(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed in place, not copied, with no terminator, so any byte, zero included,
  // reaches the reader.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto snapshot = ipu_codegen::exchange::read_snapshot(text);
  if (!snapshot.has_value()) {
    return rejected(snapshot.error().message());
  }
  // Only a document that reads is checked, and an error from either stage is a clean rejection.
  const auto checked = snapshot->validate();
  if (!checked.has_value()) {
    return rejected(checked.error().message());
  }
  return CaseResult{CaseOutcome::Accepted, {}};
}

std::expected<CaseResult, Finding> run_schedule_problem_case(std::span<const std::uint8_t> bytes) {
  const FuzzedProblem decoded = decode_fuzzed_problem(bytes);
  IPU_TRY_ASSIGN(const ScheduleOutcome scheduled, schedule_and_validate(decoded));
  // A scheduler refusal leaves the phase empty and is reported as a rejection.
  if (!scheduled.phase.has_value()) {
    return rejected(scheduled.refusal);
  }
  return CaseResult{CaseOutcome::Accepted, {}};
}

PlanProgramInput plan_program_input(std::span<const std::uint8_t> bytes) {
  PlanProgramInput input;
  std::size_t at = 1;
  // The flag counts only when bytes 1 to 4 exist: 3 bytes with bit 0 set give no base and no
  // words, while 9 bytes give a base and one word.
  if (!bytes.empty() && (bytes[0] & 1U) != 0 && bytes.size() >= 5) {
    input.base = little_endian_word(bytes.subspan(1, 4));
    at = 5;
  }
  // Stops before a partial word: 7 bytes without a base give one word from bytes 1 to 4 and drop
  // bytes 5 and 6.
  for (; at + 4 <= bytes.size(); at += 4) {
    input.words.push_back(little_endian_word(bytes.subspan(at, 4)));
  }
  return input;
}

std::expected<CaseResult, Finding> run_plan_program_case(std::span<const std::uint8_t> bytes) {
  const PlanProgramInput input = plan_program_input(bytes);
  const auto program = ipu_exchange::diagnostic::diagnose_plan_program(input.words, input.base);
  if (!program.has_value()) {
    return rejected(program.error().message());
  }
  // A decoding that succeeded but disagrees with its words is a finding.
  if (auto fault = check_decoded_program(input.words, input.base, *program)) {
    return std::unexpected(Finding{std::move(*fault)});
  }
  return CaseResult{CaseOutcome::Accepted, {}};
}

std::expected<CaseResult, Finding> run_schedule_programs_case(std::span<const std::uint8_t> bytes) {
  const FuzzedProblem decoded = decode_fuzzed_problem(bytes);
  IPU_TRY_ASSIGN(const ScheduleOutcome scheduled, schedule_and_validate(decoded));
  if (!scheduled.phase.has_value()) {
    return rejected(scheduled.refusal);
  }
  const ipu_codegen::exchange::PhysicalExchangePhase& phase = *scheduled.phase;
  for (std::uint16_t tile = 0; tile < decoded.tile_count; ++tile) {
    // These programs passed validation, so a decoding error here is a finding, not a rejection.
    const auto program = ipu_exchange::diagnostic::diagnose_plan_program(phase.programs[tile]);
    if (!program.has_value()) {
      return std::unexpected(
          Finding{fmt::format("validated program of tile {} does not decode: {}", tile, program.error().message())});
    }
    if (auto fault = check_program_against_activities(tile, phase, *program)) {
      return std::unexpected(Finding{std::move(*fault)});
    }
  }
  return CaseResult{CaseOutcome::Accepted, {}};
}

}  // namespace ploverkit_fuzz
