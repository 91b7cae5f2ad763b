// Speed of the data-hazard analysis, which runs at every materialisation of a
// phase: a card-wide phase (transfers spread over all 1472 tiles) and a phase
// whose transfers all touch one tile. Each family doubles n so that the
// n log n growth shows in the ratios and the fitted complexity.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"

namespace {

using ipu_codegen::exchange::memory_dependencies;
using ipu_codegen::exchange::PendingTransfer;

constexpr std::uint16_t c600_tiles = 1472;

std::uint32_t uniform(std::mt19937& random, std::uint32_t low, std::uint32_t high) {
  return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
}

// Transfers of 1 to 256 words between random tiles. At 100,000 transfers the
// addresses span a tile's 624 KiB of memory; the span grows with the count so
// that the density of accesses per tile, and so the conflicts per access, stay
// the same at every size.
std::vector<PendingTransfer> card_wide_phase(std::size_t count) {
  std::mt19937 random(42);
  const auto range_words = static_cast<std::uint32_t>(0x27000 * count / 100'000);
  std::vector<PendingTransfer> transfers(count);
  for (PendingTransfer& transfer : transfers) {
    transfer.source = static_cast<std::uint16_t>(uniform(random, 0, c600_tiles - 1));
    transfer.words = uniform(random, 1, 256);
    transfer.source_addresses = {4 * uniform(random, 0, range_words)};
    for (std::uint32_t i = uniform(random, 1, 3); i > 0; --i) {
      transfer.destinations.push_back(
          {static_cast<std::uint16_t>(uniform(random, 0, c600_tiles - 1)), 4 * uniform(random, 0, range_words)});
    }
  }
  return transfers;
}

// Every transfer reads from or writes to tile 0. The address range grows with
// the count so that an access covers about the same number of segments at
// every size, which is the case the n log n bound speaks about.
std::vector<PendingTransfer> one_tile_phase(std::size_t count) {
  std::mt19937 random(7);
  const auto range_words = static_cast<std::uint32_t>(16 * count);
  std::vector<PendingTransfer> transfers(count);
  for (PendingTransfer& transfer : transfers) {
    transfer.words = uniform(random, 1, 64);
    const bool reads_tile_0 = uniform(random, 0, 1) == 0;
    transfer.source = static_cast<std::uint16_t>(reads_tile_0 ? 0 : uniform(random, 1, c600_tiles - 1));
    transfer.source_addresses = {4 * uniform(random, 0, range_words)};
    const auto destination = static_cast<std::uint16_t>(reads_tile_0 ? uniform(random, 1, c600_tiles - 1) : 0);
    transfer.destinations = {{destination, 4 * uniform(random, 0, range_words)}};
  }
  return transfers;
}

void run(benchmark::State& state, const std::vector<PendingTransfer>& transfers) {
  std::size_t pairs = 0;
  for (auto _ : state) {
    auto dependencies = memory_dependencies(transfers, c600_tiles);
    pairs = dependencies.size();
    benchmark::DoNotOptimize(dependencies.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(transfers.size()));
  state.SetComplexityN(static_cast<std::int64_t>(transfers.size()));
  state.counters["pairs"] = static_cast<double>(pairs);
}

void BM_CardWidePhase(benchmark::State& state) {
  const auto transfers = card_wide_phase(static_cast<std::size_t>(state.range(0)));
  run(state, transfers);
}
BENCHMARK(BM_CardWidePhase)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

void BM_OneTilePhase(benchmark::State& state) {
  const auto transfers = one_tile_phase(static_cast<std::size_t>(state.range(0)));
  run(state, transfers);
}
BENCHMARK(BM_OneTilePhase)
    ->Arg(2'500)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
