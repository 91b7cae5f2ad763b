#pragma once
// Generated transfers for the phase program builder's property test and
// benchmark: point-to-point, multicast (with and without a loopback receiver)
// and paired multicast routes over the first tiles of the C600 card, with
// destination addresses patched into the receiver rows the way the scheduler
// patches them, so that tiles see realistic pointer values. Deterministic for
// a seed.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange::test_support {

enum class TransferKind : std::uint8_t { PointToPoint, Multicast, Loopback, Paired };

struct GeneratedTransfer {
  TransferKind kind = TransferKind::Multicast;
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> reserved_tiles;
  std::vector<std::uint16_t> receivers;
  ExchangeRoute route;
  std::uint32_t items = 0;
  std::vector<std::uint32_t> addresses;  // destination byte address per receiver

  [[nodiscard]] std::string describe() const {
    static constexpr const char* names[] = {"point to point", "multicast", "loopback multicast", "paired multicast"};
    return fmt::format("{} from {} to {} (reserved {}) with {} items at {}", names[static_cast<int>(kind)], sender,
                       receivers, reserved_tiles, items, addresses);
  }
};

// The first tile_count tiles of the C600 card.
inline Topology small_topology(std::size_t tile_count) {
  const auto physical = Topology::c600().physical().first(tile_count);
  return *Topology::create({physical.begin(), physical.end()});
}

// A small deterministic generator (xorshift), so runs repeat on every
// standard library.
class TransferGenerator {
 public:
  TransferGenerator(const Topology& topology, std::uint64_t seed)
      : topology_(topology), state_(seed * 0x9E3779B97F4A7C15ull + 1), next_address_(topology.tile_count(), 0) {}

  // A uniform number in [0, n).
  std::uint32_t below(std::uint32_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ % n);
  }
  std::uint32_t between(std::uint32_t low, std::uint32_t high) { return low + below(high - low + 1); }

  GeneratedTransfer next(TransferKind kind, std::uint32_t max_words) {
    for (;;) {
      auto transfer = attempt(kind, max_words);
      if (transfer) {
        return *transfer;
      }
    }
  }

  GeneratedTransfer next_mixed(std::uint32_t max_words) {
    static constexpr TransferKind kinds[] = {TransferKind::PointToPoint, TransferKind::Multicast,
                                             TransferKind::Loopback, TransferKind::Paired};
    return next(kinds[below(4)], max_words);
  }

 private:
  std::uint16_t tile() { return static_cast<std::uint16_t>(below(static_cast<std::uint32_t>(topology_.tile_count()))); }

  // Distinct tiles other than the excluded ones.
  std::vector<std::uint16_t> distinct_tiles(std::size_t count, const std::vector<std::uint16_t>& excluded) {
    std::vector<std::uint16_t> tiles;
    while (tiles.size() < count) {
      const std::uint16_t t = tile();
      if (std::ranges::find(tiles, t) == tiles.end() && std::ranges::find(excluded, t) == excluded.end()) {
        tiles.push_back(t);
      }
    }
    return tiles;
  }

  // Sometimes the address right after the tile's previous receive (the next
  // receive then continues the same stream), otherwise a fresh one.
  std::uint32_t destination(std::uint16_t receiver, std::uint32_t bytes, std::uint32_t unit) {
    std::uint32_t address = next_address_[receiver];
    if (below(3) != 0 || address % unit != 0 || address + bytes > 0xFFFFC) {
      address = below(0x3C000 / unit) * unit;
    }
    next_address_[receiver] = address + bytes;
    return address;
  }

  std::optional<GeneratedTransfer> attempt(TransferKind kind, std::uint32_t max_words) {
    GeneratedTransfer t;
    t.kind = kind;
    t.sender = tile();
    switch (kind) {
      case TransferKind::PointToPoint: {
        t.receivers = distinct_tiles(1, {t.sender});
        t.items = between(1, max_words);
        const auto point = point_to_point(topology_, t.sender, t.receivers[0], t.items);
        if (!point) return std::nullopt;
        const auto row = finalize_point_receiver(point->receiver, topology_.physical(t.sender));
        if (!row) return std::nullopt;
        t.route = ExchangeRoute{point->sender_row, {*row}};
        t.addresses = {0};
        return t;
      }
      case TransferKind::Multicast:
      case TransferKind::Loopback: {
        const auto tiles = static_cast<std::uint32_t>(topology_.tile_count());
        const std::size_t others = between(1, std::min<std::uint32_t>(4, tiles - 1));
        t.receivers = distinct_tiles(others, {t.sender});
        if (kind == TransferKind::Loopback) {
          t.receivers.insert(t.receivers.begin() + below(static_cast<std::uint32_t>(others + 1)), t.sender);
        }
        t.items = between(1, max_words);
        auto route = multicast(topology_, t.sender, t.receivers, t.items, 0);
        if (!route) return std::nullopt;
        t.route = std::move(*route);
        return patch_destinations(std::move(t), 4 * t.items, 4);
      }
      case TransferKind::Paired: {
        const auto partner = topology_.paired_logical(t.sender);
        if (!partner) return std::nullopt;
        t.reserved_tiles = {*partner};
        const auto tiles = static_cast<std::uint32_t>(topology_.tile_count());
        const std::size_t pairs = between(1, std::min<std::uint32_t>(2, (tiles - 2) / 2));
        while (t.receivers.size() < 2 * pairs) {
          const std::uint16_t r = tile();
          const auto other = topology_.paired_logical(r);
          if (!other || r == t.sender || r == *partner || std::ranges::find(t.receivers, r) != t.receivers.end()) {
            continue;
          }
          t.receivers.push_back(r);
          t.receivers.push_back(*other);
        }
        t.items = between(64, std::max<std::uint32_t>(64, max_words / 2));
        auto route = paired_multicast(topology_, t.sender, t.receivers, t.items);
        if (!route) return std::nullopt;
        t.route = std::move(*route);
        return patch_destinations(std::move(t), 8 * t.items, 8);
      }
    }
    return std::nullopt;
  }

  // Writes each destination address / 4 over the receiver row's pointer
  // value: the pointer word of a PIC control, or the PIC half of a SENDPICP.
  std::optional<GeneratedTransfer> patch_destinations(GeneratedTransfer t, std::uint32_t bytes, std::uint32_t unit) {
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      const std::uint32_t address = destination(t.receivers[i], bytes, unit);
      t.addresses.push_back(address);
      ExchangeRow& row = t.route.receiver_rows[i];
      const std::uint32_t value = address / 4;
      for (std::size_t w = 0; w < row.size(); ++w) {
        if (row[w] >= 0xF0000000) {
          if ((row[w] >> 27) & 1) {
            ++w;
            continue;
          }
          row[w + 1] = (row[w + 1] & ~0x3FFFFu) | value;
          break;
        }
        if ((row[w] & 0xFC040000) == 0x60000000) {
          row[w] = (row[w] & 0x63F80000) | value;
          break;
        }
      }
    }
    return t;
  }

  const Topology& topology_;
  std::uint64_t state_;
  std::vector<std::uint32_t> next_address_;
};

}  // namespace ipu_exchange::test_support
