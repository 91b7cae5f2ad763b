// Incremental re-encoding of a tile program schedule, the step the phase
// program builder repeats for every candidate offset: copy a tile's schedule
// whose encoding is cached, place one more receive at the end, encode the
// copy. The cost must stay nearly flat in the number of placements already on
// the tile (the encoder resumes from a checkpoint and copies at most one
// block), while encoding from scratch grows with it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "ipu_exchange/encoding/scheduled_program.hpp"
#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/tile_program_schedule.hpp"
#include "ipu_exchange/topology.hpp"

namespace {

using ipu_exchange::ExchangeRow;
using ipu_exchange::TileProgramSchedule;

constexpr std::uint16_t tile = 1;
constexpr std::uint32_t period = 400;  // cycles per placed receive and send
constexpr std::uint32_t items = 10;

struct Rows {
  ExchangeRow receive{};
  ExchangeRow send{};
};

const Rows& rows() {
  static const Rows r = [] {
    const auto& topology = ipu_exchange::Topology::c600();
    const auto in = ipu_exchange::point_to_point(topology, 0, tile, items);
    const auto out = ipu_exchange::point_to_point(topology, tile, 2, items);
    if (!in || !out) {
      std::abort();
    }
    const auto receive = ipu_exchange::finalize_point_receiver(in->receiver, topology.physical(0));
    if (!receive) {
      std::abort();
    }
    return Rows{*receive, out->sender_row};
  }();
  return r;
}

// A tile holding n receives and n sends, its encoding cached.
TileProgramSchedule tile_with(std::int64_t n) {
  TileProgramSchedule s;
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(n); ++i) {
    if (!s.append_receiver_at(rows().receive, period * i, items) ||
        !s.append_sender_at(rows().send, period * i + 200)) {
      std::abort();
    }
  }
  if (!s.encoded()) {
    std::abort();
  }
  return s;
}

void BM_EncodeAfterAppendingOneReceive(benchmark::State& state) {
  const TileProgramSchedule base = tile_with(state.range(0));
  const std::uint32_t next = period * static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    TileProgramSchedule trial = base;
    if (!trial.append_receiver_at(rows().receive, next, items)) {
      state.SkipWithError("placement rejected");
      break;
    }
    auto encoded = trial.encoded();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeAfterAppendingOneReceive)->Arg(100)->Arg(1'000)->Arg(10'000);

void BM_CopyTileSchedule(benchmark::State& state) {
  const TileProgramSchedule base = tile_with(state.range(0));
  for (auto _ : state) {
    TileProgramSchedule copy = base;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyTileSchedule)->Arg(100)->Arg(1'000)->Arg(10'000);

// For comparison: the same encoding without a base to resume from.
void BM_EncodeFromScratch(benchmark::State& state) {
  TileProgramSchedule s = tile_with(state.range(0));
  if (!s.append_receiver_at(rows().receive, period * static_cast<std::uint32_t>(state.range(0)), items)) {
    state.SkipWithError("placement rejected");
    return;
  }
  for (auto _ : state) {
    auto encoded = ipu_exchange::encoding::build_scheduled_program(s.sender_rows(), s.receive_events(), s.horizon());
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFromScratch)->Arg(100)->Arg(1'000)->Arg(10'000);

}  // namespace
