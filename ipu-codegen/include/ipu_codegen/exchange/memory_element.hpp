#pragma once
// Tile memory elements: the units in which a tile's exchange and its memory
// contend. While a send reads an element, no receive may write the same
// element in overlapping cycles, and vice versa.
//
// Addresses below 0x80000 fall in 16 KiB elements, addresses from 0x80000 on
// in 32 KiB elements. A payload of at most 4148 words covers at most three
// elements, so element lists keep up to three elements inline and only spill
// to the heap for unusual inputs (huge spans, many Repeat source addresses):
// building and copying them on the scheduler's hot path does not allocate.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ipu_codegen::exchange {

// One memory element of a tile. Ordered by region (low before high), then by
// index; every sorted element list of the scheduler uses this order.
struct ExchangeMemoryElement {
  // True for the region at and above 0x80000.
  bool high_region = false;
  // Element index counted from the start of its region.
  std::uint32_t index = 0;

  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

// A list of memory elements with room for three of them inline.
class MemoryElementList {
 public:
  using value_type = ExchangeMemoryElement;
  using iterator = ExchangeMemoryElement*;
  using const_iterator = const ExchangeMemoryElement*;

  static constexpr std::size_t inline_capacity = 3;

  MemoryElementList() = default;
  MemoryElementList(std::initializer_list<ExchangeMemoryElement> elements) {
    for (const ExchangeMemoryElement& element : elements) {
      push_back(element);
    }
  }

  void push_back(ExchangeMemoryElement element) {
    if (size_ < inline_capacity) {
      inline_[size_++] = element;
      return;
    }
    push_back_spilled(element);
  }

  // Keeps the first count elements (count must not exceed size()).
  void truncate(std::size_t count);
  void clear() {
    if (is_spilled()) {
      truncate(0);
    }
    size_ = 0;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] ExchangeMemoryElement* data() { return is_spilled() ? spilled_.data() : inline_.data(); }
  [[nodiscard]] const ExchangeMemoryElement* data() const { return is_spilled() ? spilled_.data() : inline_.data(); }
  [[nodiscard]] iterator begin() { return data(); }
  [[nodiscard]] iterator end() { return data() + size_; }
  [[nodiscard]] const_iterator begin() const { return data(); }
  [[nodiscard]] const_iterator end() const { return data() + size_; }
  [[nodiscard]] const ExchangeMemoryElement& operator[](std::size_t position) const { return data()[position]; }

  friend bool operator==(const MemoryElementList& a, const MemoryElementList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Elements live inline up to the inline capacity and all in spilled_ beyond.
  [[nodiscard]] bool is_spilled() const { return size_ > inline_capacity; }
  // The rare growth past the inline capacity, kept out of the inlined
  // push_back so that the usual path stays short.
  void push_back_spilled(ExchangeMemoryElement element);

  std::array<ExchangeMemoryElement, inline_capacity> inline_{};
  std::size_t size_ = 0;
  std::vector<ExchangeMemoryElement> spilled_;
};

// The elements that intersect the bytes [start, start + 4 * words), in
// ascending address order, each once. The end saturates at 0xFFFFFFFF; a span
// of zero words has no elements.
[[nodiscard]] MemoryElementList span_memory_elements(std::uint32_t start, std::uint32_t words);

// span_memory_elements written over `elements`, whose storage is kept: for
// lists refilled on every placement.
void span_memory_elements_into(std::uint32_t start, std::uint32_t words, MemoryElementList& elements);

// True when the two spans have at least one element in common. Decides
// whether a loopback destination may share its tile with the source spans.
[[nodiscard]] bool spans_share_effective_memory_element(std::uint32_t first_start, std::uint32_t first_words,
                                                        std::uint32_t second_start, std::uint32_t second_words);

// True when two ascending element lists have an element in common.
[[nodiscard]] bool lists_share_memory_element(const MemoryElementList& first, const MemoryElementList& second);

// One timed use of a set of memory elements on one tile.
struct MemoryAccess {
  // Sorted ascending, without duplicates.
  MemoryElementList elements;
  std::uint32_t start_cycle = 0;
  // One past the last cycle of the access.
  std::uint32_t end_cycle = 0;

  friend bool operator==(const MemoryAccess&, const MemoryAccess&) = default;
};

// Two accesses collide when their cycle intervals overlap (touching ones do
// not) and they share an element.
[[nodiscard]] bool memory_accesses_collide(const MemoryAccess& first, const MemoryAccess& second);

}  // namespace ipu_codegen::exchange
