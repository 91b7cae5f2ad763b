#include "ipu_codegen/exchange/memory_element.hpp"

#include <limits>

namespace ipu_codegen::exchange {
namespace {

constexpr std::uint32_t high_region_base = 0x80000;
constexpr std::uint32_t address_limit = std::numeric_limits<std::uint32_t>::max();

// One past the span's last byte, saturated at 0xFFFFFFFF.
std::uint32_t span_end(std::uint32_t start, std::uint32_t words) {
  const std::uint64_t end = std::uint64_t{start} + 4 * std::uint64_t{words};
  return end > address_limit ? address_limit : static_cast<std::uint32_t>(end);
}

}  // namespace

void MemoryElementList::truncate(std::size_t count) {
  if (is_spilled() && count <= inline_capacity) {
    std::copy_n(spilled_.begin(), count, inline_.begin());
    spilled_.clear();
  } else if (is_spilled()) {
    spilled_.resize(count);
  }
  size_ = count;
}

MemoryElementList span_memory_elements(std::uint32_t start, std::uint32_t words) {
  MemoryElementList elements;
  const std::uint32_t end = span_end(start, words);
  std::uint32_t address = start;
  while (address < end) {
    const bool high = address >= high_region_base;
    const std::uint64_t base = high ? high_region_base : 0;
    const unsigned shift = high ? 15 : 14;
    const std::uint32_t index = static_cast<std::uint32_t>((address - base) >> shift);
    elements.push_back({high, index});
    // Computed in 64 bits: the element after the last one would start past
    // the address space, and then the loop ends because end cannot exceed it.
    const std::uint64_t next = base + ((std::uint64_t{index} + 1) << shift);
    if (next >= end) {
      break;
    }
    address = static_cast<std::uint32_t>(next);
  }
  return elements;
}

bool lists_share_memory_element(const MemoryElementList& first, const MemoryElementList& second) {
  const ExchangeMemoryElement* a = first.begin();
  const ExchangeMemoryElement* b = second.begin();
  while (a != first.end() && b != second.end()) {
    if (*a == *b) {
      return true;
    }
    if (*a < *b) {
      ++a;
    } else {
      ++b;
    }
  }
  return false;
}

bool spans_share_effective_memory_element(std::uint32_t first_start, std::uint32_t first_words,
                                          std::uint32_t second_start, std::uint32_t second_words) {
  return lists_share_memory_element(span_memory_elements(first_start, first_words),
                                    span_memory_elements(second_start, second_words));
}

bool memory_accesses_collide(const MemoryAccess& first, const MemoryAccess& second) {
  const bool overlap_in_time = first.start_cycle < second.end_cycle && second.start_cycle < first.end_cycle;
  return overlap_in_time && lists_share_memory_element(first.elements, second.elements);
}

}  // namespace ipu_codegen::exchange
