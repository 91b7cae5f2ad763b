#pragma once
// Which problems of a snapshot a run covers.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "bench_error.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"

namespace ploverkit {

// The selected problems in snapshot order; they point into the snapshot,
// which outlives the run.
using PhaseSelection = std::vector<const ipu_codegen::exchange::ExchangeScheduleProblem*>;

// Selects the problems whose phase is one of phase_ids, or every problem when
// phase_ids is empty. Fails when an ID is given twice, or (checking the IDs in
// ascending order) when the snapshot has no problem for an ID.
[[nodiscard]] std::expected<PhaseSelection, BenchError> select_phases(
    const ipu_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::span<const std::uint32_t> phase_ids);

}  // namespace ploverkit
