#pragma once
// The timed memory accesses already placed on one side (sends or receives) of
// one tile, kept so that the question a placement asks, "how late does any
// access that shares one of these elements and overlaps this cycle interval
// end?", looks only at the accesses near that interval instead of every
// access the tile has made.
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_codegen/exchange/memory_element.hpp"

namespace ipu_codegen::exchange {

class MemoryAccessIndex {
 public:
  // Records an access to `elements` (ascending, without repeats) over the
  // cycles [start_cycle, end_cycle).
  void add(const MemoryElementList& elements, std::uint32_t start_cycle, std::uint32_t end_cycle) {
    const std::uint64_t mask = element_mask(elements);
    // Placements mostly move forward in time, so the access usually goes
    // last and no later access needs its latest end raised (always while
    // empty): answered here, without a call.
    if ((mask & far_bit) == 0 && last_start_ <= start_cycle) {
      const std::uint32_t latest_end = end_cycle > latest_end_ ? end_cycle : latest_end_;
      accesses_.push_back({start_cycle, end_cycle, latest_end, no_far_elements, mask});
      last_start_ = start_cycle;
      latest_end_ = latest_end;
      return;
    }
    add_other(elements, mask, start_cycle, end_cycle);
  }

  // The latest end of the recorded accesses that share an element with
  // `elements` and overlap [start_cycle, end_cycle) (touching intervals do
  // not overlap), or nothing when there is none.
  [[nodiscard]] std::optional<std::uint32_t> latest_overlapping_end(const MemoryElementList& elements,
                                                                    std::uint32_t start_cycle,
                                                                    std::uint32_t end_cycle) const {
    // Mostly every access has ended by the interval's start: answered here,
    // without a call.
    if (latest_end_ <= start_cycle) {
      return std::nullopt;
    }
    return latest_overlapping_end_of_recent(elements, start_cycle, end_cycle);
  }

  // Makes room for `accesses` accesses in all, so that adding up to that
  // many allocates nothing more.
  void reserve(std::size_t accesses) { accesses_.reserve(accesses); }

  // Number of accesses recorded.
  [[nodiscard]] std::size_t size() const { return accesses_.size(); }

 private:
  // An access sorted by start, with the latest end among it and every access
  // before it: walking back from the accesses that start before a cycle, the
  // walk can stop where that latest end no longer reaches the interval.
  struct Access {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t latest_end = 0;
    // Index into far_elements_ when the access touches an element outside
    // the mask, else no_far_elements.
    std::uint32_t far = 0;
    std::uint64_t mask = 0;
  };

  static constexpr std::uint32_t no_far_elements = 0xFFFFFFFF;
  static constexpr unsigned low_elements = 32;   // 0x80000 bytes in 16 KiB elements
  static constexpr unsigned high_elements = 31;  // the high region's first 31 elements
  static constexpr std::uint64_t far_bit = std::uint64_t{1} << (low_elements + high_elements);

  // One bit per element of a tile's real memory (the 32 low elements and
  // the first 31 high ones) and one bit for every element beyond.
  static std::uint64_t element_mask(const MemoryElementList& elements) {
    std::uint64_t mask = 0;
    for (const ExchangeMemoryElement& element : elements) {
      const unsigned limit = element.high_region ? high_elements : low_elements;
      const unsigned base = element.high_region ? low_elements : 0;
      mask |= element.index < limit ? std::uint64_t{1} << (base + element.index) : far_bit;
    }
    return mask;
  }
  // add() for an access that touches far elements or starts before the
  // last one.
  void add_other(const MemoryElementList& elements, std::uint64_t mask, std::uint32_t start_cycle,
                 std::uint32_t end_cycle);
  // latest_overlapping_end when some access ends after start_cycle.
  [[nodiscard]] std::optional<std::uint32_t> latest_overlapping_end_of_recent(const MemoryElementList& elements,
                                                                              std::uint32_t start_cycle,
                                                                              std::uint32_t end_cycle) const;
  // Adds an access that starts before the last one.
  void insert_before_last(Access access);
  [[nodiscard]] bool shares_element(const Access& access, std::uint64_t mask, const MemoryElementList& elements) const;

  std::vector<Access> accesses_;
  // The last access's start and the latest end of all accesses (0 while
  // there are none). A placement's question mostly ends at the last access,
  // and an access mostly goes after it: kept next to the list's header,
  // these spare the load of the last access from the list.
  std::uint32_t last_start_ = 0;
  std::uint32_t latest_end_ = 0;
  // The element lists of the accesses that touch elements beyond the mask.
  std::vector<MemoryElementList> far_elements_;
};

}  // namespace ipu_codegen::exchange
