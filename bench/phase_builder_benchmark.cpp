// Placing a phase of multicast transfers with the phase program builder, the
// inner loop of scheduling: 2,000 generated multicasts over 64 tiles, each
// placed at the earliest offset the builder finds from cycle 0 (a transfer
// without predecessors). Two ways, as the scheduler runs them:
//   - checked: earliest_transfer_offset, which encodes the sender's and every
//     receiver's trial copy incrementally before it answers;
//   - deferred: earliest_transfer_offset_deferred, then one finish that
//     encodes and decode-checks every tile once.
// The deferred search and finish are also timed apart to show where the time
// of the deferred way goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../ipu-exchange/tests/generated_transfers.hpp"
#include "ipu_exchange/phase_program_builder.hpp"

namespace {

using ipu_exchange::PhaseProgramBuilder;
using ipu_exchange::test_support::GeneratedTransfer;

constexpr std::uint16_t tile_count = 64;
constexpr int transfer_count = 2000;
constexpr std::uint32_t max_words = 256;

struct Phase {
  ipu_exchange::Topology topology;
  std::vector<GeneratedTransfer> transfers;
  std::uint64_t budget = 0;
};

// The validation budget the scheduler gives a phase: four times the sum over
// tiles of (sends + receives) * (sends + 3 * receives + 1), at least 2^29.
std::uint64_t scheduler_budget(const std::vector<GeneratedTransfer>& transfers) {
  std::vector<std::uint64_t> sends(tile_count), receives(tile_count);
  for (const GeneratedTransfer& t : transfers) {
    ++sends[t.sender];
    for (const std::uint16_t r : t.receivers) {
      ++receives[r];
    }
  }
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < tile_count; ++i) {
    work += (sends[i] + receives[i]) * (sends[i] + 3 * receives[i] + 1);
  }
  return std::max<std::uint64_t>(4 * work, 0x20000000);
}

const Phase& phase() {
  static const Phase p = [] {
    Phase phase{ipu_exchange::test_support::small_topology(tile_count), {}, 0};
    ipu_exchange::test_support::TransferGenerator generator(phase.topology, 2024);
    for (int i = 0; i < transfer_count; ++i) {
      phase.transfers.push_back(generator.next(ipu_exchange::test_support::TransferKind::Multicast, max_words));
    }
    phase.budget = scheduler_budget(phase.transfers);
    return phase;
  }();
  return p;
}

enum class Search { Checked, Deferred };

PhaseProgramBuilder place_all(Search search, benchmark::State& state) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(tile_count).with_validation_budget(phase().budget);
  for (const GeneratedTransfer& t : phase().transfers) {
    const auto offset =
        search == Search::Checked
            ? builder.earliest_transfer_offset(t.sender, t.reserved_tiles, t.receivers, t.route, t.items, 0)
            : builder.earliest_transfer_offset_deferred(t.sender, t.reserved_tiles, t.receivers, t.route, t.items, 0);
    if (!offset || !builder.append_transfer_at(t.sender, t.reserved_tiles, t.receivers, t.route, *offset, t.items)) {
      state.SkipWithError("a generated transfer could not be placed");
      break;
    }
  }
  return builder;
}

void report(benchmark::State& state, const PhaseProgramBuilder& builder) {
  state.SetItemsProcessed(state.iterations() * transfer_count);
  state.counters["phase_cycles"] = builder.event_cycles();
}

void BM_PlaceChecked(benchmark::State& state) {
  PhaseProgramBuilder last(0);
  for (auto _ : state) {
    last = place_all(Search::Checked, state);
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
  state.counters["budget_spent"] = static_cast<double>(phase().budget - *last.validation_budget());
}
BENCHMARK(BM_PlaceChecked)->Unit(benchmark::kMillisecond);

void BM_PlaceDeferredThenFinish(benchmark::State& state) {
  PhaseProgramBuilder last(0);
  bool misaligned = false;
  for (auto _ : state) {
    last = place_all(Search::Deferred, state);
    const auto programs = last.finish();
    misaligned = !programs;
    benchmark::DoNotOptimize(programs);
  }
  report(state, last);
  // 1 when finish rejected the phase (the scheduler would then redo it checked).
  state.counters["finish_failed"] = misaligned ? 1 : 0;
}
BENCHMARK(BM_PlaceDeferredThenFinish)->Unit(benchmark::kMillisecond);

void BM_PlaceDeferredOnly(benchmark::State& state) {
  PhaseProgramBuilder last(0);
  for (auto _ : state) {
    last = place_all(Search::Deferred, state);
    benchmark::DoNotOptimize(last);
  }
  report(state, last);
}
BENCHMARK(BM_PlaceDeferredOnly)->Unit(benchmark::kMillisecond);

// finish alone on the placed phase; each run starts from a copy without
// cached encodings, as the deferred way does.
void BM_FinishOnly(benchmark::State& state) {
  const PhaseProgramBuilder placed = place_all(Search::Deferred, state);
  for (auto _ : state) {
    state.PauseTiming();
    const PhaseProgramBuilder fresh = place_all(Search::Deferred, state);
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.finish());
  }
  state.SetItemsProcessed(state.iterations() * transfer_count);
  state.counters["phase_cycles"] = placed.event_cycles();
}
BENCHMARK(BM_FinishOnly)->Unit(benchmark::kMillisecond);

}  // namespace
