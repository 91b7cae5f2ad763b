/*
 * Exercises the exchange route builders on the C600 topology and on small topologies made with
 * Topology::create. Point-to-point, multicast and paired multicast routes are compared word by
 * word against expected rows. Their failures are compared against the exact ExchangeError that
 * each check yields, in the order the checks run. The row patchers must rewrite only their target
 * bits and must leave the row untouched when they fail. A randomized test decodes generated
 * multicast rows with classify_word and checks payload size, send cycle, control and source timing
 * against time_to_mux. A log fixture captures the debug event each successful builder emits.
 */
#include "ipu_exchange/exchange_route.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/log.hpp"

namespace ipu_exchange {
namespace {

using Tiles = std::vector<std::uint16_t>;

// A row from its leading words, padded with zeros.
ExchangeRow row_of(std::initializer_list<std::uint32_t> words) {
  // ExchangeRow is value-initialised, so every word after the given ones is zero. The list must
  // not be longer than the row.
  ExchangeRow row{};
  std::ranges::copy(words, row.begin());
  return row;
}

// Works like row_of, but builds the eight-word template held in a PointReceiver's words, which
// these arrays are compared against.
std::array<std::uint32_t, 8> point_words_of(std::initializer_list<std::uint32_t> words) {
  std::array<std::uint32_t, 8> out{};
  std::ranges::copy(words, out.begin());
  return out;
}

// Shorthand for the C600 table, which Topology::c600 builds once in a function-local static; every
// call returns the same object.
const Topology& c600() { return Topology::c600(); }

// ---------------------------------------------------------------------------
// Point to point

TEST(PointToPoint, BuildsTheRowsOfAShortTransfer) {
  // Logical 0 -> 1 on C600: physical 0 -> 2, time to mux -28, direction 1.
  const auto route = point_to_point(c600(), 0, 1, 10);
  ASSERT_TRUE(route.has_value());
  // The whole sender row is pinned, so any change in the send's delay, length or control shows up
  // as a word mismatch.
  EXPECT_EQ(route->sender_row, row_of({0x41800003, 0x40A0008B, 0x79200001, 0x43A00000}));
  // patch_index names the template word that finalize_point_receiver later fills with the source.
  // Here that is word 1, whose low 13 bits are still zero.
  EXPECT_EQ(route->receiver.patch_index, 1u);
  EXPECT_EQ(route->receiver.words,
            point_words_of({0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0x43A00000}));
  // Finalizing with source 0 yields a full row: the eight template words unchanged, then zeros.
  const auto finalized = finalize_point_receiver(route->receiver, 0);
  ASSERT_TRUE(finalized.has_value());
  EXPECT_EQ(*finalized, row_of({0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0x43A00000}));
}

// Each case fixes the sender, receiver and count along with both complete rows. The table comments
// mark the count where the receiver's word order changes (51 against 52), the split into two sends
// at 65, and the extremes of count and distance.
TEST(PointToPoint, RowsAcrossCountsAndDistances) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeRow sender_row;
    std::array<std::uint32_t, 8> receiver_words;
  };
  const std::vector<Case> cases = {
      // The last count whose teardown comes before the pointer.
      {0, 1, 51, row_of({0x41800003, 0x40A0008B, 0x7E400001, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, 0x43A00000})},
      // From 52 words the pointer comes first; 52 and 53 both tear down after 1 cycle.
      {0, 1, 52, row_of({0x41800003, 0x40A0008B, 0x7E600001, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000})},
      {0, 1, 53, row_of({0x41800003, 0x40A0008B, 0x7E800001, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000})},
      // 65 words: an Explicit send of 64 and an Offset send of 1.
      {0, 1, 65, row_of({0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x61980000, 0x64030640, 0x40A00038, 0x43A00000})},
      // The largest count fills the Offset send and the teardown wait.
      {0, 1, 4148, row_of({0x41800003, 0x40A0008B, 0x7FE00001, 0x766FC001, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x61980000, 0x67FFC640, 0x40A00038, 0x43A00000})},
      // The farthest pair (time to mux 112): no delay before the send, and a
      // one-word send is padded to last 6 cycles.
      {780, 0, 1, row_of({0x41800003, 0x78000002, 0x40A00004, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000})},
      // The nearest pair (time to mux -78) to a receiver in row 22.
      {90, 136, 7, row_of({0x41800003, 0x40A000BD, 0x78C00001, 0x43A00000}),
       point_words_of({0x41800003, 0x641C0000, 0x64018640, 0x62C00000, 0x40A0000B, 0x43A00000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.receiver << " count " << c.count);
    const auto route = point_to_point(c600(), c.sender, c.receiver, c.count);
    // The error message is streamed so that a refused case reports why the builder refused it.
    ASSERT_TRUE(route.has_value()) << route.error().message();
    EXPECT_EQ(route->sender_row, c.sender_row);
    EXPECT_EQ(route->receiver.words, c.receiver_words);
    // For every one of these routes the source patch stays at word 1.
    EXPECT_EQ(route->receiver.patch_index, 1u);
  }
}

// Topology::create accepts any set of distinct physical ids below 0x2000 other than 0x640. A
// two-tile map can therefore place a sender farther from its receiver than the test expects to be
// schedulable.
TEST(PointToPoint, SenderFartherThanTheArrivalCycleFails) {
  // Physical 1504 lies 31 rows above 0: the payload would need 114 cycles.
  const auto topology = Topology::create({1504, 0});
  ASSERT_TRUE(topology.has_value());
  // This guard pins the distance that the failure below depends on.
  ASSERT_EQ(time_to_mux(1504, 0), 114);
  // Logical 0 is physical 1504 here, so a send from it needs 114 cycles and is refused with
  // sender_delay. The reverse route, from physical 0 to physical 1504, still builds.
  EXPECT_EQ(point_to_point(*topology, 0, 1, 10), std::unexpected(ExchangeError::schedule(reason::sender_delay)));
  EXPECT_TRUE(point_to_point(*topology, 1, 0, 10).has_value());
}

TEST(FinalizePointReceiver, PatchesTheSourceIntoTheLow13Bits) {
  const auto route = point_to_point(c600(), 0, 1, 10);
  ASSERT_TRUE(route.has_value());
  struct Case {
    std::uint16_t source;
    std::uint32_t word;
  };
  // Sources 0, 1409 and 0x1FFF (the largest 13-bit value) land verbatim in the low bits of word 1.
  // For example, 1409 = 0x581 gives 0x641C0581.
  for (const Case& c : {Case{0, 0x641C0000}, Case{1409, 0x641C0581}, Case{0x1FFF, 0x641C1FFF}}) {
    SCOPED_TRACE(c.source);
    const auto row = finalize_point_receiver(route->receiver, c.source);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)[1], c.word);
    // Word 8 lies past the eight template words and must stay zero.
    EXPECT_EQ((*row)[8], 0u);
  }
  // The patch replaces earlier source bits rather than adding to them.
  PointReceiver receiver = route->receiver;
  // The low 13 bits are dirtied first, to show that the patch clears them before it writes the new
  // source. Old bits 0x1ABC with new source 0x0005 give ...0005, not a mix of the two.
  receiver.words[1] |= 0x1ABC;
  EXPECT_EQ((*finalize_point_receiver(receiver, 0x0005))[1], 0x641C0005u);
}

// A receiver is refused if the source does not fit in 13 bits (8192 is the first value that does
// not). It is also refused if patch_index points past the eight template words. Index 7, the last
// word, still works and receives the source.
TEST(FinalizePointReceiver, RejectsAnUnpatchableReceiver) {
  PointReceiver receiver;
  receiver.words = point_words_of({0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0x43A00000});
  const auto error = ExchangeError::schedule(reason::point_receiver_patch_index);
  EXPECT_EQ(finalize_point_receiver(receiver, 8192), std::unexpected(error));
  EXPECT_EQ(finalize_point_receiver(receiver, 0xFFFF), std::unexpected(error));
  receiver.patch_index = 8;
  EXPECT_EQ(finalize_point_receiver(receiver, 0), std::unexpected(error));
  receiver.patch_index = 7;
  EXPECT_EQ((*finalize_point_receiver(receiver, 3))[7], 3u);
}

// ---------------------------------------------------------------------------
// Multicast

TEST(Multicast, BuildsTheRowsOfTheExample) {
  // Time to mux -28 (logical 1) and -31 (logical 2): the send waits 31 cycles.
  const Tiles receivers = {1, 2};
  // The two receivers have times to mux of -28 and -31. The send waits for the most negative one,
  // 31 cycles, and each receiver row carries its own receive start.
  const auto route = multicast(c600(), 0, receivers, 100, 0);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->sender_row, row_of({0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000}));
  ASSERT_EQ(route->receiver_rows.size(), 2u);
  // There is one receiver row per receiver, in the order of the receiver list.
  EXPECT_EQ(route->receiver_rows[0], row_of({0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000}));
  EXPECT_EQ(route->receiver_rows[1], row_of({0x41800003, 0x64000000, 0x61A94000, 0x640BC640, 0x40A00038, 0x43A00000}));
}

// Reversing the receiver list leaves the sender row unchanged and only swaps the receiver rows.
// The sender's timing therefore depends on the set of receivers, not on their order.
TEST(Multicast, ReceiverRowsFollowTheReceiverOrder) {
  const Tiles forward = {1, 2};
  const Tiles backward = {2, 1};
  const auto a = multicast(c600(), 0, forward, 100, 0);
  const auto b = multicast(c600(), 0, backward, 100, 0);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->sender_row, b->sender_row);
  EXPECT_EQ(a->receiver_rows[0], b->receiver_rows[1]);
  EXPECT_EQ(a->receiver_rows[1], b->receiver_rows[0]);
}

TEST(Multicast, ASingleReceiverUsesItsDirection) {
  // Physical 32 -> 31 goes in direction 2; a receiver set of several tiles
  // would use control 3.
  const auto topology = Topology::create({32, 31});
  ASSERT_TRUE(topology.has_value());
  const Tiles receivers = {1};
  const auto route = multicast(*topology, 0, receivers, 10, 0);
  ASSERT_TRUE(route.has_value());
  // Time to mux -12: the send waits 12 cycles, the receive starts at 0.
  EXPECT_EQ(route->sender_row, row_of({0x41800003, 0x40A0000B, 0x79200002, 0x43A00000}));
  // The low 13 bits of receiver word 1 hold the sender's physical id, 32 = 0x20.
  EXPECT_EQ(route->receiver_rows[0][1], 0x64000020u);
}

// The sender may appear in the list when other receivers are present, and it gets a receiver row
// of its own. A list holding only the sender is rejected in the error tests.
TEST(Multicast, TheSenderMayBeOneOfSeveralReceivers) {
  const Tiles with_sender = {0, 1};
  const auto route = multicast(c600(), 0, with_sender, 4, 0);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->receiver_rows.size(), 2u);
  // The sender's own mux is the earliest (-29). Four words after 29 cycles of
  // delay already last 6 cycles: no padding.
  EXPECT_EQ(route->sender_row, row_of({0x41800003, 0x40A0001C, 0x78600003, 0x43A00000}));
}

// The schedule offset adds to the sender's delay and to each receive start. The send moves to 31 +
// 10 = 41. Logical 1, with time to mux -28, starts receiving at 41 - 28 = 13, and logical 2, with
// -31, at 10.
TEST(Multicast, ScheduleOffsetDelaysSendAndReceives) {
  const Tiles receivers = {1, 2};
  const auto route = multicast(c600(), 0, receivers, 100, 10);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->sender_row[1], 0x40A00028u);  // 41 cycles
  EXPECT_EQ(route->receiver_rows[0][1], 0x64034000u);  // receive start 13
  EXPECT_EQ(route->receiver_rows[1][1], 0x64028000u);  // receive start 10
}

// With a lead of 31, offset 4064 puts the send at 4095, the largest start accepted. Offset 4065
// gives 4096 and fails with multicast_start_cycle. The largest uint32 offset also reports that
// error.
TEST(Multicast, StartAndReceiveCyclesStayEncodable) {
  const Tiles near = {1, 2};  // lead 31
  EXPECT_TRUE(multicast(c600(), 0, near, 100, 4064).has_value());
  const auto start = ExchangeError::schedule(reason::multicast_start_cycle);
  EXPECT_EQ(multicast(c600(), 0, near, 100, 4065), std::unexpected(start));
  EXPECT_EQ(multicast(c600(), 0, near, 100, std::numeric_limits<std::uint32_t>::max()), std::unexpected(start));
  // From logical 780 the payload reaches logical 0 after 112 cycles and
  // logical 1 after 111, with no lead: the receive of logical 0 starts at
  // offset + 112.
  const Tiles far = {0, 1};
  // 3983 + 112 = 4095, the last receive start that is accepted. Offset 3984 would put logical 0's
  // receive at 4096 and fails with multicast_receive_cycle, although the send itself, with no
  // lead, starts at only 3984.
  const auto latest = multicast(c600(), 780, far, 100, 3983);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->receiver_rows[0][1], 0x67FFC5A0u);  // start 4095, source 1440
  EXPECT_EQ(multicast(c600(), 780, far, 100, 3984),
            std::unexpected(ExchangeError::schedule(reason::multicast_receive_cycle)));
}

// A C600 receiver list of n tiles 2..n+1, long enough to leave the short-list
// path of the receiver checks.
Tiles tile_range(std::uint16_t first, std::size_t n) {
  // The ids are first, first + 1, ..., first + n - 1. Callers keep them below 1472 unless they are
  // testing the range check.
  Tiles tiles(n);
  for (std::size_t i = 0; i < n; ++i) {
    tiles[i] = static_cast<std::uint16_t>(first + i);
  }
  return tiles;
}

// A long list still schedules as a multicast. The low three bits of the third sender word, where
// the send's control sits, must be 3.
TEST(Multicast, ManyReceivers) {
  const Tiles receivers = tile_range(1, 200);
  const auto route = multicast(c600(), 0, receivers, 8, 0);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->receiver_rows.size(), 200u);
  EXPECT_EQ(route->sender_row[2] & 7, 3u);
}

// ---------------------------------------------------------------------------
// Paired routes

TEST(PairedMulticast, BuildsTheRowsOfOnePair) {
  // Sender physical 0 to the pair 64/66 (logical 2, 3), reach -30: every
  // receiver is shifted by 31 cycles. Only logical 2, the nearer tile, sets
  // the paired source; both run the paired format.
  const Tiles receivers = {2, 3};
  // 64 items is the smallest count accepted, and the single send runs in control 5. Each of the
  // two receivers gets a full row, in list order.
  const auto route = paired_multicast(c600(), 0, receivers, 64);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->sender_row, row_of({0x41800003, 0x40A0001E, 0x7FE00005, 0x43A00000}));
  ASSERT_EQ(route->receiver_rows.size(), 2u);
  EXPECT_EQ(route->receiver_rows[0],
            row_of({0x41800003, 0x64002000, 0x61A40001, 0x60080000, 0x64022640, 0x61A40000, 0x40A00006, 0x43A00000}));
  EXPECT_EQ(route->receiver_rows[1], row_of({0x41800003, 0x61AC0001, 0x60080000, 0x61EC0000, 0x40A00006, 0x43A00000}));
}

// The cases cover one pair, two pairs (control 7) and the largest count in direction 2 (control
// 6). Whole receiver rows are compared in receiver order, so an extra or reordered word fails.
TEST(PairedMulticast, RowsAcrossCountsAndPairs) {
  struct Case {
    std::uint16_t sender;
    Tiles receivers;
    std::uint32_t count;
    ExchangeRow sender_row;
    std::vector<ExchangeRow> receiver_rows;
  };
  const std::vector<Case> cases = {
      {0,
       {2, 3},
       100,
       row_of({0x41800003, 0x40A0001E, 0x7FE00005, 0x74600005, 0x43A00000}),
       {row_of({0x41800003, 0x64002000, 0x61A40001, 0x60080000, 0x640B2640, 0x61A40000, 0x40A00006, 0x43A00000}),
        row_of({0x41800003, 0x61AC0001, 0x60080000, 0x630C0000, 0x40A00006, 0x43A00000})}},
      // Two pairs: control 7. Logical 91 is the second tile of its pair, so
      // its source is the sender's partner (physical 130).
      {4,
       {0, 1, 90, 91},
       200,
       row_of({0x41800003, 0x40A00018, 0x7FE00007, 0x70E08007, 0x43A00000}),
       {row_of({0x41800003, 0x64002080, 0x61940001, 0x60080000, 0x6424A640, 0x61940000, 0x40A00006, 0x43A00000}),
        row_of({0x41800003, 0x619C0001, 0x60080000, 0x40A00045, 0x63FC0000, 0x40A00006, 0x43A00000}),
        row_of({0x41800003, 0x61B40001, 0x60080000, 0x40A00045, 0x63FC0000, 0x40A00006, 0x43A00000}),
        row_of({0x41800003, 0x6400E082, 0x61940001, 0x60080000, 0x6424A640, 0x61940000, 0x40A00006, 0x43A00000})}},
      // The largest count, in direction 2 (control 6): the format end needs
      // a delay before it.
      {100,
       {46, 47},
       4148,
       row_of({0x41800003, 0x40A0003B, 0x7FE00006, 0x766FC006, 0x43A00000}),
       {row_of({0x41800003, 0x64002104, 0x62F40002, 0x60080000, 0x67F4A640, 0x62F40000, 0x40A00006, 0x43A00000}),
        row_of({0x41800003, 0x62FC0002, 0x60080000, 0x40A00FB1, 0x63FC0000, 0x40A00006, 0x43A00000})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sender " << c.sender << " count " << c.count);
    const auto route = paired_multicast(c600(), c.sender, c.receivers, c.count);
    ASSERT_TRUE(route.has_value()) << route.error().message();
    EXPECT_EQ(route->sender_row, c.sender_row);
    EXPECT_EQ(route->receiver_rows, c.receiver_rows);
  }
}

// paired_receiver_row is called directly with an explicit base, so each case can push one event
// past what a row can hold. Receiver, count and base vary from case to case.
TEST(PairedReceiverRow, FailsWhereTheEventsCannotBeEncoded) {
  struct Case {
    std::string name;
    std::uint16_t receiver;
    std::uint32_t count;
    std::int32_t base;
    ExchangeError error;
  };
  // Sender logical 0 (physical 0); logical 2 (physical 64) reaches with -31,
  // its partner with -30, so logical 2 sets the source.
  const std::vector<Case> cases = {
      {"base above the reach", 2, 64, 1000, ExchangeError::schedule(reason::paired_source_timing)},
      // Teardown (P + 53) on the format start (P + 2 * 1 + 51).
      {"teardown on format start", 2, 53, -30, ExchangeError::schedule(reason::paired_receive_coincident_controls)},
      // Format end (U + 2) on the pointer (U + 2).
      {"format end on pointer", 3, 2, -30, ExchangeError::schedule(reason::paired_receive_coincident_controls)},
      {"horizon", 2, 0xFFFFFFFF, -30, ExchangeError::schedule(reason::paired_receive_horizon_overflow)},
      // A base far below every reach pushes the source 2^31 cycles out: the
      // delays to get there cannot fit in one row.
      {"row capacity", 2, 64, std::numeric_limits<std::int32_t>::min(),
       ExchangeError::schedule(reason::paired_receive_row_capacity)},
      // Base -29 puts the source at cycle 0, where no control can be issued.
      {"source at row entry", 2, 64, -29, ExchangeError::schedule(reason::receive_control_issue_interval)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must fail with exactly its own schedule reason, not merely fail.
    EXPECT_EQ(paired_receiver_row(c600(), 0, c.receiver, c.count, c.base), std::unexpected(c.error));
  }
  // The control case: sender 0, receiver 2, count 64 and base -30 build a row. Each failure above
  // comes from the base, count or receiver that its case changes.
  EXPECT_TRUE(paired_receiver_row(c600(), 0, 2, 64, -30).has_value());
}

// ---------------------------------------------------------------------------
// Errors of the route builders, in the order the checks are made.

struct ErrorCase {
  std::string name;
  std::function<std::expected<void, ExchangeError>()> call;
  ExchangeError error;
};

// Converts any expected result into expected<void>, keeping the error if there is one.
template <class T>
std::expected<void, ExchangeError> drop_value(const std::expected<T, ExchangeError>& result) {
  if (!result.has_value()) {
    return std::unexpected(result.error());
  }
  return {};
}

// Every case must fail. On a mismatch the debug form is printed, because it shows both the variant
// and its data.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error) << result.error().debug();
  }
}

// The cases are ordered to show precedence. The count is checked before the endpoints. Identical
// endpoints are checked before their range, so 2000 to 2000 reports duplicate_tile and not tile.
// An out-of-range sender is reported before an out-of-range receiver.
TEST(RouteErrors, PointToPoint) {
  const auto p2p = [](std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) {
    return [=] { return drop_value(point_to_point(Topology::c600(), sender, receiver, count)); };
  };
  expect_errors({
      {"count 0", p2p(0, 1, 0), ExchangeError::count(0)},
      {"count 4149", p2p(0, 1, 4149), ExchangeError::count(4149)},
      {"count before endpoints", p2p(5, 5, 0), ExchangeError::count(0)},
      {"to itself", p2p(5, 5, 10), ExchangeError::duplicate_tile()},
      {"to itself out of range", p2p(2000, 2000, 10), ExchangeError::duplicate_tile()},
      {"sender out of range", p2p(1472, 1, 10), ExchangeError::tile(1472)},
      {"receiver out of range", p2p(0, 1472, 10), ExchangeError::tile(1472)},
      {"sender reported first", p2p(1500, 1600, 10), ExchangeError::tile(1500)},
  });
}

// Precedence here is count, then sender, then receiver list. Every problem with the receiver list,
// including an out-of-range receiver, reports receiver_set rather than tile. The two 100-entry
// lists repeat these checks on long inputs.
TEST(RouteErrors, Multicast) {
  const auto mc = [](std::uint16_t sender, Tiles receivers, std::uint32_t count) {
    return [=] { return drop_value(multicast(Topology::c600(), sender, receivers, count, 0)); };
  };
  // tile_range(1, 100) already holds 50 at index 49, so this repeat sits far from its first
  // occurrence.
  Tiles long_repeat = tile_range(1, 100);
  long_repeat.back() = 50;
  Tiles long_unknown = tile_range(1, 100);
  // The last id, 100, is replaced with 1472, one past the last C600 logical tile.
  long_unknown.back() = 1472;
  expect_errors({
      {"count 0", mc(0, {1}, 0), ExchangeError::count(0)},
      {"count 4149", mc(0, {1}, 4149), ExchangeError::count(4149)},
      {"count before sender", mc(1472, {1}, 4149), ExchangeError::count(4149)},
      {"sender out of range", mc(1472, {1}, 10), ExchangeError::tile(1472)},
      {"sender before receivers", mc(1472, {}, 10), ExchangeError::tile(1472)},
      {"no receivers", mc(0, {}, 10), ExchangeError::receiver_set()},
      {"only the sender", mc(0, {0}, 10), ExchangeError::receiver_set()},
      {"receiver out of range", mc(0, {1, 1472}, 10), ExchangeError::receiver_set()},
      {"repeated receiver", mc(0, {1, 2, 1}, 10), ExchangeError::receiver_set()},
      {"sender twice", mc(0, {0, 0}, 10), ExchangeError::receiver_set()},
      {"long list with a repeat", mc(0, long_repeat, 10), ExchangeError::receiver_set()},
      {"long list out of range", mc(0, long_unknown, 10), ExchangeError::receiver_set()},
  });
}

// Paired multicasts need at least 64 items (63 fails with count) and a list made of whole pairs.
// Checks run on the list's shape, then on the sender and its partner, then on each receiver's
// pair.
TEST(RouteErrors, PairedMulticast) {
  const auto paired = [](std::uint16_t sender, Tiles receivers, std::uint32_t count) {
    return [=] { return drop_value(paired_multicast(Topology::c600(), sender, receivers, count)); };
  };
  // Physical 0, 2, 64 and 66 are two pairs; 128 lacks its partner 130.
  const auto unpaired = *Topology::create({0, 2, 64, 66, 128});
  // unpaired is captured by value, so each returned call keeps its own topology alive after this
  // scope ends.
  const auto on_unpaired = [unpaired](std::uint16_t sender, Tiles receivers) {
    return [=] { return drop_value(paired_multicast(unpaired, sender, receivers, 64)); };
  };
  expect_errors({
      {"63 items", paired(0, {2, 3}, 63), ExchangeError::count(63)},
      {"4149 items", paired(0, {2, 3}, 4149), ExchangeError::count(4149)},
      {"count before receivers", paired(0, {}, 0), ExchangeError::count(0)},
      {"no receivers", paired(0, {}, 64), ExchangeError::receiver_set()},
      {"three receivers", paired(0, {2, 3, 4}, 64), ExchangeError::receiver_set()},
      {"repeated receiver", paired(0, {2, 2}, 64), ExchangeError::receiver_set()},
      {"sender among receivers", paired(0, {0, 1}, 64), ExchangeError::receiver_set()},
      // The shape of the list is checked before the sender.
      {"odd list before sender", paired(1472, {2, 3, 4}, 64), ExchangeError::receiver_set()},
      {"sender out of range", paired(1472, {2, 3}, 64), ExchangeError::tile(1472)},
      {"sender without partner", on_unpaired(4, {0, 1}), ExchangeError::tile(4)},
      // The sender is checked before the receivers' pairs.
      {"sender before pairs", paired(1472, {2, 4}, 64), ExchangeError::tile(1472)},
      {"partner of the sender", paired(0, {1, 2}, 64), ExchangeError::receiver_set()},
      {"receiver out of range", paired(0, {1472, 1473}, 64), ExchangeError::receiver_set()},
      {"receiver without partner", on_unpaired(0, {4, 2}), ExchangeError::receiver_set()},
      {"partner missing", paired(0, {2, 4}, 64), ExchangeError::receiver_set()},
      {"partners of each other missing", paired(0, {3, 4}, 64), ExchangeError::receiver_set()},
  });
}

TEST(RouteErrors, PairedReceiverRowTiles) {
  const auto row = [](std::uint16_t sender, std::uint16_t receiver) {
    return [=] { return drop_value(paired_receiver_row(Topology::c600(), sender, receiver, 64, -30)); };
  };
  // Only tile range errors are tested here; the sender is checked before the receiver.
  expect_errors({
      {"sender out of range", row(1472, 2), ExchangeError::tile(1472)},
      {"receiver out of range", row(0, 1472), ExchangeError::tile(1472)},
      {"sender reported first", row(1500, 1600), ExchangeError::tile(1500)},
  });
}

// ---------------------------------------------------------------------------
// Sender row patches

TEST(PatchSenderAddress, WritesTheOperandOfTheFirstExplicitSend) {
  struct Case {
    std::string name;
    std::uint8_t control;
    std::uint32_t address;
    std::uint32_t operand;
  };
  // The operand is the address divided by 4 for word sends (controls 1 to 3) and by 8 for
  // paired-item sends (controls 5 to 7). For example, 0x4C004 / 4 = 0x13001 and 0x4C008 / 8 =
  // 0x9801. The operand is stored above the three control bits.
  const std::vector<Case> cases = {
      {"words", 1, 0x4C004, 0x13001},
      {"words, largest operand", 3, 0xFFFFC, 0x3FFFF},
      {"paired items", 5, 0x4C008, 0x9801},
      {"paired items, largest operand", 7, 0x1FFFF8, 0x3FFFF},
      {"address 0", 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 words: an Explicit send and an Offset send that must keep operand 0.
    ExchangeRow row = row_of({0x41800003, 0x40A0001E, 0x7FE00000u | c.control, 0x74600000u | c.control, 0x43A00000});
    // Stale operand bits must be replaced.
    row[2] |= 0x1FFFF8;
    ASSERT_TRUE(patch_sender_address(row, c.address).has_value());
    // The Offset send's word must come out with its operand still zero.
    EXPECT_EQ(row, row_of({0x41800003, 0x40A0001E, 0x7FE00000u | (c.operand << 3) | c.control, 0x74600000u | c.control,
                           0x43A00000}));
  }
}

// Only the first Explicit send takes the address. 0x40 / 4 = 0x10, and shifted past the control
// bits that is 0x80, which lands in the first send word only.
TEST(PatchSenderAddress, PatchesOnlyTheFirstExplicitSend) {
  ExchangeRow row = row_of({0x41800003, 0x78000001, 0x78000001, 0x43A00000});
  ASSERT_TRUE(patch_sender_address(row, 0x40).has_value());
  EXPECT_EQ(row, row_of({0x41800003, 0x78000081, 0x78000001, 0x43A00000}));
}

// Every case must fail with address(c.address) and leave the row exactly as it was. The cases are
// misaligned addresses, operands past 18 bits (0x100000 / 4 = 0x40000), and rows with no Explicit
// send.
TEST(PatchSenderAddress, RejectsUnencodableAddressesAndLeavesTheRow) {
  struct Case {
    std::string name;
    ExchangeRow row;
    std::uint32_t address;
  };
  const ExchangeRow words = row_of({0x41800003, 0x79200001, 0x43A00000});
  const ExchangeRow paired = row_of({0x41800003, 0x7FE00005, 0x43A00000});
  const std::vector<Case> cases = {
      {"paired, not a multiple of 8", paired, 0x4C004},
      {"words, not a multiple of 4", words, 0x4C006},
      {"words, operand beyond 18 bits", words, 0x100000},
      {"paired, operand beyond 18 bits", paired, 0x200000},
      {"largest address", words, 0xFFFFFFFC},
      {"no Explicit send", row_of({0x41800003, 0x74600003, 0x43A00000}), 0x40},
      {"receiver row", row_of({0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000}), 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    EXPECT_EQ(patch_sender_address(row, c.address), std::unexpected(ExchangeError::address(c.address)));
    EXPECT_EQ(row, c.row);
  }
}

// Each send in the row takes the new control in its low three bits and keeps its operand bits. For
// example, 0x7FE98019 with control 5 gives 0x7FE9801D.
TEST(SetSenderControl, ReplacesTheControlOfEverySend) {
  struct Case {
    std::string name;
    ExchangeRow row;
    std::uint8_t control;
    ExchangeRow expected;
  };
  const std::vector<Case> cases = {
      {"explicit and offset send", row_of({0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000}), 7,
       row_of({0x41800003, 0x40A0001E, 0x7FE00007, 0x74600007, 0x43A00000})},
      {"keeps the operand", row_of({0x41800003, 0x7FE98019, 0x43A00000}), 5,
       row_of({0x41800003, 0x7FE9801D, 0x43A00000})},
      // Setting the control a row already has is not a failure.
      {"same control", row_of({0x41800003, 0x79200001, 0x43A00000}), 1, row_of({0x41800003, 0x79200001, 0x43A00000})},
      // A SENDPICP with a control is a send; one with control 0 or 4 (bits
      // 0..1 clear) only sets receive controls and is left alone.
      {"SENDPICP", row_of({0x41800003, 0xF0200001, 0xF0200004, 0x78000002, 0x43A00000}), 6,
       row_of({0x41800003, 0xF0200006, 0xF0200004, 0x78000006, 0x43A00000})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    ASSERT_TRUE(set_sender_control(row, c.control).has_value());
    EXPECT_EQ(row, c.expected);
  }
}

// Controls 0 and 8 fail with send_control. Rows with no send (a receiver row, an all-zero row, or
// one holding only a control-0 SENDPICP) fail with sender_payload. The row is unchanged in every
// case.
TEST(SetSenderControl, RejectsBadControlsAndRowsWithoutSends) {
  struct Case {
    std::string name;
    ExchangeRow row;
    std::uint8_t control;
    ExchangeError error;
  };
  const ExchangeRow sender = row_of({0x41800003, 0x7FE00003, 0x74600003, 0x43A00000});
  const std::vector<Case> cases = {
      {"control 0", sender, 0, ExchangeError::schedule(reason::send_control)},
      {"control 8", sender, 8, ExchangeError::schedule(reason::send_control)},
      {"receiver row", row_of({0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000}), 3,
       ExchangeError::schedule(reason::sender_payload)},
      {"empty row", ExchangeRow{}, 3, ExchangeError::schedule(reason::sender_payload)},
      {"only a control-0 SENDPICP", row_of({0x41800003, 0xF0000000, 0x12345678, 0x43A00000}), 3,
       ExchangeError::schedule(reason::sender_payload)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeRow row = c.row;
    EXPECT_EQ(set_sender_control(row, c.control), std::unexpected(c.error));
    EXPECT_EQ(row, c.row);
  }
}

// ---------------------------------------------------------------------------
// Generated multicasts, read back through the word classifier.

struct RowReading {
  std::uint32_t payload_words = 0;   // words sent by Explicit and Offset sends
  std::uint32_t first_send_cycle = 0;
  std::uint8_t send_control = 0;
  std::uint32_t source_cycle = 0;    // cycle at which the XPIC source takes effect
  std::uint32_t source_value = 0;
  // Index of the Return word; every word after it must be zero.
  std::size_t return_index = 0;
};

// Walks the row from word 1 and skips word 0, the fixed leading word, classifying each instruction
// and stepping by its size. cycle accumulates each word's cycles. A payload send's start is
// therefore the running total before it, and the source cycle is the total after the first XPIC
// control word.
RowReading read_row(const ExchangeRow& row) {
  RowReading reading;
  std::uint32_t cycle = 0;
  bool sent = false;
  bool sourced = false;
  for (std::size_t i = 1; i < row.size();) {
    // classify_word receives the rest of the row, so it can read instructions that span several
    // words.
    const auto word = classify_word(std::span<const std::uint32_t>(row).subspan(i));
    EXPECT_TRUE(word.has_value());
    if (word->word_class == WordClass::Return) {
      reading.return_index = i;
      break;
    }
    if (word->is_payload_send()) {
      if (!sent) {
        reading.first_send_cycle = cycle;
        reading.send_control = word->send_control;
      }
      sent = true;
      reading.payload_words += word->count;
    }
    cycle += word->cycles;
    // The source cycle is read after the control's own cycles are added, at the point where the
    // control takes effect.
    if (word->word_class == WordClass::XpicControl && !sourced) {
      sourced = true;
      reading.source_cycle = cycle;
      reading.source_value = word->value;
    }
    i += word->size;
  }
  return reading;
}

// Random C600 routes: 500 rounds, each with 1 to 8 distinct receivers other than the sender and
// counts across the full range. Every tenth round uses 64, 65 or 66 words, around the count where
// a second send appears.
TEST(Multicast, GeneratedRoutesReadBackConsistently) {
  // A fixed seed makes every round reproducible.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> tile(0, 1471);
  std::uniform_int_distribution<std::uint32_t> count(1, max_exchange_words);
  std::uniform_int_distribution<std::uint32_t> offset(0, 300);
  std::uniform_int_distribution<std::size_t> receiver_count(1, 8);
  const Topology& topology = c600();
  for (int round = 0; round < 500; ++round) {
    const auto sender = static_cast<std::uint16_t>(tile(random));
    Tiles receivers;
    const std::size_t n = receiver_count(random);
    while (receivers.size() < n) {
      const auto r = static_cast<std::uint16_t>(tile(random));
      if (r != sender && std::ranges::find(receivers, r) == receivers.end()) {
        receivers.push_back(r);
      }
    }
    const std::uint32_t words = round % 10 == 0 ? 64 + static_cast<std::uint32_t>(round % 3) : count(random);
    const std::uint32_t schedule_offset = offset(random);
    SCOPED_TRACE(testing::Message() << "round " << round << " sender " << sender << " count " << words);
    const auto route = multicast(topology, sender, receivers, words, schedule_offset);
    ASSERT_TRUE(route.has_value()) << route.error().message();

    const std::uint16_t s = topology.physical(sender);
    // 1000 is above any C600 time to mux (the farthest pair is 112), so the minimum always comes
    // from a real receiver.
    std::int32_t earliest = 1000;
    for (const std::uint16_t r : receivers) {
      earliest = std::min(earliest, time_to_mux(s, topology.physical(r)));
    }
    // The send waits for the earliest receiver, then adds the offset. Times -28 and -31 with
    // offset 10 give 41; a minimum of 0 or more adds no delay.
    const std::uint32_t send_cycle = static_cast<std::uint32_t>(std::max(0, -earliest)) + schedule_offset;
    const RowReading sent = read_row(route->sender_row);
    EXPECT_EQ(route->sender_row[0], 0x41800003u);
    EXPECT_EQ(sent.payload_words, words);
    EXPECT_EQ(sent.first_send_cycle, send_cycle);
    // A single receiver sets the send control to its direction; several receivers set control 3.
    EXPECT_EQ(sent.send_control, n == 1 ? direction(s, topology.physical(receivers[0])) : 3);
    // Everything after the Return word must be zero padding.
    EXPECT_TRUE(std::all_of(route->sender_row.begin() + static_cast<std::ptrdiff_t>(sent.return_index) + 1,
                            route->sender_row.end(), [](std::uint32_t w) { return w == 0; }));

    ASSERT_EQ(route->receiver_rows.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t r = topology.physical(receivers[i]);
      const RowReading received = read_row(route->receiver_rows[i]);
      // The source is selected one cycle after the payload reaches the mux.
      EXPECT_EQ(received.source_cycle, static_cast<std::uint32_t>(time_to_mux(s, r)) + send_cycle + 1);
      // The first XPIC control carries the sender's physical id.
      EXPECT_EQ(received.source_value, s);
    }
  }
}

// ---------------------------------------------------------------------------
// Log events

class RouteLog : public testing::Test {
 protected:
  // Each test gets a fresh fixture, so this vector holds only the events logged through the
  // receiver during that test.
  std::vector<log::Event> events;
  log::ScopedReceiver receiver{[this](const log::Event& event) { events.push_back(event); }};

  // Flattens an event's fields into name/value pairs, so a test can compare them in order as plain
  // strings.
  static std::vector<std::pair<std::string, std::string>> fields(const log::Event& event) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const log::Field& field : event.fields) {
      out.emplace_back(std::string(field.name), field.value);
    }
    return out;
  }
};

TEST_F(RouteLog, PointToPointReportsItsEndpoints) {
  ASSERT_TRUE(point_to_point(c600(), 3, 17, 42).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "assembled point-to-point exchange");
  // Field names, their order and decimal formatting are all pinned.
  EXPECT_EQ(fields(events[0]), (std::vector<std::pair<std::string, std::string>>{
                                   {"sender_logical", "3"}, {"receiver_logical", "17"}, {"count", "42"}}));
}

TEST_F(RouteLog, MulticastReportsItsReceiverList) {
  const Tiles receivers = {1, 2};
  ASSERT_TRUE(multicast(c600(), 0, receivers, 100, 7).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "assembled multicast exchange");
  // The receiver list is logged as one bracketed, comma-separated string, followed by the schedule
  // offset.
  EXPECT_EQ(fields(events[0]),
            (std::vector<std::pair<std::string, std::string>>{
                {"sender_logical", "0"}, {"receiver_logical", "[1, 2]"}, {"count", "100"}, {"schedule_offset", "7"}}));
}

// A failing builder emits no event.
TEST_F(RouteLog, FailedRoutesReportNothing) {
  const Tiles receivers = {1, 1};
  EXPECT_FALSE(multicast(c600(), 0, receivers, 100, 0).has_value());
  EXPECT_FALSE(point_to_point(c600(), 0, 0, 100).has_value());
  EXPECT_TRUE(events.empty());
}

// A paired multicast emits exactly one event, and that event carries the plain multicast message.
TEST_F(RouteLog, PairedRoutesReportTheirMulticast) {
  const Tiles receivers = {2, 3};
  ASSERT_TRUE(paired_multicast(c600(), 0, receivers, 64).has_value());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "assembled multicast exchange");
}

}  // namespace
}  // namespace ipu_exchange
