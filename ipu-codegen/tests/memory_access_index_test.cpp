#include "ipu_codegen/exchange/memory_access_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace ipu_codegen::exchange {
namespace {

// What a placement used to do: look at every recorded access.
std::optional<std::uint32_t> scanned_latest_end(const std::vector<MemoryAccess>& accesses,
                                                const MemoryElementList& elements, std::uint32_t start,
                                                std::uint32_t end) {
  std::optional<std::uint32_t> latest;
  for (const MemoryAccess& access : accesses) {
    if (access.start_cycle < end && access.end_cycle > start && lists_share_memory_element(access.elements, elements)) {
      latest = std::max(latest.value_or(0), access.end_cycle);
    }
  }
  return latest;
}

TEST(MemoryAccessIndex, TouchingIntervalsAndOtherElementsDoNotOverlap) {
  MemoryAccessIndex index;
  index.add({{false, 1}, {false, 2}}, 10, 20);
  index.add({{true, 0}}, 5, 40);
  struct Case {
    const char* name;
    MemoryElementList elements;
    std::uint32_t start;
    std::uint32_t end;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"inside", {{false, 2}}, 12, 14, 20},
      {"ends where the access starts", {{false, 1}}, 0, 10, std::nullopt},
      {"starts where the access ends", {{false, 1}}, 20, 30, std::nullopt},
      {"one cycle of overlap", {{false, 1}}, 19, 30, 20},
      {"another element only", {{false, 3}}, 0, 100, std::nullopt},
      {"the high region's element 0 is not the low one's", {{false, 0}}, 0, 100, std::nullopt},
      {"both accesses, the later end wins", {{false, 2}, {true, 0}}, 15, 16, 40},
      {"no elements", {}, 0, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.latest_overlapping_end(c.elements, c.start, c.end), c.expected);
  }
  EXPECT_EQ(index.size(), 2U);
}

// An access added before earlier-starting ones, and a long early access that
// outlasts the later short ones, must still be found.
TEST(MemoryAccessIndex, FindsLongEarlyAccessesWhateverTheInsertionOrder) {
  MemoryAccessIndex index;
  index.add({{false, 0}}, 50, 60);
  index.add({{false, 0}}, 0, 100);
  index.add({{false, 0}}, 70, 75);
  EXPECT_EQ(index.latest_overlapping_end({{false, 0}}, 80, 90), 100U);
  EXPECT_EQ(index.latest_overlapping_end({{false, 0}}, 100, 110), std::nullopt);
  EXPECT_EQ(index.latest_overlapping_end({{false, 0}}, 72, 73), 100U);
}

// Random accesses on a handful of elements, in random order, against a scan
// of all of them.
TEST(MemoryAccessIndex, AgreesWithAScanOfEveryAccess) {
  std::mt19937 random(7);
  const auto below = [&](std::uint32_t bound) {
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random);
  };
  // Up to three consecutive elements of: low 0 to 3, then high 28 to 34,
  // where high elements from 31 on lie beyond a real tile's memory.
  const auto some_elements = [&] {
    MemoryElementList elements;
    const std::uint32_t first = below(10);
    const std::uint32_t count = 1 + below(3);
    for (std::uint32_t k = first; k < first + count; ++k) {
      elements.push_back(k < 4 ? ExchangeMemoryElement{false, k} : ExchangeMemoryElement{true, 24 + k});
    }
    return elements;
  };
  for (int round = 0; round < 20; ++round) {
    MemoryAccessIndex index;
    std::vector<MemoryAccess> accesses;
    for (int step = 0; step < 200; ++step) {
      const std::uint32_t start = below(2000);
      const std::uint32_t end = start + below(80);
      const MemoryElementList elements = some_elements();
      if (below(2) == 0) {
        index.add(elements, start, end);
        accesses.push_back({elements, start, end});
      }
      const std::uint32_t query_start = below(2000);
      const std::uint32_t query_end = query_start + below(120);
      const MemoryElementList query = some_elements();
      ASSERT_EQ(index.latest_overlapping_end(query, query_start, query_end),
                scanned_latest_end(accesses, query, query_start, query_end))
          << "round " << round << " step " << step;
    }
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
