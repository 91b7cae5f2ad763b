#pragma once
// What a phase's schedule looks like over time, derived after the fact from
// the scheduler's result: when each transfer completes, which transfer held
// up its start, the critical path of the phase, the data dependencies between
// transfers and how busy each tile's send and receive sides are. The trace
// and HTML writers draw from it.
//
// The result records the activities of every tile in placement order, which
// is enough to replay the per-tile readiness the scheduler saw when it placed
// each transfer; the dependencies are recomputed from the problem, so the
// scheduler's result need not carry them.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "bench_error.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"

namespace ploverkit {

struct TransferTiming {
  // Start of the payload on the source tile.
  std::uint32_t start_cycle = 0;
  // The latest payload end of the send and every receive.
  std::uint32_t completion_cycle = 0;
  // The transfer that last used the side of the tile that bounded this
  // transfer's start, as the scheduler chose it when placing the transfer.
  std::optional<std::uint32_t> critical_predecessor;
  std::uint16_t source = 0;
};

struct TileBusy {
  // Bus cycles of sends and partner reservations, and of receives.
  std::uint64_t send_cycles = 0;
  std::uint64_t receive_cycles = 0;
};

struct PhaseTimeline {
  // One per transfer of the problem.
  std::vector<TransferTiming> transfers;
  ipu_codegen::exchange::MemoryDependencies dependencies;
  // From the first transfer of the path to the one that completes last (the
  // highest index among equal completions); empty without transfers.
  std::vector<std::uint32_t> critical_path;
  // One per tile.
  std::vector<TileBusy> tiles;
};

// The timeline of a problem's scheduled output. Fails only if the problem
// cannot be lowered, which a successfully scheduled problem always can.
[[nodiscard]] std::expected<PhaseTimeline, BenchError> phase_timeline(
    const ipu_codegen::exchange::ExchangeScheduleProblem& problem, std::uint16_t tile_count,
    const ipu_codegen::exchange::PhysicalExchangePhase& output);

}  // namespace ploverkit
