#pragma once
// Small builders of pending transfers and generated phases for the scheduler
// tests. Generated phases use the C600 pairing (logical tile L pairs with
// L ^ 1) and keep every transfer valid for the snapshot check.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange::fixtures {

inline ipu_exchange::Topology phase_topology(std::uint16_t tile_count) {
  const auto c600 = ipu_exchange::Topology::c600().physical();
  return *ipu_exchange::Topology::create({c600.begin(), c600.begin() + tile_count});
}

inline PendingTransfer pending(std::uint16_t source, std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                               std::uint32_t words, std::vector<std::uint32_t> source_addresses,
                               ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  for (const auto& [tile, address] : destinations) {
    t.destinations.push_back({tile, address});
  }
  t.source_addresses = std::move(source_addresses);
  t.words = words;
  t.source = source;
  t.width = width;
  if (width == ExchangeItemWidth::Paired64) {
    t.paired_source = static_cast<std::uint16_t>(source ^ 1);
  }
  t.refresh_source_elements();
  return t;
}

// A problem of random transfers over tile_count tiles (at least 4): point to
// point, multicast (sometimes with a loopback destination in another memory
// element), paired multicast, several Repeat source addresses, and buffers
// reused across transfers so that data dependencies chain them.
inline ExchangeScheduleProblem generated_problem(std::uint32_t seed, std::uint16_t tile_count, std::size_t count) {
  std::mt19937 rng(seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ExchangeScheduleProblem problem{seed, {}};
  for (std::size_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(below(tile_count));
    const std::uint32_t kind = below(10);
    // A small pool of buffers makes hazards between transfers likely.
    const auto buffer = [&](std::uint32_t alignment) {
      return (below(6) * 0x1800 + below(4) * 0x40) & ~(alignment - 1);
    };
    if (kind == 0 && (t.source ^ 1) < tile_count && tile_count >= 4) {
      t.width = ExchangeItemWidth::Paired64;
      t.words = 128 + 2 * below(100);
      t.source_addresses = {buffer(8)};
      const std::uint32_t pairs = tile_count / 2;
      std::uint32_t pair = below(pairs);
      if (pair == t.source / 2u) {
        pair = (pair + 1) % pairs;
      }
      t.destinations = {{static_cast<std::uint16_t>(2 * pair), 0x40000 + buffer(8)},
                        {static_cast<std::uint16_t>(2 * pair + 1), 0x40000 + buffer(8)}};
    } else {
      t.words = 1 + below(kind < 3 ? 300 : 120);
      t.source_addresses = {buffer(4)};
      if (kind == 1) {
        t.source_addresses.push_back(0x20000 + buffer(4));  // a second Repeat iteration
      }
      const std::uint32_t fanout = kind < 5 ? 1 : 1 + below(3);
      std::vector<std::uint16_t> tiles;
      while (tiles.size() < fanout) {
        const auto tile = static_cast<std::uint16_t>(below(tile_count));
        const bool taken = std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
        if (!taken && tile != t.source) {
          tiles.push_back(tile);
        }
      }
      for (const auto tile : tiles) {
        t.destinations.push_back({tile, buffer(4)});
      }
      if (kind == 9) {
        // A loopback receive far from every source span.
        t.destinations.push_back({t.source, 0x60000 + buffer(4)});
      }
    }
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

// A loopback receive is timed with its own send, so for some word counts one
// of its controls lands on the send's first two cycles, which no offset can
// change; such a phase is rejected as "unencodable initial send control".
inline bool has_loopback(const ExchangeScheduleProblem& problem) {
  for (const auto& t : problem.transfers) {
    for (const auto& destination : t.destinations) {
      if (destination.tile == t.source) {
        return true;
      }
    }
  }
  return false;
}

inline constexpr std::string_view loopback_send_start_failure =
    "exchange schedule is not encodable: unencodable initial send control";

}  // namespace ipu_codegen::exchange::fixtures
