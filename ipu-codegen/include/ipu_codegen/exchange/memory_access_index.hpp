#pragma once
// The timed memory accesses already placed on one side (sends or receives) of
// one tile, indexed by memory element so that the question a placement asks,
// "how late does any access that shares one of these elements and overlaps
// this cycle interval end?", is a lookup per element instead of a scan of
// every access the tile has made.
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_codegen/exchange/memory_element.hpp"

namespace ipu_codegen::exchange {

// The cycle intervals placed on one element, sorted by start, each with the
// latest end among it and all intervals before it. The latest end among the
// intervals that start before a cycle c is then one bisection away, and it
// overlaps [s, c) exactly when it lies beyond s.
class ElementTimeline {
 public:
  void add(std::uint32_t start_cycle, std::uint32_t end_cycle);

  // The latest end among the intervals starting before `before`, or 0.
  [[nodiscard]] std::uint32_t latest_end_before(std::uint32_t before) const;

  [[nodiscard]] std::size_t size() const { return intervals_.size(); }

 private:
  struct Interval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t latest_end = 0;  // of this interval and all before it
  };
  std::vector<Interval> intervals_;
};

class MemoryAccessIndex {
 public:
  // Records an access to `elements` over the cycles [start_cycle, end_cycle).
  void add(const MemoryElementList& elements, std::uint32_t start_cycle, std::uint32_t end_cycle);

  // The latest end of the recorded accesses that share an element with
  // `elements` and overlap [start_cycle, end_cycle) (touching intervals do
  // not overlap), or nothing when there is none.
  [[nodiscard]] std::optional<std::uint32_t> latest_overlapping_end(const MemoryElementList& elements,
                                                                    std::uint32_t start_cycle,
                                                                    std::uint32_t end_cycle) const;

  // Number of accesses recorded.
  [[nodiscard]] std::size_t size() const { return accesses_; }

 private:
  [[nodiscard]] const ElementTimeline* find(ExchangeMemoryElement element) const;

  // Elements in ascending order and the timeline of each.
  std::vector<ExchangeMemoryElement> elements_;
  std::vector<ElementTimeline> timelines_;
  std::size_t accesses_ = 0;
};

}  // namespace ipu_codegen::exchange
