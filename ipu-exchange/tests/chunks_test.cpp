#include "ipu_exchange/encoding/chunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace ipu_exchange::encoding {
namespace {

using Words = Chunks<std::uint32_t>;

Words iota_words(std::uint32_t n, std::uint32_t first = 0) {
  Words words;
  for (std::uint32_t i = 0; i < n; ++i) {
    words.push_back(first + i);
  }
  return words;
}

std::vector<std::uint32_t> contents(const Words& words) { return {words.begin(), words.end()}; }

std::vector<std::uint32_t> iota_vector(std::uint32_t n, std::uint32_t first = 0) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(Chunks, StoresElementsInBlocksOf128) {
  const Words words = iota_words(300);
  EXPECT_EQ(words.size(), 300u);
  EXPECT_EQ(words.block_count(), 3u);
  EXPECT_EQ(contents(words), iota_vector(300));
  EXPECT_EQ(words[128], 128u);
  EXPECT_EQ(words.back(), 299u);
  EXPECT_EQ(Words{}.block_count(), 0u);
}

// The first sequence to append to a shared block past everything written
// there claims the slot in place; any other sharer appending there after it
// copies the block (only the last one), and every sequence keeps reading its
// own contents.
TEST(Chunks, FirstAppendToASharedBlockWritesInPlaceLaterOnesCopyTheLastBlock) {
  Words original = iota_words(300);
  Words copy = original;
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(copy.block_data(b), original.block_data(b)) << "block " << b;
  }
  copy.push_back(7);
  EXPECT_EQ(copy.block_data(2), original.block_data(2));

  Words other = original;
  other.push_back(8);
  original.insert(300, 9);  // an insert at the end appends
  for (const Words* later : {&other, &original}) {
    EXPECT_EQ(later->block_data(0), copy.block_data(0));
    EXPECT_EQ(later->block_data(1), copy.block_data(1));
    EXPECT_NE(later->block_data(2), copy.block_data(2));
  }
  EXPECT_NE(other.block_data(2), original.block_data(2));
  for (const auto& [sequence, last] : {std::pair{&copy, 7u}, std::pair{&other, 8u}, std::pair{&original, 9u}}) {
    std::vector<std::uint32_t> expected = iota_vector(300);
    expected.push_back(last);
    EXPECT_EQ(contents(*sequence), expected);
  }

  // Once the claiming copy is gone its slot stays taken: a later sharer
  // appending there copies the block and leaves the source as it was.
  Words again = iota_words(20);
  {
    Words claimer = again;
    claimer.push_back(1);
  }
  Words sharer = again;
  sharer.push_back(2);
  EXPECT_NE(sharer.block_data(0), again.block_data(0));
  EXPECT_EQ(contents(again), iota_vector(20));
  EXPECT_EQ(sharer.back(), 2u);
}

TEST(Chunks, AppendingToAnUnsharedSequenceWritesInPlace) {
  Words words = iota_words(10);
  const std::uint32_t* block = words.block_data(0);
  words.push_back(10);
  EXPECT_EQ(words.block_data(0), block);
}

// The first block grows by doubling from 8 to 128 elements; the blocks after
// it are full-size from the start.
TEST(Chunks, FirstBlockGrowsByDoubling) {
  struct Case {
    std::uint32_t length;
    std::size_t first_capacity;
    std::size_t last_capacity;
  };
  const Case cases[] = {{1, 8, 8}, {8, 8, 8}, {9, 16, 16}, {33, 64, 64}, {65, 128, 128}, {129, 128, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const Words words = iota_words(c.length);
    EXPECT_EQ(contents(words), iota_vector(c.length));
    EXPECT_EQ(words.block_capacity(0), c.first_capacity);
    EXPECT_EQ(words.block_capacity(words.block_count() - 1), c.last_capacity);
  }
}

// Growing a block that a copy shares moves the grower onto a new block and
// leaves the copy's as it was, for appends and for inserts alike.
TEST(Chunks, GrowingASharedFirstBlockLeavesTheCopyAlone) {
  Words appended = iota_words(8);
  Words inserted = appended;
  const Words copy = appended;
  appended.push_back(8);
  inserted.insert(0, 99);
  EXPECT_NE(appended.block_data(0), copy.block_data(0));
  EXPECT_NE(inserted.block_data(0), copy.block_data(0));
  EXPECT_EQ(contents(copy), iota_vector(8));
  EXPECT_EQ(contents(appended), iota_vector(9));
  std::vector<std::uint32_t> expected = iota_vector(8);
  expected.insert(expected.begin(), 99);
  EXPECT_EQ(contents(inserted), expected);
  EXPECT_EQ(copy.block_capacity(0), 8u);
  EXPECT_EQ(appended.block_capacity(0), 16u);
}

// A bulk append has the contents of appending one by one, across block
// boundaries and whatever the sharing: in place on an own block or on a
// shared one with the slots free, copying a shared block whose slots another
// sharer took or that is too small, and never changing what a sharer reads.
TEST(Chunks, BulkAppendMatchesAppendingOneByOne) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint32_t appended;
    bool shared;       // a copy of the sequence is alive while appending
    bool slots_taken;  // that copy has appended past the end first
  };
  const Case cases[] = {
      {"own block", 10, 5, false, false},
      {"own, across blocks", 120, 300, false, false},
      {"shared, slots free", 130, 20, true, false},
      {"shared, slots taken", 130, 20, true, true},
      {"shared, block too small", 6, 5, true, false},
      {"shared, across blocks", 250, 400, true, true},
      {"empty", 0, 129, false, false},
      {"nothing appended", 40, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words words = iota_words(c.length);
    Words sharer = words;
    if (c.slots_taken) {
      sharer.push_back(77);
    }
    const std::vector<std::uint32_t> sharer_before = contents(sharer);
    if (!c.shared) {
      sharer = Words{};
    }
    const std::vector<std::uint32_t> items = iota_vector(c.appended, c.length);
    words.append(items);
    EXPECT_EQ(contents(words), iota_vector(c.length + c.appended));
    if (c.shared) {
      EXPECT_EQ(contents(sharer), sharer_before);
      // Appending to the sharer after the bulk append does not reach it either.
      sharer.push_back(5);
      EXPECT_EQ(contents(words), iota_vector(c.length + c.appended));
    }
  }
  // Free slots of a shared block are claimed in place, as push_back does.
  Words original = iota_words(130);
  Words copy = original;
  copy.append(iota_vector(3, 130));
  EXPECT_EQ(copy.block_data(1), original.block_data(1));
  EXPECT_EQ(contents(original), iota_vector(130));
}

TEST(Chunks, WritingAfterTruncationDoesNotReachTheOriginal) {
  // The prefix shares a block that the original still fills beyond the cut.
  const Words original = iota_words(200);
  for (const bool use_prefix : {false, true}) {
    SCOPED_TRACE(use_prefix ? "prefix" : "copy then truncate");
    Words cut = use_prefix ? original.prefix(150) : original;
    if (!use_prefix) {
      cut.truncate(150);
    }
    EXPECT_EQ(cut.block_count(), 2u);
    EXPECT_EQ(cut.block_data(0), original.block_data(0));
    cut.push_back(0xDEAD, 0xBEEF);
    EXPECT_EQ(contents(original), iota_vector(200));
    std::vector<std::uint32_t> expected = iota_vector(150);
    expected.push_back(0xDEAD);
    expected.push_back(0xBEEF);
    EXPECT_EQ(contents(cut), expected);
    EXPECT_EQ(cut.block_data(0), original.block_data(0));  // only the last block was copied
  }
}

TEST(Chunks, TruncatingToABlockBoundaryReleasesTheTail) {
  Words words = iota_words(256);
  words.truncate(128);
  EXPECT_EQ(words.block_count(), 1u);
  words.push_back(1000);
  EXPECT_EQ(words.block_count(), 2u);
  EXPECT_EQ(words[128], 1000u);
  words.truncate(0);
  EXPECT_TRUE(words.empty());
  EXPECT_EQ(words.block_count(), 0u);
}

TEST(Chunks, ViewIsZeroCopyInsideOneBlock) {
  const Words words = iota_words(300);
  std::vector<std::uint32_t> scratch;
  const auto inside = words.view(130, 140, scratch);
  EXPECT_EQ(inside.data(), words.block_data(1) + 2);
  EXPECT_EQ(std::vector<std::uint32_t>(inside.begin(), inside.end()), iota_vector(10, 130));
  const auto across = words.view(120, 260, scratch);
  EXPECT_EQ(across.data(), scratch.data());
  EXPECT_EQ(std::vector<std::uint32_t>(across.begin(), across.end()), iota_vector(140, 120));
  EXPECT_TRUE(words.view(5, 5, scratch).empty());
}

// Each block's span covers only what this sequence holds: a prefix that
// shares a block the original fills further must not show the original's
// later elements, and block boundaries must neither repeat nor skip one.
TEST(Chunks, SpansOfTheBlocksCoverExactlyTheSequence) {
  const Words original = iota_words(300);
  const struct {
    const char* name;
    Words words;
  } cases[] = {
      {"empty", Words{}},
      {"one", iota_words(1)},
      {"a full block", iota_words(128)},
      {"one past", iota_words(129)},
      {"prefix of a shared block", original.prefix(150)},
      {"three blocks", original},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> read;
    std::size_t spans = 0;
    c.words.for_each_span([&](std::span<const std::uint32_t> part) {
      EXPECT_EQ(part.data(), c.words.block_data(spans));
      read.insert(read.end(), part.begin(), part.end());
      ++spans;
    });
    EXPECT_EQ(read, contents(c.words));
    EXPECT_EQ(spans, c.words.block_count());
  }
}

TEST(Chunks, BinarySearchWorksOnTheIterators) {
  const Words words = iota_words(1000, 0);
  const auto it = std::lower_bound(words.begin(), words.end(), 517u);
  EXPECT_EQ(it.index(), 517u);
  EXPECT_EQ(std::upper_bound(words.begin(), words.end(), 999u), words.end());
}

// Random pushes, bulk appends, inserts, erases, truncations, copies and
// prefixes on a set of sequences that share blocks, checked against plain
// vectors: a write through one sequence must never show in another. The long
// runs cross the groups of 64 block references (8192 elements with blocks of
// 128, 1024 with blocks of 16), and the groups grow as they fill.
template <class Seq>
void check_against_vector_model(std::uint32_t initial) {
  constexpr std::size_t block = Seq::block_size;
  const std::size_t group = 64 * block;
  const bool long_run = initial > 1000;
  std::mt19937 rng(20240611 + initial + static_cast<std::uint32_t>(block));
  struct Pair {
    Seq chunks;
    std::vector<std::uint32_t> model;
  };
  Seq first;
  for (std::uint32_t i = 0; i < initial; ++i) {
    first.push_back(i);
  }
  std::vector<Pair> live = {{first, iota_vector(initial)}};
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  const auto check_all = [&](int step) {
    for (const Pair& q : live) {
      ASSERT_EQ(std::vector<std::uint32_t>(q.chunks.begin(), q.chunks.end()), q.model) << "step " << step;
      ASSERT_EQ(q.chunks.to_vector(), q.model) << "step " << step;
      ASSERT_EQ(q.chunks.block_count(), (q.model.size() + block - 1) / block) << "step " << step;
    }
  };
  const int steps = long_run ? 600 : 3000;
  for (int step = 0; step < steps; ++step) {
    Pair& p = live[pick(live.size() - 1)];
    const std::uint32_t value = static_cast<std::uint32_t>(rng());
    switch (pick(9)) {
      case 0:
      case 1:
        for (std::size_t n = pick(long_run ? 300 : 3); n-- > 0;) {
          p.chunks.push_back(value);
          p.model.push_back(value);
        }
        break;
      case 2: {
        const std::size_t at = pick(p.model.size());
        p.chunks.insert(at, value);
        p.model.insert(p.model.begin() + static_cast<std::ptrdiff_t>(at), value);
        break;
      }
      case 3:
        if (!p.model.empty()) {
          const std::size_t at = pick(p.model.size() - 1);
          p.chunks.erase(at);
          p.model.erase(p.model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 4: {
        // Cuts near the end, now and then at a block or group boundary.
        std::size_t n = p.model.size() - std::min(p.model.size(), pick(400));
        if (pick(3) == 0) {
          n -= n % (pick(1) == 0 ? block : group);
        }
        p.chunks.truncate(n);
        p.model.resize(n);
        break;
      }
      case 5:
        if (live.size() < 8) {
          live.push_back(p);  // p may dangle after this; nothing uses it later
        }
        break;
      case 6:
        if (live.size() < 8) {
          const std::size_t n = pick(p.model.size());
          Pair prefix{p.chunks.prefix(n), std::vector<std::uint32_t>(p.model.begin(), p.model.begin() + n)};
          live.push_back(std::move(prefix));
        }
        break;
      case 7: {
        const std::vector<std::uint32_t> items =
            iota_vector(static_cast<std::uint32_t>(pick(long_run ? 600 : 40)), value);
        p.chunks.append(items);
        p.model.insert(p.model.end(), items.begin(), items.end());
        break;
      }
      default:
        if (live.size() > 1) {
          live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick(live.size() - 1)));
        }
        break;
    }
    if (step % (long_run ? 25 : 1) == 0) {
      check_all(step);
    }
  }
  check_all(steps);
}

class ChunksModel : public testing::TestWithParam<std::uint32_t> {};

TEST_P(ChunksModel, CopyOnWriteMatchesAVectorModel) { check_against_vector_model<Words>(GetParam()); }

TEST_P(ChunksModel, SmallBlocksMatchAVectorModel) {
  check_against_vector_model<Chunks<std::uint32_t, 16>>(GetParam() / 8);
}

INSTANTIATE_TEST_SUITE_P(InitialLength, ChunksModel, testing::Values(130u, 17000u));

TEST(Chunks, LongSequencesShareAllButTheWrittenBlock) {
  const Words original = iota_words(20000);
  Words claimer = original;
  claimer.push_back(0);  // takes the slot after the end in place
  Words copy = original;
  copy.push_back(1);
  const std::size_t last = original.block_count() - 1;
  for (std::size_t b = 0; b < last; ++b) {
    ASSERT_EQ(copy.block_data(b), original.block_data(b)) << "block " << b;
  }
  EXPECT_NE(copy.block_data(last), original.block_data(last));
  EXPECT_EQ(contents(original), iota_vector(20000));
  EXPECT_EQ(claimer.back(), 0u);
  EXPECT_EQ(copy.back(), 1u);

  Words cut = original.prefix(8192 + 5);
  cut.push_back(2);
  EXPECT_EQ(cut.block_data(0), original.block_data(0));
  EXPECT_EQ(cut.size(), 8198u);
  EXPECT_EQ(cut[8197], 2u);
  EXPECT_EQ(original[8197], 8197u);
}

TEST(Chunks, AssignmentAndMoveKeepContents) {
  Words a = iota_words(200);
  Words b = iota_words(5, 1000);
  b = a;
  EXPECT_EQ(b, a);
  Words c = std::move(a);
  EXPECT_EQ(contents(c), iota_vector(200));
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from state is empty by contract
  b = std::move(c);
  EXPECT_EQ(contents(b), iota_vector(200));
}

// A sequence that lets go of its blocks, by being moved onto or cleared,
// leaves a sharer their only holder: writing them then copies nothing. Long
// sequences hold several groups of block references.
TEST(Chunks, MoveOntoAndClearLetGoOfTheBlocks) {
  struct Case {
    const char* name;
    std::uint32_t length;
    void (*let_go)(Words&);
  };
  const auto move_onto = [](Words& w) { w = iota_words(20000, 7); };
  const auto clear = [](Words& w) { w.clear(); };
  for (const Case& c : {Case{"move short", 100, move_onto}, Case{"move long", 20000, move_onto},
                        Case{"clear short", 100, clear}, Case{"clear long", 20000, clear}}) {
    SCOPED_TRACE(c.name);
    Words kept = iota_words(c.length);
    Words sharer = kept;
    c.let_go(sharer);
    std::vector<const std::uint32_t*> blocks;
    for (std::size_t b = 0; b < kept.block_count(); ++b) {
      blocks.push_back(kept.block_data(b));
    }
    kept.insert(0, 99);  // writes every block
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      ASSERT_EQ(kept.block_data(b), blocks[b]) << "block " << b;
    }
    std::vector<std::uint32_t> expected = iota_vector(c.length);
    expected.insert(expected.begin(), 99);
    EXPECT_EQ(contents(kept), expected);
    // The emptied or replaced sequence is whole and usable.
    const std::vector<std::uint32_t> replaced = sharer.empty() ? std::vector<std::uint32_t>{} : iota_vector(20000, 7);
    EXPECT_EQ(contents(sharer), replaced);
    sharer.push_back(5);
    EXPECT_EQ(sharer.back(), 5u);
  }
}

}  // namespace
}  // namespace ipu_exchange::encoding
