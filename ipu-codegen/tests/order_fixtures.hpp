#pragma once
// Small builders and checks shared by the tests of the order constructions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/transfer_placement.hpp"

namespace ipu_codegen::exchange::order_fixtures {

// A transfer reading words from source_address on its source tile.
inline PendingTransfer transfer(std::uint16_t source, std::vector<ExchangeScheduleDestination> destinations,
                                std::uint32_t words, std::uint32_t source_address = 0,
                                ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer pending;
  pending.source = source;
  pending.source_addresses = {source_address};
  pending.destinations = std::move(destinations);
  pending.words = words;
  pending.width = width;
  pending.refresh_source_elements();
  return pending;
}

// A one-destination transfer. Its destination address depends on its source
// only, so transfers with different (source, destination) pairs never
// conflict in memory unless a test says so.
inline PendingTransfer point(std::uint16_t source, std::uint16_t destination, std::uint32_t words = 16,
                             std::optional<std::uint32_t> destination_address = std::nullopt,
                             std::uint32_t source_address = 0) {
  const std::uint32_t address = destination_address.value_or(0x1000 * (1 + std::uint32_t{source}));
  return transfer(source, {{destination, address}}, words, source_address);
}

// Placements in which every transfer of order is placed, completing in order
// (the last one latest), each one's critical predecessor the one before it
// in chain (the first of chain has none).
inline std::vector<std::optional<TransferPlacement>> chained_placements(std::size_t transfer_count,
                                                                        std::span<const std::uint32_t> order,
                                                                        std::span<const std::uint32_t> chain) {
  std::vector<std::optional<TransferPlacement>> placements(transfer_count);
  for (std::uint32_t position = 0; position < order.size(); ++position) {
    placements[order[position]] = TransferPlacement{std::nullopt, position, 10 * (position + 1), 0};
  }
  for (std::size_t link = 1; link < chain.size(); ++link) {
    placements[chain[link]]->critical_predecessor = chain[link - 1];
  }
  return placements;
}

// The order names every transfer exactly once and keeps every dependency
// pair in its relative order.
inline ::testing::AssertionResult is_topological_permutation(std::span<const PendingTransfer> transfers,
                                                             std::uint16_t tile_count,
                                                             std::span<const std::uint32_t> order) {
  if (order.size() != transfers.size()) {
    return ::testing::AssertionFailure() << "order has " << order.size() << " entries for " << transfers.size()
                                         << " transfers";
  }
  std::vector<std::optional<std::size_t>> place(transfers.size());
  for (std::size_t position = 0; position < order.size(); ++position) {
    if (order[position] >= transfers.size() || place[order[position]]) {
      return ::testing::AssertionFailure()
             << "entry " << order[position] << " at " << position << " is out of range or repeated";
    }
    place[order[position]] = position;
  }
  for (const MemoryDependency& dependency : memory_dependencies(transfers, tile_count)) {
    if (*place[dependency.earlier] > *place[dependency.later]) {
      return ::testing::AssertionFailure()
             << "transfer " << dependency.later << " comes before its predecessor " << dependency.earlier;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ipu_codegen::exchange::order_fixtures
