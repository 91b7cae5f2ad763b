#include "phase_timeline.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>

#include "ipu_codegen/exchange/snapshot_check.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::PendingTransfer;
using ipu_codegen::exchange::PhysicalExchangePhase;

// One tile's readiness as a transfer found it when it was placed: the cycle
// the tile's side was free from, and the transfer that used that side last.
struct Readiness {
  std::uint32_t ready_cycle = 0;
  std::optional<std::uint32_t> last_transfer;
  std::uint16_t tile = 0;
  bool send_side = false;
};

bool is_send_side(ExchangeActivityKind kind) { return kind != ExchangeActivityKind::Receive; }

// Per transfer, the readiness of every tile side it uses, grouped by transfer
// (offsets[t] to offsets[t + 1]). A tile's activities are in placement order,
// so the activity before a transfer's on the same side is the one that set
// that side's readiness.
struct ReadinessTable {
  std::vector<std::size_t> offsets;
  std::vector<Readiness> entries;
};

ReadinessTable readiness_table(const PhysicalExchangePhase& output, std::size_t transfer_count) {
  ReadinessTable table;
  table.offsets.assign(transfer_count + 1, 0);
  for (const auto& activities : output.activities) {
    for (const ExchangeActivity& activity : activities) {
      ++table.offsets[activity.transfer + 1];
    }
  }
  for (std::size_t t = 0; t < transfer_count; ++t) {
    table.offsets[t + 1] += table.offsets[t];
  }
  table.entries.resize(table.offsets.back());
  std::vector<std::size_t> next(table.offsets.begin(), table.offsets.end() - 1);
  for (std::size_t tile = 0; tile < output.activities.size(); ++tile) {
    Readiness send{
        .ready_cycle = 0, .last_transfer = std::nullopt, .tile = static_cast<std::uint16_t>(tile), .send_side = true};
    Readiness receive{
        .ready_cycle = 0, .last_transfer = std::nullopt, .tile = static_cast<std::uint16_t>(tile), .send_side = false};
    for (const ExchangeActivity& activity : output.activities[tile]) {
      Readiness& side = is_send_side(activity.kind) ? send : receive;
      table.entries[next[activity.transfer]++] = side;
      side.ready_cycle = activity.end_cycle;
      side.last_transfer = activity.transfer;
    }
  }
  return table;
}

// The earliest start the transfer's data dependencies allowed: the latest
// completion among its predecessors.
std::vector<std::uint32_t> dependency_ready(const PhaseTimeline& timeline) {
  std::vector<std::uint32_t> ready(timeline.transfers.size(), 0);
  for (const auto& dependency : timeline.dependencies) {
    ready[dependency.later] =
        std::max(ready[dependency.later], timeline.transfers[dependency.earlier].completion_cycle);
  }
  return ready;
}

// The scheduler's choice when it placed the transfer: the tile side that was
// free last bounds the start (the smaller tile on equal cycles, and on one
// tile its send side first, as the source and its partner come before the
// destinations); the source does when the dependencies bound it later still.
// The predecessor is the last user of the bounding tile's send side when that
// tile is the source or its partner, of its receive side otherwise.
std::optional<std::uint32_t> critical_predecessor(std::span<const Readiness> sides, const PendingTransfer& transfer,
                                                  std::uint32_t dependency_ready_cycle) {
  const Readiness* bound = nullptr;
  for (const Readiness& side : sides) {
    if (bound == nullptr || side.ready_cycle > bound->ready_cycle ||
        (side.ready_cycle == bound->ready_cycle &&
         (side.tile < bound->tile || (side.tile == bound->tile && side.send_side)))) {
      bound = &side;
    }
  }
  if (bound == nullptr) {
    return std::nullopt;
  }
  const std::uint16_t tile = dependency_ready_cycle > bound->ready_cycle ? transfer.source : bound->tile;
  const bool send_side = tile == transfer.source || tile == transfer.paired_source;
  for (const Readiness& side : sides) {
    if (side.tile == tile && side.send_side == send_side) {
      return side.last_transfer;
    }
  }
  return std::nullopt;
}

// From the transfer that completes last back through the critical
// predecessors, returned first to last.
std::vector<std::uint32_t> critical_path(std::span<const TransferTiming> transfers) {
  std::vector<std::uint32_t> path;
  if (transfers.empty()) {
    return path;
  }
  std::uint32_t last = 0;
  for (std::uint32_t t = 1; t < transfers.size(); ++t) {
    if (transfers[t].completion_cycle >= transfers[last].completion_cycle) {
      last = t;
    }
  }
  std::vector<bool> marked(transfers.size(), false);
  std::optional<std::uint32_t> step = last;
  while (step && !marked[*step]) {
    marked[*step] = true;
    path.push_back(*step);
    step = transfers[*step].critical_predecessor;
  }
  std::ranges::reverse(path);
  return path;
}

}  // namespace

std::expected<PhaseTimeline, BenchError> phase_timeline(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                                                        std::uint16_t tile_count, const PhysicalExchangePhase& output) {
  auto pending = ipu_codegen::exchange::pending_from_problem(problem, tile_count);
  if (!pending) {
    return std::unexpected(BenchError::scheduler(pending.error().message()));
  }
  PhaseTimeline timeline;
  timeline.dependencies = ipu_codegen::exchange::memory_dependencies(*pending, tile_count);
  timeline.transfers.resize(pending->size());
  timeline.tiles.resize(output.activities.size());
  for (std::size_t t = 0; t < pending->size(); ++t) {
    timeline.transfers[t].source = (*pending)[t].source;
  }
  for (std::size_t tile = 0; tile < output.activities.size(); ++tile) {
    for (const ExchangeActivity& activity : output.activities[tile]) {
      TransferTiming& timing = timeline.transfers[activity.transfer];
      const std::uint32_t cycles = activity.end_cycle - activity.start_cycle;
      if (is_send_side(activity.kind)) {
        timeline.tiles[tile].send_cycles += cycles;
      } else {
        timeline.tiles[tile].receive_cycles += cycles;
      }
      if (activity.kind == ExchangeActivityKind::Send) {
        timing.start_cycle = activity.start_cycle;
      }
      // A partner's reservation ends with the sender row, after the payload.
      if (activity.kind != ExchangeActivityKind::PartnerBusy) {
        timing.completion_cycle = std::max(timing.completion_cycle, activity.end_cycle);
      }
    }
  }
  const ReadinessTable readiness = readiness_table(output, pending->size());
  const std::vector<std::uint32_t> ready = dependency_ready(timeline);
  for (std::size_t t = 0; t < pending->size(); ++t) {
    const std::span<const Readiness> sides(readiness.entries.data() + readiness.offsets[t],
                                           readiness.offsets[t + 1] - readiness.offsets[t]);
    timeline.transfers[t].critical_predecessor = critical_predecessor(sides, (*pending)[t], ready[t]);
  }
  timeline.critical_path = critical_path(timeline.transfers);
  return timeline;
}

}  // namespace ploverkit
