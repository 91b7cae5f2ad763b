// Speed of the two order constructions of the improvement search on
// card-wide point-to-point phases of about 2,500, 5,000 and 10,000
// transfers. Each family doubles n, so the ratio of successive times is the
// growth per doubling.
//
// The current schedule is faked: transfers are "placed" in index order by a
// per-tile clock (a transfer starts when its source's send side and its
// destination's receive side are free), which gives every transfer a
// completion cycle and a critical predecessor, the transfer that last held the
// tile side it waited for, so the critical chains look like a real schedule's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "ipu_codegen/exchange/order/critical_neighborhood.hpp"
#include "ipu_codegen/exchange/order/matching_wave.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/transfer_placement.hpp"

namespace {

using ipu_codegen::exchange::PendingTransfer;
using ipu_codegen::exchange::TransferPlacement;

constexpr std::uint16_t c600_tiles = 1472;

std::uint32_t uniform(std::mt19937& random, std::uint32_t low, std::uint32_t high) {
  return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

// Every tile appears in turn as a source and as a destination, so no tile
// carries more than its share and the matching-wave degree rule accepts the
// phase. Addresses fall in 128 KiB per tile: some transfers conflict in memory.
std::vector<PendingTransfer> point_to_point_phase(std::size_t count) {
  std::mt19937 random(2024);
  std::vector<std::uint16_t> sources(count);
  std::vector<std::uint16_t> destinations(count);
  for (std::size_t i = 0; i < count; ++i) {
    sources[i] = static_cast<std::uint16_t>(i % c600_tiles);
    destinations[i] = static_cast<std::uint16_t>(i % c600_tiles);
  }
  std::ranges::shuffle(sources, random);
  std::ranges::shuffle(destinations, random);
  for (std::size_t i = 0; i < count; ++i) {
    if (sources[i] == destinations[i]) {
      std::swap(destinations[i], destinations[(i + 1) % count]);
    }
  }
  std::vector<PendingTransfer> transfers(count);
  for (std::size_t i = 0; i < count; ++i) {
    PendingTransfer& transfer = transfers[i];
    transfer.source = sources[i];
    transfer.words = uniform(random, 1, 256);
    transfer.source_addresses = {4 * uniform(random, 0, 0x8000)};
    transfer.destinations = {{destinations[i], 4 * uniform(random, 0, 0x8000)}};
    transfer.refresh_source_elements();
  }
  return transfers;
}

struct FakeSchedule {
  std::vector<std::uint32_t> order;
  std::vector<std::optional<TransferPlacement>> placements;
};

FakeSchedule clocked_schedule(const std::vector<PendingTransfer>& transfers) {
  struct Side {
    std::uint32_t ready = 0;
    std::optional<std::uint32_t> last;
  };
  std::vector<Side> sends(c600_tiles);
  std::vector<Side> receives(c600_tiles);
  FakeSchedule schedule;
  schedule.placements.resize(transfers.size());
  for (std::uint32_t index = 0; index < transfers.size(); ++index) {
    const PendingTransfer& transfer = transfers[index];
    Side& send = sends[transfer.source];
    Side& receive = receives[transfer.destinations.front().tile];
    const Side& critical = receive.ready > send.ready ? receive : send;
    const std::uint32_t start = critical.ready + 10;
    const std::uint32_t completion = start + transfer.words;
    schedule.placements[index] = TransferPlacement{critical.last, start, completion, transfer.source};
    schedule.order.push_back(index);
    send = {completion, index};
    receive = {completion, index};
  }
  return schedule;
}

template <typename Build>
void run(benchmark::State& state, Build build) {
  const auto transfers = point_to_point_phase(static_cast<std::size_t>(state.range(0)));
  const FakeSchedule schedule = clocked_schedule(transfers);
  std::size_t length = 0;
  for (auto _ : state) {
    auto order = build(transfers, schedule);
    length = order ? order->size() : 0;
    benchmark::DoNotOptimize(order);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
  state.SetComplexityN(static_cast<std::int64_t>(transfers.size()));
  state.counters["order_length"] = static_cast<double>(length);
}

void BM_MatchingWaveOrder(benchmark::State& state) {
  run(state, [](const std::vector<PendingTransfer>& transfers, const FakeSchedule& schedule) {
    return ipu_codegen::exchange::order::point_to_point_matching_wave_order(transfers, c600_tiles, schedule.order);
  });
}
BENCHMARK(BM_MatchingWaveOrder)->Arg(2'500)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_CriticalNeighborhoodOrder(benchmark::State& state) {
  run(state, [](const std::vector<PendingTransfer>& transfers, const FakeSchedule& schedule) {
    return ipu_codegen::exchange::order::critical_neighborhood_order(transfers, c600_tiles, schedule.order,
                                                                     schedule.placements);
  });
}
BENCHMARK(BM_CriticalNeighborhoodOrder)
    ->Arg(2'500)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
