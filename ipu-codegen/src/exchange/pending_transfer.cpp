#include "ipu_codegen/exchange/pending_transfer.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

namespace {

// Sorts the elements and drops duplicates.
void sort_unique(MemoryElementList& elements) {
  std::sort(elements.begin(), elements.end());
  const auto last = std::unique(elements.begin(), elements.end());
  elements.truncate(static_cast<std::size_t>(last - elements.begin()));
}

}  // namespace

void PendingTransfer::refresh_source_elements() {
  // A tile has a bounded number of distinct elements, but a transfer may
  // have millions of Repeat source addresses: the list is compacted whenever
  // it has doubled since the last compaction, so it never holds much more
  // than twice the distinct elements, however many addresses repeat them.
  constexpr std::size_t first_compaction = 1024;
  // One address, the usual case, has its span's elements already in order.
  if (source_addresses.size() == 1) {
    span_memory_elements_into(source_addresses.front(), words, source_elements);
    return;
  }
  MemoryElementList elements;
  std::size_t compact_at = first_compaction;
  for (const std::uint32_t address : source_addresses) {
    for (const ExchangeMemoryElement element : span_memory_elements(address, words)) {
      elements.push_back(element);
    }
    if (elements.size() >= compact_at) {
      sort_unique(elements);
      compact_at = std::max(first_compaction, 2 * elements.size());
    }
  }
  sort_unique(elements);
  source_elements = std::move(elements);
}

}  // namespace ipu_codegen::exchange
