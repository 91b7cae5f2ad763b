#include "ipu_codegen/exchange/pending_transfer.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

void PendingTransfer::refresh_source_elements() {
  MemoryElementList elements;
  for (const std::uint32_t address : source_addresses) {
    for (const ExchangeMemoryElement element : span_memory_elements(address, words)) {
      elements.push_back(element);
    }
  }
  std::sort(elements.begin(), elements.end());
  const auto last = std::unique(elements.begin(), elements.end());
  elements.truncate(static_cast<std::size_t>(last - elements.begin()));
  source_elements = std::move(elements);
}

}  // namespace ipu_codegen::exchange
