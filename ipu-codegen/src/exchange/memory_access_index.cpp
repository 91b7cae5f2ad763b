#include "ipu_codegen/exchange/memory_access_index.hpp"

#include <algorithm>

namespace ipu_codegen::exchange {

void ElementTimeline::add(std::uint32_t start_cycle, std::uint32_t end_cycle) {
  // Placements mostly move forward in time, so the new interval usually goes
  // last and no later entry needs its latest end raised.
  const auto position = std::upper_bound(intervals_.begin(), intervals_.end(), start_cycle,
                                         [](std::uint32_t start, const Interval& interval) {
                                           return start < interval.start;
                                         });
  const std::uint32_t before = position == intervals_.begin() ? 0 : std::prev(position)->latest_end;
  auto inserted = intervals_.insert(position, Interval{start_cycle, end_cycle, std::max(before, end_cycle)});
  for (auto later = std::next(inserted); later != intervals_.end() && later->latest_end < end_cycle; ++later) {
    later->latest_end = end_cycle;
  }
}

std::uint32_t ElementTimeline::latest_end_before(std::uint32_t before) const {
  const auto first_not_before = std::lower_bound(
      intervals_.begin(), intervals_.end(), before,
      [](const Interval& interval, std::uint32_t cycle) { return interval.start < cycle; });
  return first_not_before == intervals_.begin() ? 0 : std::prev(first_not_before)->latest_end;
}

void MemoryAccessIndex::add(const MemoryElementList& elements, std::uint32_t start_cycle, std::uint32_t end_cycle) {
  for (const ExchangeMemoryElement& element : elements) {
    const auto position = std::lower_bound(elements_.begin(), elements_.end(), element);
    const auto offset = position - elements_.begin();
    if (position == elements_.end() || *position != element) {
      elements_.insert(position, element);
      timelines_.insert(timelines_.begin() + offset, ElementTimeline{});
    }
    timelines_[static_cast<std::size_t>(offset)].add(start_cycle, end_cycle);
  }
  ++accesses_;
}

const ElementTimeline* MemoryAccessIndex::find(ExchangeMemoryElement element) const {
  const auto position = std::lower_bound(elements_.begin(), elements_.end(), element);
  if (position == elements_.end() || *position != element) {
    return nullptr;
  }
  return &timelines_[static_cast<std::size_t>(position - elements_.begin())];
}

std::optional<std::uint32_t> MemoryAccessIndex::latest_overlapping_end(const MemoryElementList& elements,
                                                                       std::uint32_t start_cycle,
                                                                       std::uint32_t end_cycle) const {
  std::optional<std::uint32_t> latest;
  for (const ExchangeMemoryElement& element : elements) {
    if (const ElementTimeline* timeline = find(element)) {
      // The latest end among accesses starting before end_cycle belongs to an
      // overlapping access exactly when it lies beyond start_cycle.
      const std::uint32_t end = timeline->latest_end_before(end_cycle);
      if (end > start_cycle && (!latest || end > *latest)) {
        latest = end;
      }
    }
  }
  return latest;
}

}  // namespace ipu_codegen::exchange
