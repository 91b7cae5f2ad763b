/*
 * Keeps timed memory accesses sorted by start cycle. Each access carries an element bitmask and
 * the running maximum end cycle of it and every earlier access, which lets overlap queries stop
 * walking back early. Non-far mask bits decide sharing on their own; the far bit marks accesses
 * whose full element list is stored aside and compared directly.
 */
#include "ipu_codegen/exchange/memory_access_index.hpp"

#include <algorithm>
#include <iterator>

namespace ipu_codegen::exchange {

bool MemoryAccessIndex::shares_element(const Access& access, std::uint64_t mask,
                                       const MemoryElementList& elements) const {
  const std::uint64_t shared = access.mask & mask;
  // A shared bit other than the far bit proves a common element with no list compare.
  if ((shared & ~far_bit) != 0) {
    return true;
  }
  return shared != 0 && lists_share_memory_element(far_elements_[access.far], elements);
}

void MemoryAccessIndex::add_other(const MemoryElementList& elements, std::uint64_t mask, std::uint32_t start_cycle,
                                  std::uint32_t end_cycle) {
  Access access{start_cycle, end_cycle, end_cycle, no_far_elements, mask};
  if ((access.mask & far_bit) != 0) {
    access.far = static_cast<std::uint32_t>(far_elements_.size());
    far_elements_.push_back(elements);
  }
  // An in-order append extends the running maximum. For example, with latest_end_ 40, an access
  // over 30..35 stores latest_end 40.
  if (last_start_ <= start_cycle) {
    access.latest_end = std::max(end_cycle, latest_end_);
    accesses_.push_back(access);
    last_start_ = start_cycle;
    latest_end_ = access.latest_end;
    return;
  }
  insert_before_last(access);
}

void MemoryAccessIndex::insert_before_last(Access access) {
  // The access goes before the last one, which stays last.
  const std::uint32_t end_cycle = access.end;
  latest_end_ = std::max(latest_end_, end_cycle);
  // upper_bound places the access after others with an equal start.
  const auto position = std::upper_bound(accesses_.begin(), accesses_.end(), access.start,
                                         [](std::uint32_t start, const Access& a) { return start < a.start; });
  if (position != accesses_.begin()) {
    access.latest_end = std::max(end_cycle, std::prev(position)->latest_end);
  }
  const auto inserted = accesses_.insert(position, access);
  // Running maxima never decrease, so raising later entries can stop at the first one already at
  // or past end_cycle.
  for (auto later = std::next(inserted); later != accesses_.end() && later->latest_end < end_cycle; ++later) {
    later->latest_end = end_cycle;
  }
}

std::optional<std::uint32_t> MemoryAccessIndex::latest_overlapping_end_of_recent(const MemoryElementList& elements,
                                                                                 std::uint32_t start_cycle,
                                                                                 std::uint32_t end_cycle) const {
  const std::uint64_t mask = element_mask(elements);
  std::optional<std::uint32_t> latest;
  // Every access before `past` starts before end_cycle; walking back, once
  // the latest end up to an access does not pass start_cycle, no access at
  // or before it overlaps.
  auto past = last_start_ < end_cycle ? accesses_.end()
                                      : std::lower_bound(
                                            accesses_.begin(), accesses_.end(), end_cycle,
                                            [](const Access& a, std::uint32_t cycle) { return a.start < cycle; });
  while (past != accesses_.begin()) {
    const Access& access = *--past;
    if (access.latest_end <= start_cycle) {
      break;
    }
    // Among overlapping accesses, only one ending later than the best found so far pays for the
    // element check.
    if (access.end > start_cycle && (!latest || access.end > *latest) && shares_element(access, mask, elements)) {
      latest = access.end;
    }
  }
  return latest;
}

}  // namespace ipu_codegen::exchange
