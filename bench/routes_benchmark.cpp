// Route assembly and word classification, the two steps every placement and
// every encoding or decoding repeats. Inputs are drawn once from fixed seeds
// outside the timed loops; each iteration builds one route or walks one
// program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {
namespace {

constexpr std::size_t input_count = 1024;
constexpr std::uint32_t route_words = 100;

// input_count receiver lists of `size` distinct C600 tiles, none the sender.
struct RouteInputs {
  std::vector<std::uint16_t> senders;
  std::vector<std::vector<std::uint16_t>> receivers;
};

RouteInputs random_routes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> tile(0, 1471);
  RouteInputs inputs;
  for (std::size_t i = 0; i < input_count; ++i) {
    const auto sender = static_cast<std::uint16_t>(tile(random));
    std::vector<std::uint16_t> receivers;
    while (receivers.size() < size) {
      const auto r = static_cast<std::uint16_t>(tile(random));
      if (r != sender && std::ranges::find(receivers, r) == receivers.end()) {
        receivers.push_back(r);
      }
    }
    inputs.senders.push_back(sender);
    inputs.receivers.push_back(std::move(receivers));
  }
  return inputs;
}

void BM_PointToPoint(benchmark::State& state) {
  const Topology& topology = Topology::c600();
  const RouteInputs inputs = random_routes(1, 1);
  std::size_t i = 0;
  for (auto _ : state) {
    auto route = point_to_point(topology, inputs.senders[i], inputs.receivers[i][0], route_words);
    benchmark::DoNotOptimize(route);
    i = (i + 1) % input_count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointToPoint);

void BM_Multicast(benchmark::State& state) {
  const Topology& topology = Topology::c600();
  const RouteInputs inputs = random_routes(static_cast<std::size_t>(state.range(0)), 2);
  std::size_t i = 0;
  for (auto _ : state) {
    auto route = multicast(topology, inputs.senders[i], inputs.receivers[i], route_words, 0);
    benchmark::DoNotOptimize(route);
    i = (i + 1) % input_count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Multicast)->Arg(8)->Arg(64);

// Receivers made of complete pairs: on C600 the partner of L is L ^ 1.
void BM_PairedMulticast(benchmark::State& state) {
  const Topology& topology = Topology::c600();
  RouteInputs inputs = random_routes(4, 3);
  for (std::size_t i = 0; i < input_count; ++i) {
    std::vector<std::uint16_t> pairs;
    for (const std::uint16_t r : inputs.receivers[i]) {
      const auto low = static_cast<std::uint16_t>(r & ~1u);
      const auto sender_pair = static_cast<std::uint16_t>(inputs.senders[i] & ~1u);
      if (low != sender_pair && std::ranges::find(pairs, low) == pairs.end()) {
        pairs.push_back(low);
        pairs.push_back(static_cast<std::uint16_t>(low | 1u));
      }
    }
    inputs.receivers[i] = std::move(pairs);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto route = paired_multicast(topology, inputs.senders[i], inputs.receivers[i], route_words);
    benchmark::DoNotOptimize(route);
    i = (i + 1) % input_count;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairedMulticast);

// The per-run topology of the scheduler: the first 1472 entries of the map.
void BM_TopologyCreate(benchmark::State& state) {
  const std::span<const std::uint16_t> c600 = Topology::c600().physical();
  for (auto _ : state) {
    auto topology = Topology::create(std::vector<std::uint16_t>(c600.begin(), c600.end()));
    benchmark::DoNotOptimize(topology);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TopologyCreate);

// A 1,000-word exchange program mixing every class an encoded program holds,
// SENDPICPs as word pairs, ending with Return.
std::vector<std::uint32_t> random_program(std::size_t words) {
  const std::uint32_t singles[] = {
      0x40A0001E,  // Delay
      0x641C0000,  // XPIC control
      0x61994000,  // PIC control
      0x7FE00003,  // Explicit send
      0x74600003,  // Offset send
      0x70180005,  // PIC send
      0x41800003,  // Sync
  };
  std::mt19937 random(4);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(singles));
  std::vector<std::uint32_t> program;
  while (program.size() + 2 < words) {
    const std::size_t choice = pick(random);
    if (choice == std::size(singles)) {
      program.push_back(0xF0200000);  // SENDPICP
      program.push_back(0x01914000);
    } else {
      program.push_back(singles[choice]);
    }
  }
  while (program.size() + 1 < words) {
    program.push_back(0x40A00000);
  }
  program.push_back(return_word);
  return program;
}

void BM_ClassifyProgram(benchmark::State& state) {
  const std::vector<std::uint32_t> program = random_program(1000);
  for (auto _ : state) {
    std::uint32_t cycles = 0;
    for (std::size_t i = 0; i < program.size();) {
      const auto word = classify_word(std::span<const std::uint32_t>(program).subspan(i));
      cycles += word->cycles;
      i += word->size;
    }
    benchmark::DoNotOptimize(cycles);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(program.size()));
}
BENCHMARK(BM_ClassifyProgram);

}  // namespace
}  // namespace ipu_exchange
