// Greedy materialisation of whole phases: a 1,472-tile phase of about 10,000
// mixed transfers, a 5,000-transfer gather to eight root tiles, and the same
// mixed load per tile on half the card, so the ratio of the last two mixed
// figures is the growth when the transfer count doubles at fixed per-tile
// load. Lowering, the topology and the receive configuration are built
// outside the timed loop; the first (deferred-alignment) materialisation is
// what the scheduling driver runs before anything else.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench_phases.hpp"
#include "ipu_codegen/exchange/greedy_materialization.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_exchange/topology.hpp"

namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::PendingTransfer;
using ipu_codegen::exchange::ReceiveConfiguration;

struct Prepared {
  ipu_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  std::uint16_t tiles = 0;
};

std::optional<Prepared> prepare(std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
  const auto c600 = ipu_exchange::Topology::c600().physical();
  auto topology = ipu_exchange::Topology::create({c600.begin(), c600.begin() + tiles});
  auto transfers = ipu_codegen::exchange::pending_from_problem(problem, tiles);
  if (!topology || !transfers) {
    return std::nullopt;
  }
  auto receive = ipu_codegen::exchange::receive_configuration(*transfers, tiles);
  if (!receive) {
    return std::nullopt;
  }
  return Prepared{std::move(*topology), std::move(*transfers), std::move(*receive), tiles};
}

void run(benchmark::State& state, const ExchangeScheduleProblem& problem, std::uint16_t tiles) {
  const auto prepared = prepare(tiles, problem);
  if (!prepared) {
    state.SkipWithError("the generated phase does not lower");
    return;
  }
  const auto& p = *prepared;
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto schedule =
        ipu_codegen::exchange::materialize_greedy_schedule_impl(p.topology, p.transfers, p.receive, p.tiles, false);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    horizon = schedule->horizon_cycles;
    benchmark::DoNotOptimize(schedule);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.transfers.size()));
  state.counters["transfers"] = static_cast<double>(p.transfers.size());
  state.counters["horizon"] = static_cast<double>(horizon);
}

// Arguments: tiles, transfers.
void BM_GreedyMixed(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  run(state, bench_phases::mixed_phase(tiles, static_cast<std::size_t>(state.range(1))), tiles);
}
BENCHMARK(BM_GreedyMixed)
    ->Args({736, 5000})
    ->Args({1472, 10000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_GreedyPointToPoint(benchmark::State& state) {
  const auto tiles = static_cast<std::uint16_t>(state.range(0));
  run(state, bench_phases::point_to_point_phase(tiles, static_cast<std::size_t>(state.range(1))), tiles);
}
BENCHMARK(BM_GreedyPointToPoint)
    ->Args({736, 5000})
    ->Args({1472, 10000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Arguments: transfers, roots.
void BM_GreedyGather(benchmark::State& state) {
  const auto roots = static_cast<std::uint16_t>(state.range(1));
  run(state, bench_phases::gather_phase(bench_phases::c600_tiles, static_cast<std::size_t>(state.range(0)), roots),
      bench_phases::c600_tiles);
}
BENCHMARK(BM_GreedyGather)->Args({5000, 8})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
