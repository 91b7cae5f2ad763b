// Validation of a scheduled phase on the full C600 card, and decoding of one
// long tile program. Setup stays outside the timed loops.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu_codegen/exchange/schedule_validation.hpp"
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"
#include "ipu_exchange/instruction_words.hpp"

namespace {

using ipu_codegen::exchange::ExchangeActivity;
using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleTransfer;
using ipu_codegen::exchange::PhysicalExchangePhase;

constexpr std::uint16_t tile_count = 1472;
constexpr std::uint32_t words = 64;
constexpr std::uint32_t round_cycles = 100;

struct Phase {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;
};

ExchangeActivity activity(ExchangeActivityKind kind, std::uint32_t transfer, std::uint32_t start,
                          std::uint32_t address) {
  ExchangeActivity a;
  a.kind = kind;
  a.transfer = transfer;
  a.start_cycle = start;
  a.end_cycle = start + words;
  a.memory_end_cycle = start + words + 3;
  a.address = address;
  a.words = words;
  return a;
}

// In every round each tile sends one payload to a tile 37 places further
// and receives one; sends read the low memory region, receives write the high
// one, and the receive of a round overlaps the send of the same round.
Phase valid_phase(std::uint32_t rounds) {
  Phase p;
  p.problem.phase = 1;
  p.phase.activities.resize(tile_count);
  for (std::uint32_t round = 0; round < rounds; ++round) {
    const std::uint32_t start = round * round_cycles;
    for (std::uint16_t source = 0; source < tile_count; ++source) {
      const auto destination = static_cast<std::uint16_t>((source + 37) % tile_count);
      const auto transfer = static_cast<std::uint32_t>(p.problem.transfers.size());
      const std::uint32_t source_address = 0x100 * round;
      const std::uint32_t destination_address = 0x80000 + 0x100 * round;
      p.problem.transfers.push_back(ExchangeScheduleTransfer{source,
                                                             {source_address},
                                                             {{destination, destination_address}},
                                                             words,
                                                             ipu_codegen::exchange::ExchangeItemWidth::Word32});
      p.phase.activities[source].push_back(activity(ExchangeActivityKind::Send, transfer, start, source_address));
      p.phase.activities[destination].push_back(
          activity(ExchangeActivityKind::Receive, transfer, start + 10, destination_address));
    }
  }
  const std::uint32_t horizon = rounds * round_cycles;
  p.phase.tile_horizons.assign(tile_count, horizon);
  p.phase.active.assign(tile_count, true);
  p.phase.programs.assign(tile_count, {ipu_exchange::delay_word(horizon), ipu_exchange::return_word});
  p.phase.incoming_bases.assign(tile_count, 0);
  p.phase.repeat_patches.assign(tile_count, {});
  p.phase.phase = 1;
  p.phase.horizon_cycles = horizon;
  return p;
}

void BM_ValidateExchangeSchedule(benchmark::State& state) {
  const Phase p = valid_phase(static_cast<std::uint32_t>(state.range(0)));
  if (!ipu_codegen::exchange::validate_exchange_schedule(tile_count, p.problem, p.phase)) {
    state.SkipWithError("the generated phase does not validate");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipu_codegen::exchange::validate_exchange_schedule(tile_count, p.problem, p.phase));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.problem.transfers.size()));
}
BENCHMARK(BM_ValidateExchangeSchedule)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

// A program of N explicit sends, each followed by a receive control.
void BM_DiagnosePlanProgram(benchmark::State& state) {
  std::vector<std::uint32_t> program;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    program.push_back(0x79200001);  // Explicit send, 10 words
    program.push_back(0x6400C005);  // Xpic control, 4 cycles
    program.push_back(0xF0200000);  // SENDPICP, 2 cycles
    program.push_back(0x19000100);
  }
  program.push_back(ipu_exchange::return_word);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipu_exchange::diagnostic::diagnose_plan_program(program));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(program.size()));
}
BENCHMARK(BM_DiagnosePlanProgram)->Arg(100)->Arg(10000);

}  // namespace
