#pragma once
// PendingTransfer: the scheduler's working record of one transfer of a phase,
// lowered from a checked snapshot transfer. Its position in the phase's list
// is its transfer index, by which activities, dependencies and messages refer
// to it.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/memory_element.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"

namespace ipu_codegen::exchange {

// Identity of a transferred value for the surrounding compiler.
using BlockValueId = std::uint32_t;

struct PendingTransfer {
  // The checked destinations, in snapshot order.
  std::vector<ExchangeScheduleDestination> destinations;
  // The Repeat iterations' source addresses, the first iteration's first;
  // lowered from a snapshot, each address appears once.
  std::vector<std::uint32_t> source_addresses;
  // The memory elements read by all sends of the transfer, sorted ascending
  // without duplicates. Derived from source_addresses and words: call
  // refresh_source_elements whenever either changes.
  MemoryElementList source_elements;
  // For a Paired64 transfer, the logical tile paired with the source.
  std::optional<std::uint16_t> paired_source;
  // Built from a snapshot: (transfer index, 0).
  std::pair<BlockValueId, std::uint32_t> value{0, 0};
  std::uint32_t words = 0;
  std::uint16_t source = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  // Recomputes source_elements from source_addresses and words.
  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

}  // namespace ipu_codegen::exchange
