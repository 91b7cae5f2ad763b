// The whole scheduling of one phase (schedule_exchange_problem: lowering,
// greedy materialisation, improvement search, final encoding) on 1,472-tile
// phases of about 2,500, 5,000 and 10,000 transfers, point to point and
// mixed. Each family doubles the transfers, so the ratio of successive times
// is the growth per doubling. The counters give the improvement search's
// work: candidate orders materialised, and those adopted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_phases.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"

namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;

constexpr std::uint16_t tiles = bench_phases::c600_tiles;

// The improvement search's counters, from one untimed run of its stages.
bool count_candidates(benchmark::State& state, const ExchangeScheduleProblem& problem) {
  const auto& c600 = ipu_exchange::Topology::c600();
  const auto transfers = ipu_codegen::exchange::pending_from_problem(problem, tiles);
  if (!transfers) {
    return false;
  }
  const auto receive = ipu_codegen::exchange::receive_configuration(*transfers, tiles);
  if (!receive) {
    return false;
  }
  const auto improved = ipu_codegen::exchange::optimize_pending_schedule(c600, *transfers, *receive, tiles);
  if (!improved) {
    return false;
  }
  state.counters["evaluated"] = static_cast<double>(improved->candidates_evaluated);
  state.counters["adopted"] = static_cast<double>(improved->neighborhood_improvements);
  state.counters["horizon"] = static_cast<double>(improved->schedule.horizon_cycles);
  return true;
}

void run(benchmark::State& state, const ExchangeScheduleProblem& problem) {
  if (!count_candidates(state, problem)) {
    state.SkipWithError("the generated phase does not schedule");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipu_codegen::exchange::schedule_exchange_problem(tiles, problem));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * problem.transfers.size()));
  state.counters["transfers"] = static_cast<double>(problem.transfers.size());
}

void BM_SchedulePointToPoint(benchmark::State& state) {
  run(state, bench_phases::point_to_point_phase(tiles, static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_SchedulePointToPoint)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

void BM_ScheduleMixed(benchmark::State& state) {
  run(state, bench_phases::mixed_phase(tiles, static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ScheduleMixed)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
