#pragma once
// Decoding of an encoded tile program into timed instructions, and the text
// the tile dump prints for it. Decoding is exact: every word is read through
// classify_word, so the decoder and the encoder can never disagree on a word
// class, a field or a cycle count.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_exchange/diagnostic/plan_operation.hpp"
#include "ipu_exchange/exchange_error.hpp"

namespace ipu_exchange::diagnostic {

struct DecodedPlanInstruction {
  PlanOperation operation;
  std::optional<std::uint32_t> address;  // byte address, when a base address was given
  std::uint32_t word = 0;                // index of its first word in the program
  std::uint32_t start = 0;               // cycle at which it issues
  std::uint32_t end = 0;                 // cycle at which it finishes

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  // in program order
  std::uint32_t cycles = 0;                          // end of the last instruction, 0 for an empty program
  std::uint32_t words = 0;                           // number of program words

  // One line per instruction, "{location} cycles={start}..{end} {debug form}\n",
  // where the location is "0x{:05x}" of the address or "word+{index}".
  [[nodiscard]] std::string render() const;

  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// Decodes `words` from cycle 0. With `base_address`, instruction i's address
// is base + 4 x its word index. Fails with Schedule: truncated_sendpicp_payload,
// diagnostic_row_address_overflow or diagnostic_event_horizon_overflow
// (schedule_reasons.hpp).
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address = std::nullopt);

// The `cycles` of diagnose_plan_program(words) without a base address, with
// its errors, for a check that needs only the program's length: the words
// are classified and timed, but no instruction is built or kept.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_program_cycles(std::span<const std::uint32_t> words);

}  // namespace ipu_exchange::diagnostic
