#pragma once
// Independent checks on decoded tile programs, for the fuzz cases: what a
// decoding must satisfy whatever the words, and how a scheduled tile's
// program must agree with the activities the schedule reports for it. Each
// returns a description of the first disagreement, or nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"

namespace ploverkit_fuzz {

// The decoding of `words` (from base address `base`) must account for every
// word once, in order, with instructions that follow each other in time, and
// its rendering must hold one line per instruction.
[[nodiscard]] std::optional<std::string> check_decoded_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base,
    const ipu_exchange::diagnostic::PlanProgramDiagnostic& program);

// Tile `tile`'s decoded program must last its horizon, hold only known
// instructions and end with a Return, and its outgoing sends must cover
// exactly the intervals of its Send activities, one payload after another,
// with as many payload items as each activity.
[[nodiscard]] std::optional<std::string> check_program_against_activities(
    std::uint16_t tile, const ipu_codegen::exchange::PhysicalExchangePhase& phase,
    const ipu_exchange::diagnostic::PlanProgramDiagnostic& program);

}  // namespace ploverkit_fuzz
