#pragma once
// Synthetic phases for the scheduler benchmarks: point-to-point rings,
// mixtures of point-to-point transfers and multicasts, and gathers to a few
// root tiles, all from fixed seeds so every run times the same work.
//
// Every tile hands out its buffers from two bump allocators: sends read the
// low 256 KiB and receives write the space above, so buffers never overlap
// and no transfer depends on another. Payload sizes avoid the two shapes the
// encoder cannot always place (README, "Known limits" under "Phase report",
// lists their sizes), which are not what these benchmarks time: there are no
// Paired64 payloads below 196 words and no Word32 loopback multicasts.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "ipu_codegen/exchange/snapshot.hpp"

namespace bench_phases {

using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::ExchangeScheduleDestination;
using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleTransfer;

inline constexpr std::uint16_t c600_tiles = 1472;

class PhaseMaker {
 public:
  PhaseMaker(std::uint16_t tiles, std::uint32_t seed)
      : random_(seed), send_free_(tiles, 0), receive_free_(tiles, receive_base) {}

  [[nodiscard]] std::uint32_t uniform(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random_);
  }

  [[nodiscard]] std::uint16_t tile() { return static_cast<std::uint16_t>(uniform(0, tiles() - 1)); }
  [[nodiscard]] std::uint16_t tiles() const { return static_cast<std::uint16_t>(send_free_.size()); }

  // A Word32 transfer from source to the destinations, or nothing when one of
  // the tiles has no room left for the payload.
  void add(std::uint16_t source, const std::vector<std::uint16_t>& destinations, std::uint32_t words,
           ExchangeItemWidth width = ExchangeItemWidth::Word32) {
    const std::uint32_t bytes = 4 * words;
    if (send_free_[source] + bytes > receive_base) {
      return;
    }
    for (const std::uint16_t d : destinations) {
      if (receive_free_[d] + bytes > memory_end) {
        return;
      }
    }
    ExchangeScheduleTransfer t;
    t.source = source;
    t.words = words;
    t.width = width;
    t.source_addresses = {send_free_[source]};
    send_free_[source] += aligned(bytes);
    for (const std::uint16_t d : destinations) {
      t.destinations.push_back(ExchangeScheduleDestination{d, receive_free_[d]});
      receive_free_[d] += aligned(bytes);
    }
    problem.transfers.push_back(std::move(t));
  }

  // Destinations for a multicast: count distinct tiles other than source.
  [[nodiscard]] std::vector<std::uint16_t> others(std::uint16_t source, std::uint32_t count) {
    std::vector<std::uint16_t> chosen;
    while (chosen.size() < count) {
      const std::uint16_t d = tile();
      if (d != source && std::ranges::find(chosen, d) == chosen.end()) {
        chosen.push_back(d);
      }
    }
    return chosen;
  }

  ExchangeScheduleProblem problem;

 private:
  static constexpr std::uint32_t receive_base = 256 * 1024;
  static constexpr std::uint32_t memory_end = 624 * 1024;
  static std::uint32_t aligned(std::uint32_t bytes) { return (bytes + 7) / 8 * 8; }

  std::mt19937 random_;
  std::vector<std::uint32_t> send_free_;
  std::vector<std::uint32_t> receive_free_;
};

// Rounds of ring shifts: in round r every tile sends to the tile 1 + 37r
// places on, so each tile sends and receives once per round.
inline ExchangeScheduleProblem point_to_point_phase(std::uint16_t tiles, std::size_t transfers) {
  PhaseMaker maker(tiles, 2024);
  for (std::size_t i = 0; maker.problem.transfers.size() < transfers; ++i) {
    const auto source = static_cast<std::uint16_t>(i % tiles);
    const std::size_t round = i / tiles;
    const auto destination = static_cast<std::uint16_t>((source + 1 + 37 * round) % tiles);
    maker.add(source, {destination}, maker.uniform(8, 256));
  }
  return std::move(maker.problem);
}

// Half point-to-point transfers between random tiles, the rest Word32
// multicasts to 2 to 8 tiles and Paired64 multicasts to complete pairs.
inline ExchangeScheduleProblem mixed_phase(std::uint16_t tiles, std::size_t transfers) {
  PhaseMaker maker(tiles, 7);
  while (maker.problem.transfers.size() < transfers) {
    const std::uint16_t source = maker.tile();
    const std::uint32_t kind = maker.uniform(0, 9);
    if (kind < 5) {
      maker.add(source, maker.others(source, 1), maker.uniform(8, 256));
    } else if (kind < 9) {
      maker.add(source, maker.others(source, maker.uniform(2, 8)), maker.uniform(8, 128));
    } else {
      // A pair other than the source's own, both of its tiles.
      const std::uint16_t pair = maker.tile() & ~std::uint16_t{1};
      if (pair != (source & ~std::uint16_t{1}) && pair + 1 < tiles) {
        maker.add(source, {pair, static_cast<std::uint16_t>(pair + 1)}, 2 * maker.uniform(98, 160),
                  ExchangeItemWidth::Paired64);
      }
    }
  }
  return std::move(maker.problem);
}

// Every tile but the roots sends blocks to the roots in turn.
inline ExchangeScheduleProblem gather_phase(std::uint16_t tiles, std::size_t transfers, std::uint16_t roots) {
  PhaseMaker maker(tiles, 99);
  for (std::size_t i = 0; maker.problem.transfers.size() < transfers; ++i) {
    const auto root = static_cast<std::uint16_t>(i % roots);
    const auto source = static_cast<std::uint16_t>(roots + (i / roots) % (tiles - roots));
    maker.add(source, {root}, maker.uniform(8, 64));
  }
  return std::move(maker.problem);
}

}  // namespace bench_phases
