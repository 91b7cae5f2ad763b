/*
 * Pins down how byte spans map to memory elements. The low region below 0x80000 splits into 16 KiB
 * elements, and the region above it splits into 32 KiB elements. Each region is indexed from 0 on
 * its own, so low(3) and high(3) are different elements. span_memory_elements lists a span's
 * elements in order, and refresh_source_elements merges the elements of every source address into
 * one sorted list without duplicates. The sharing and collision predicates compare element lists,
 * not bytes, and MemoryElementList's inline and spilled storage is checked directly.
 */
#include "ipu_codegen/exchange/memory_element.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchange_printers.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"

namespace ipu_codegen::exchange {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// In these shorthands, the flag selects the high region and the index counts elements within that
// region.
constexpr ExchangeMemoryElement low(std::uint32_t index) { return {false, index}; }
constexpr ExchangeMemoryElement high(std::uint32_t index) { return {true, index}; }

// A span given as a start byte and a word count, with every element its bytes touch, in the
// expected order.
struct SpanCase {
  std::string name;
  std::uint32_t start;
  std::uint32_t words;
  std::vector<ExchangeMemoryElement> elements;
};

const std::vector<SpanCase>& span_cases() {
  // 4148 words from 0x3FFC are 16592 bytes, ending at 0x80CC inside low(2). 0xFFFFFFF0 is
  // (0xFFFFFFF0 - 0x80000) / 0x8000 = 0x1FFEF elements into the high region. A span past 2^32
  // stops at the top, so 2^32 bytes from 0xFFFF0000 reach only high(0x1FFEE) and high(0x1FFEF).
  static const std::vector<SpanCase> cases = {
      {"crosses into the high region", 0x7FFFC, 2, {low(31), high(0)}},
      {"exactly one low element", 0x4000, 4096, {low(1)}},
      {"one word past a low element", 0x4004, 4096, {low(1), low(2)}},
      {"half of the first high element", 0x80000, 4096, {high(0)}},
      {"second half of the first high element", 0x84000, 4096, {high(0)}},
      {"largest payload over three low elements", 0x3FFC, 4148, {low(0), low(1), low(2)}},
      {"ends exactly at an element boundary", 0x3FC0, 16, {low(0)}},
      {"zero words", 0x1000, 0, {}},
      {"clipped at the top of the address space", 0xFFFFFFF0, 8, {high(0x1FFEF)}},
      {"saturating word count", 0xFFFF0000, 0x40000000, {high(0x1FFEE), high(0x1FFEF)}},
      {"low region into the high region", 0x70000, 0x8000, {low(28), low(29), low(30), low(31), high(0), high(1)}},
  };
  return cases;
}

TEST(SpanMemoryElements, CoversEveryElementTheBytesTouch) {
  for (const SpanCase& c : span_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(span_memory_elements(c.start, c.words), ElementsAreArray(c.elements));
  }
}

// A list refilled in place holds only the new span's elements, whether the
// previous span left it inline, spilled or empty.
TEST(SpanMemoryElements, RefillReplacesWhateverTheListHeld) {
  // Every ordered pair of spans is tried, including a span followed by itself or by the empty one,
  // so leftovers of any previous length would show.
  for (const SpanCase& before : span_cases()) {
    for (const SpanCase& after : span_cases()) {
      SCOPED_TRACE(before.name + " then " + after.name);
      MemoryElementList list;
      span_memory_elements_into(before.start, before.words, list);
      span_memory_elements_into(after.start, after.words, list);
      EXPECT_THAT(list, ElementsAreArray(after.elements));
    }
  }
}

TEST(SpanMemoryElements, HugeSpanListsEveryElementInOrder) {
  // 1 MiB from 0: all 32 low elements, then 16 high ones.
  const MemoryElementList elements = span_memory_elements(0, 0x40000);
  // 512 KiB of low elements at 16 KiB each and 512 KiB of high elements at 32 KiB each give these
  // two counts.
  std::vector<ExchangeMemoryElement> expected;
  for (std::uint32_t index = 0; index < 32; ++index) {
    expected.push_back(low(index));
  }
  for (std::uint32_t index = 0; index < 16; ++index) {
    expected.push_back(high(index));
  }
  EXPECT_THAT(elements, ElementsAreArray(expected));
}

TEST(MemoryElementList, MovesBetweenInlineAndSpilledStorage) {
  MemoryElementList list{low(0), low(1), low(2), low(3), low(4)};
  EXPECT_THAT(list, ElementsAre(low(0), low(1), low(2), low(3), low(4)));
  // The copy must keep all five elements after the original has been truncated, refilled and
  // cleared, so a copy cannot share storage with its source.
  const MemoryElementList spilled_copy = list;

  // Pushing after a truncate must append behind the kept prefix, not behind the old length.
  list.truncate(2);
  EXPECT_THAT(list, ElementsAre(low(0), low(1)));
  list.push_back(high(7));
  list.push_back(high(8));
  EXPECT_THAT(list, ElementsAre(low(0), low(1), high(7), high(8)));
  // Truncating to the current size leaves the list unchanged.
  list.truncate(4);
  list.truncate(3);
  EXPECT_THAT(list, ElementsAre(low(0), low(1), high(7)));
  list.clear();
  EXPECT_THAT(list, IsEmpty());

  EXPECT_THAT(spilled_copy, ElementsAre(low(0), low(1), low(2), low(3), low(4)));
  // Equality compares lengths as well as elements, so a four-element prefix is unequal.
  EXPECT_EQ(spilled_copy, (MemoryElementList{low(0), low(1), low(2), low(3), low(4)}));
  EXPECT_NE(spilled_copy, (MemoryElementList{low(0), low(1), low(2), low(3)}));
}

// Sets only the source addresses and the word count. source_elements is left untouched until
// refresh_source_elements is called.
PendingTransfer transfer_reading(std::vector<std::uint32_t> source_addresses, std::uint32_t words) {
  PendingTransfer transfer;
  transfer.source_addresses = std::move(source_addresses);
  transfer.words = words;
  return transfer;
}

TEST(RefreshSourceElements, SortsAndMergesTheElementsOfAllRepeatIterations) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> addresses;
    std::uint32_t words;
    std::vector<ExchangeMemoryElement> elements;
  };
  // Results put every low element before every high one, then sort by index, with duplicates
  // dropped. In the last case, eight addresses touch low(3) and low(0) twice each and give six
  // elements.
  const std::vector<Case> cases = {
      {"one iteration across the region boundary", {0x7FFFC}, 2, {low(31), high(0)}},
      {"two iterations within one element", {0x1000, 0x1100}, 16, {low(0)}},
      {"later iteration in a lower element", {0x9000, 0x1000}, 16, {low(0), low(2)}},
      {"high before low in list order", {0x90000, 0x7FFFC}, 2, {low(31), high(0), high(2)}},
      {"many iterations spill and deduplicate",
       {0xC000, 0x0, 0x88000, 0x4000, 0xC010, 0x8000, 0x80000, 0x0},
       4,
       {low(0), low(1), low(2), low(3), high(0), high(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTransfer transfer = transfer_reading(c.addresses, c.words);
    transfer.refresh_source_elements();
    EXPECT_THAT(transfer.source_elements, ElementsAreArray(c.elements));
  }
}

// Many Repeat iterations over few elements: the list is compacted as it
// grows, and must still equal the sorted union of every iteration's
// elements, whichever order the iterations visit them in.
TEST(RefreshSourceElements, ManyIterationsGiveTheUnionOfTheirElements) {
  std::mt19937 random(31);
  for (const std::size_t iterations : {1000, 1025, 5000, 40000}) {
    SCOPED_TRACE(iterations);
    std::vector<std::uint32_t> addresses(iterations);
    // Low draws fall between 0 and 0x7FFFC and high draws between 0x80000 and 0x47FFFC, all
    // word-aligned. With at most 8 KiB per span, a span can cross one element boundary.
    for (std::uint32_t& address : addresses) {
      // Low and high regions, some spans crossing an element boundary.
      address = random() % 2 == 0 ? 4 * (random() % 0x20000) : 0x80000 + 4 * (random() % 0x100000);
    }
    const std::uint32_t words = 1 + random() % 2048;
    // A std::set reference union. Its ordering must match the list's sort order for
    // ElementsAreArray to pass.
    std::set<ExchangeMemoryElement> expected;
    for (const std::uint32_t address : addresses) {
      const MemoryElementList elements = span_memory_elements(address, words);
      expected.insert(elements.begin(), elements.end());
    }
    PendingTransfer transfer = transfer_reading(addresses, words);
    transfer.refresh_source_elements();
    EXPECT_THAT(transfer.source_elements, ElementsAreArray(expected));
  }
}

TEST(RefreshSourceElements, ReplacesThePreviousList) {
  // Five addresses 16 KiB apart give low(0) through low(4).
  PendingTransfer transfer = transfer_reading({0x0, 0x4000, 0x8000, 0xC000, 0x10000}, 4);
  transfer.refresh_source_elements();
  ASSERT_EQ(transfer.source_elements.size(), 5u);

  transfer.source_addresses = {0x8000};
  transfer.refresh_source_elements();
  EXPECT_THAT(transfer.source_elements, ElementsAre(low(2)));

  // Zero words empty the list even though an address is still present.
  transfer.words = 0;
  transfer.refresh_source_elements();
  EXPECT_THAT(transfer.source_elements, IsEmpty());
}

TEST(SpansShareEffectiveMemoryElement, ComparesElementsNotBytes) {
  struct Case {
    std::string name;
    std::uint32_t first_start, first_words, second_start, second_words;
    bool shared;
  };
  // Two words at 0x3FFC cover bytes up to 0x4004 and so reach low(1), which also holds the word at
  // 0x4000. high(0) spans 0x80000 to 0x88000, so it holds 0x87FFC and is also touched by the span
  // crossing over from low(31).
  const std::vector<Case> cases = {
      {"disjoint bytes in one element", 0x0, 16, 0x3F00, 16, true},
      {"neighbouring elements", 0x0, 4096, 0x4000, 4096, false},
      {"first ends where the second element starts", 0x3FC0, 16, 0x4000, 1, false},
      {"second reaches back into the first's element", 0x4000, 1, 0x3FFC, 2, true},
      {"across the region boundary", 0x7FFFC, 2, 0x87FFC, 1, true},
      {"low and high element with equal index", 0x0, 1, 0x80000, 1, false},
      {"empty first span", 0x0, 0, 0x0, 16, false},
      {"empty second span", 0x0, 16, 0x0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans_share_effective_memory_element(c.first_start, c.first_words, c.second_start, c.second_words),
              c.shared);
    // Each case is checked in both argument orders, since sharing must be symmetric.
    EXPECT_EQ(spans_share_effective_memory_element(c.second_start, c.second_words, c.first_start, c.first_words),
              c.shared);
  }
}

TEST(MemoryAccess, CollidesOnlyWhenTimesOverlapAndAnElementIsShared) {
  // Times are half-open cycle ranges. This access holds cycles 10 up to 20, so accesses that end
  // at 10 or start at 20 never collide.
  const MemoryAccess send{{low(1), low(2)}, 10, 20};
  struct Case {
    std::string name;
    MemoryAccess other;
    bool collides;
  };
  const std::vector<Case> cases = {
      {"overlapping, shared element", {{low(2), high(0)}, 15, 30}, true},
      {"contained in time", {{low(1)}, 12, 13}, true},
      {"touching before", {{low(1)}, 0, 10}, false},
      {"touching after", {{low(1)}, 20, 25}, false},
      {"overlapping, other elements", {{low(0), low(3), high(1)}, 0, 100}, false},
      {"empty element list", {{}, 0, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_accesses_collide(send, c.other), c.collides);
    // Collision is likewise checked with the arguments swapped.
    EXPECT_EQ(memory_accesses_collide(c.other, send), c.collides);
  }
}

}  // namespace
}  // namespace ipu_codegen::exchange
