#pragma once
// Lowering of a snapshot problem into the scheduler's pending transfers,
// applying the transfer rules that every transfer must pass before anything
// is scheduled: tiles inside the tile count, a legal word count, aligned
// addresses whose payloads end inside the 32-bit address space, a usable
// destination list and, for paired payloads, a pair partner among the phase's
// tiles. ExchangeScheduleSnapshot::validate runs the same rules over a whole
// snapshot.
#include <cstdint>
#include <expected>
#include <vector>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"

namespace ipu_codegen::exchange {

// One pending transfer per transfer of the problem, in the problem's order,
// with its source elements refreshed; or the first broken rule. A pending
// transfer lists each source address once, in snapshot order: repeated
// addresses read the same bytes and would only cost memory. Every tile id
// of the result (source, paired source, destinations) is below tile_count.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

}  // namespace ipu_codegen::exchange
