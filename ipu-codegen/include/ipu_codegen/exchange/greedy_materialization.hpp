#pragma once
// Greedy materialisation: the first complete schedule of a phase. A list
// scheduler keeps the transfers whose data-dependency predecessors are all
// placed in a priority queue and repeatedly appends the most urgent one.
// Urgency depends on when a transfer could start and how much work still
// waits on its tiles; both change as transfers are placed, so queue entries
// are re-evaluated lazily when they reach the top.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/materialized_schedule.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange {

// One entry of the greedy queue; the greatest entry is placed first.
struct ReadyTransfer {
  std::uint64_t pressure = 0;  // remaining items on the transfer's tiles, as last computed
  std::uint64_t fanout = 0;    // number of destinations
  std::uint32_t transfer = 0;
  std::uint32_t ready_cycle = 0;  // earliest start, as last computed
  std::uint32_t items = 0;
  std::uint16_t source = 0;

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// The greedy priority, a total order: an earlier ready cycle first, then more
// pressure, more destinations, more items, the smaller source tile and the
// smaller transfer index.
[[nodiscard]] bool operator<(const ReadyTransfer& lower, const ReadyTransfer& higher);

// The queue of a phase's greedy runs. It ranks the transfers, lists their
// tiles and groups the ones without predecessors by their endpoints once; a
// later run on the same queue (the alignment retry) starts from those again
// instead of deriving them anew. The dependencies must outlive the queue.
class GreedyQueue {
 public:
  GreedyQueue(std::span<const PendingTransfer> transfers, std::uint16_t tile_count,
              const MemoryDependencies& dependencies);
  GreedyQueue(GreedyQueue&&) noexcept;
  GreedyQueue& operator=(GreedyQueue&&) noexcept;
  GreedyQueue(const GreedyQueue&) = delete;
  GreedyQueue& operator=(const GreedyQueue&) = delete;
  ~GreedyQueue();

 private:
  class Scheduler;
  friend std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
      const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
      const ReceiveConfiguration& receive, std::uint16_t tile_count, bool incremental_alignment, GreedyQueue& queue);

  std::unique_ptr<Scheduler> scheduler_;
};

// Appends every transfer in greedy priority order and sets the schedule's
// horizon. The first append error ends the run.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool incremental_alignment,
    const MemoryDependencies* dependencies = nullptr);

// The same run on a queue made for these transfers and tile count; every run
// on it places the same way a run on a fresh queue would.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, bool incremental_alignment, GreedyQueue& queue);

}  // namespace ipu_codegen::exchange
