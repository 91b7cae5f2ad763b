/*
 * Checks memory_dependencies, which takes transfers in list order and returns the index pairs
 * (earlier, later) whose byte accesses on one tile must keep their order. Reads happen on a
 * transfer's source tile and writes on its destination tiles. A write conflicts with a read or
 * another write, but two reads never conflict. Hand-built cases cover the edge cases. A per-byte
 * reference that visits every address is then compared with memory_dependencies on seeded random
 * transfers.
 */
#include "ipu_codegen/exchange/memory_dependencies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchange_printers.hpp"

namespace ipu_codegen::exchange {
namespace {

using ::testing::ElementsAreArray;

// A transfer described by the bytes it touches. Reads sit on the source tile;
// each example gives its transfers private source tiles unless reads matter.
PendingTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                         std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words) {
  PendingTransfer pending;
  pending.source = source;
  pending.source_addresses = std::move(source_addresses);
  pending.destinations = std::move(destinations);
  pending.words = words;
  // source_elements is derived from source_addresses and words, so it is recomputed only after
  // both have been set.
  pending.refresh_source_elements();
  return pending;
}

// One named example: the transfers in list order and the exact pairs expected, in the order
// memory_dependencies returns them.
struct DependencyCase {
  std::string name;
  std::vector<PendingTransfer> transfers;
  std::vector<MemoryDependency> dependencies;
};

TEST(MemoryDependencies, OrdersConflictingAccessesOfOneTile) {
  // Words are four bytes, so a 16-word transfer covers 64 bytes. In read after write, transfer 0
  // writes tile 5 from 0x100 to 0x140 and transfer 1 reads tile 5 from 0x120, giving (0, 1).
  // Starting the read at 0x140 only touches the half-open write range, so no pair results.
  const std::vector<DependencyCase> cases = {
      {"read after write", {transfer(10, {0}, {{5, 0x100}}, 16), transfer(5, {0x120}, {{11, 0}}, 16)}, {{0, 1}}},
      {"read that only touches the write",
       {transfer(10, {0}, {{5, 0x100}}, 16), transfer(5, {0x140}, {{11, 0}}, 16)},
       {}},
      {"write after two reads",
       {transfer(2, {0}, {{10, 0}}, 16), transfer(2, {0}, {{11, 0}}, 16), transfer(12, {0}, {{2, 32}}, 16)},
       {{0, 2}, {1, 2}}},
      {"reader ordered through the first of two writers",
       {transfer(1, {0}, {{10, 0}}, 16), transfer(11, {0}, {{1, 0}}, 16), transfer(12, {0}, {{1, 0}}, 16)},
       {{0, 1}, {1, 2}}},
      {"write, write, read",
       {transfer(10, {0}, {{1, 0}}, 16), transfer(11, {0}, {{1, 0}}, 16), transfer(1, {0}, {{12, 0}}, 16)},
       {{0, 1}, {1, 2}}},
      {"loopback overlapping its own source",
       {transfer(3, {0}, {{3, 0}, {4, 0}}, 16), transfer(3, {0}, {{10, 0}}, 16)},
       {{0, 1}}},
      {"two reads never depend on each other", {transfer(3, {0}, {{10, 0}}, 16), transfer(3, {0}, {{11, 0}}, 16)}, {}},
      {"equal bytes on different tiles", {transfer(10, {0}, {{1, 0}}, 16), transfer(11, {0}, {{2, 0}}, 16)}, {}},
      {"every Repeat source address counts",
       {transfer(1, {0x1000, 0x2000}, {{10, 0}}, 16), transfer(11, {0}, {{1, 0x2020}}, 16)},
       {{0, 1}}},
      {"write spanning several segments",
       {transfer(1, {0}, {{10, 0}}, 4), transfer(1, {32}, {{11, 0}}, 4), transfer(12, {0}, {{1, 0}}, 16),
        transfer(1, {16}, {{13, 0}}, 4)},
       {{0, 2}, {1, 2}, {2, 3}}},
      // Spans reaching past 2^33 bytes are numbered without packing.
      {"write inside a span past the address space",
       {transfer(1, {0xFFFFFFF0}, {{10, 0}}, 0x80000000), transfer(11, {0}, {{1, 0xFFFFFFFC}}, 1)},
       {{0, 1}}},
      {"write before a span past the address space",
       {transfer(1, {0x10}, {{10, 0}}, 0x80000000), transfer(11, {0}, {{1, 0x8}}, 2)},
       {}},
      {"pair found on two tiles is listed once",
       {transfer(10, {0}, {{1, 0}, {2, 0}}, 16), transfer(11, {0}, {{1, 0}, {2, 0}}, 16)},
       {{0, 1}}},
  };
  for (const DependencyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 16 is the tile count, which is above every tile number these cases use.
    EXPECT_THAT(memory_dependencies(c.transfers, 16), ElementsAreArray(c.dependencies));
  }
}

TEST(MemoryDependencies, EmptyInputsGiveNoPairs) {
  EXPECT_TRUE(memory_dependencies({}, 1472).empty());
  EXPECT_TRUE(memory_dependencies({}, 0).empty());
}

// The rule applied to every byte address on its own: a slow but obviously
// faithful statement of what the segment walk must compute.
std::vector<MemoryDependency> per_byte_reference(const std::vector<PendingTransfer>& transfers) {
  // The state of one byte: the transfer that wrote it last, and the transfers that have read it
  // since that write.
  struct ByteState {
    std::optional<std::uint32_t> last_writer;
    std::vector<std::uint32_t> readers;
  };
  // Keyed by tile and byte, so equal addresses on different tiles never meet. Addresses are 64-bit
  // so that spans passing 2^32 still fit.
  std::map<std::pair<std::uint16_t, std::uint64_t>, ByteState> bytes;
  // The set merges a pair found on many bytes or tiles, and it yields the pairs sorted for the
  // comparison.
  std::set<MemoryDependency> pairs;
  auto touch = [&](std::uint32_t t, std::uint16_t tile, std::uint64_t start, std::uint64_t end, bool write) {
    for (std::uint64_t address = start; address < end; ++address) {
      ByteState& state = bytes[{tile, address}];
      // Any access after a write depends on that writer, whether the access reads or writes. A
      // transfer never depends on itself.
      if (state.last_writer && *state.last_writer != t) {
        pairs.insert({*state.last_writer, t});
      }
      if (write) {
        // A write also follows every read since the last write. The readers are then cleared, so a
        // later writer is ordered only against this writer and reaches the old readers through it.
        // This is why two writers give (0, 1) and (1, 2) but not (0, 2).
        for (const std::uint32_t reader : state.readers) {
          if (reader != t) {
            pairs.insert({reader, t});
          }
        }
        state.readers.clear();
        state.last_writer = t;
      } else {
        state.readers.push_back(t);
      }
    }
  };
  for (std::uint32_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& pending = transfers[t];
    // Widened before the multiply, so 0x80000000 words give 2^33 bytes instead of wrapping.
    const std::uint64_t length = 4 * std::uint64_t{pending.words};
    for (const std::uint32_t address : pending.source_addresses) {
      // A transfer's reads are recorded before its writes. In a loopback, its own read is
      // therefore met by its own write and skipped as itself.
      touch(t, pending.source, address, address + length, false);
    }
    for (const ExchangeScheduleDestination& destination : pending.destinations) {
      touch(t, destination.tile, destination.address, destination.address + length, true);
    }
  }
  return {pairs.begin(), pairs.end()};
}

std::vector<PendingTransfer> generate_transfers(std::mt19937& random, std::uint16_t tile_count) {
  auto uniform = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  // Up to 40 transfers, possibly none.
  std::vector<PendingTransfer> transfers(uniform(0, 40));
  for (PendingTransfer& pending : transfers) {
    pending.source = static_cast<std::uint16_t>(uniform(0, tile_count - 1));
    pending.words = uniform(1, 12);
    // Small address ranges make overlaps, touching spans and repeats common.
    for (std::uint32_t i = uniform(1, 3); i > 0; --i) {
      // Addresses are multiples of 4 up to 192 and spans are at most 48 bytes, so all accesses
      // stay below byte 240 of each tile.
      pending.source_addresses.push_back(4 * uniform(0, 48));
    }
    // A tile drawn twice is skipped. Each transfer therefore writes a tile at most once and always
    // keeps at least one destination.
    std::vector<bool> used(tile_count, false);
    for (std::uint32_t i = uniform(1, 3); i > 0; --i) {
      const auto tile = static_cast<std::uint16_t>(uniform(0, tile_count - 1));
      if (!used[tile]) {
        used[tile] = true;
        pending.destinations.push_back({tile, 4 * uniform(0, 48)});
      }
    }
  }
  return transfers;
}

TEST(MemoryDependencies, MatchesThePerByteRuleOnGeneratedTransfers) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Seeds cycle the tile count through 2, 3, 4 and 1, so one-tile runs, where every read and
    // write shares a tile, are covered too.
    const auto tile_count = static_cast<std::uint16_t>(1 + seed % 4);
    const std::vector<PendingTransfer> transfers = generate_transfers(random, tile_count);
    const MemoryDependencies dependencies = memory_dependencies(transfers, tile_count);
    ASSERT_THAT(dependencies, ElementsAreArray(per_byte_reference(transfers)));
    for (const MemoryDependency& dependency : dependencies) {
      // The reference only ever pairs an already recorded transfer with the current one, so every
      // pair points forward in list order.
      EXPECT_LT(dependency.earlier, dependency.later);
    }
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
