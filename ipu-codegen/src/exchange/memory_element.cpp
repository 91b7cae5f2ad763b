/*
 * Maps a byte span to the memory elements it touches and tests spans and timed accesses for a
 * shared element. Addresses below high_region_base fall in 16384-byte elements, and those above
 * fall in 32768-byte elements counted from that base. span_memory_elements_into fills a
 * MemoryElementList with the low elements, then the high ones. lists_share_memory_element merges
 * two such lists, and memory_accesses_collide applies it only when the accesses' cycle ranges
 * overlap.
 */
#include "ipu_codegen/exchange/memory_element.hpp"

#include <algorithm>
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

void MemoryElementList::push_back_spilled(ExchangeMemoryElement element) {
  // The first spill copies the inline elements over, so spilled_ holds the whole list in order.
  if (size_ == inline_capacity) {
    spilled_.assign(inline_.begin(), inline_.end());
  }
  spilled_.push_back(element);
  ++size_;
}

void MemoryElementList::truncate(std::size_t count) {
  // Shrinking to the inline capacity moves the kept elements back inline and empties spilled_.
  if (is_spilled() && count <= inline_capacity) {
    std::copy_n(spilled_.begin(), count, inline_.begin());
    spilled_.clear();
  } else if (is_spilled()) {
    spilled_.resize(count);
  }
  size_ = count;
}

void span_memory_elements_into(std::uint32_t start, std::uint32_t words, MemoryElementList& elements) {
  elements.clear();
  const std::uint32_t end = span_end(start, words);
  // Zero words, or a start at the saturated limit, gives an empty list.
  if (start >= end) {
    return;
  }
  // Every element from the one holding the first byte to the one holding
  // the last, low region first: no division of the span into pieces.
  const std::uint32_t last = end - 1;
  // For start 0x7FFF0 and 8 words, last is 0x8000F, which gives low element 31, then high element
  // 0.
  if (start < high_region_base) {
    const std::uint32_t low_last = std::min(last, high_region_base - 1) >> 14;
    for (std::uint32_t index = start >> 14; index <= low_last; ++index) {
      elements.push_back({false, index});
    }
  }
  if (last >= high_region_base) {
    const std::uint32_t high_last = (last - high_region_base) >> 15;
    for (std::uint32_t index = (std::max(start, high_region_base) - high_region_base) >> 15; index <= high_last;
         ++index) {
      elements.push_back({true, index});
    }
  }
}

MemoryElementList span_memory_elements(std::uint32_t start, std::uint32_t words) {
  MemoryElementList elements;
  span_memory_elements_into(start, words, elements);
  return elements;
}

bool lists_share_memory_element(const MemoryElementList& first, const MemoryElementList& second) {
  const ExchangeMemoryElement* a = first.begin();
  const ExchangeMemoryElement* b = second.begin();
  // A merge walk that needs both lists ascending in the elements' own order, as
  // span_memory_elements_into builds them.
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
  // Cycle ranges are half-open, so an access ending at the cycle another starts does not collide.
  const bool overlap_in_time = first.start_cycle < second.end_cycle && second.start_cycle < first.end_cycle;
  return overlap_in_time && lists_share_memory_element(first.elements, second.elements);
}

}  // namespace ipu_codegen::exchange
