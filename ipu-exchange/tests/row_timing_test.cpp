/*
 * Tests the timing of exchange rows. sender_row_timing gives a sender row's payload interval and
 * end, receive_row_timing gives a receiver row's events and landmarks, and
 * scheduled_receive_window and its shape form place a receiver row at an offset for a tile's
 * receive state. Fixed cases use the fixture rows, with cycles traced by hand. Generated cases
 * compare each function with a slower oracle kept here: a word-by-word walk through classify_word
 * for rows, and direct_window, which builds a window step by step, for ReceiveWindowShape. Errors
 * are matched by their Schedule reason string, and many cases sit at the top of the 32-bit cycle
 * range, where overflow is reported.
 */
#include "ipu_exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "row_fixtures.hpp"

namespace ipu_exchange {
namespace {

using K = ReceiveKind;
using test_support::multicast_receiver;
using test_support::multicast_sender;
using test_support::paired_receiver;
using test_support::point_receiver;
using test_support::point_sender;

// Copies the fixed-capacity event list into a vector, so that lists can be compared with EXPECT_EQ
// and printed on failure.
std::vector<ReceiveEvent> events_of(const RowReceiveEvents& events) { return {events.begin(), events.end()}; }

// Checks that a result failed with a Schedule error carrying the given reason. The ASSERT leaves
// only this helper, so the calling test goes on to its next case.
template <class T>
void expect_reason(const std::expected<T, ExchangeError>& result, std::string_view reason) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ExchangeError::Kind::Schedule);
  EXPECT_EQ(result.error().reason(), reason);
}

TEST(SenderRowTiming, PayloadIntervalsOfRouteRows) {
  struct Case {
    std::string_view name;
    ExchangeRow row;
    std::uint32_t offset;
    SenderRowTiming timing;
  };
  // At offset 1000 the point-to-point payload [140, 150) moves to [1140, 1150), and the row ends
  // with its payload. In the trailing-delay case the one-word payload is [7, 8), and the padding
  // carries the row's end to 13, six cycles after offset 7.
  const Case cases[] = {
      {"point to point at 1000", point_sender, 1000, {1140, 1150, 1150}},
      {"multicast, Explicit 64 then Offset 36", multicast_sender, 0, {31, 131, 131}},
      // A one-word send padded so that the row lasts six cycles.
      {"trailing delay", {0x41800003, 0x78000001, 0x40A00004, 0x43A00000}, 7, {7, 8, 13}},
      // The Return word after a SENDPICP is its second word, not the row's end.
      {"sendpicp consumes a return word", {0x41800003, 0xF0000000, 0x43A00000, 0x79200001, 0x43A00000}, 0, {1, 11, 11}},
      // Control-only sends take time but are not payload.
      {"pic send before payload", {0x41800003, 0x70300000, 0x78000001, 0x43A00000}, 0, {2, 3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SenderRowTiming compares as a whole, in the order payload start, payload end and row end.
    EXPECT_EQ(sender_row_timing(c.row, c.offset), c.timing);
  }
}

TEST(SenderRowTiming, RejectsMalformedRows) {
  struct Case {
    ExchangeRow row;
    std::uint32_t offset;
    std::string_view reason;
  };
  // Each case breaks one rule. A wrong entry word fails first. Rows of only Delays have no payload
  // send. A row filled to its last word with no Return fails the return check. At offset
  // 0xFFFFFFA0 the point row's end of 150 passes 0xFFFFFFFF.
  const Case cases[] = {
      {{0x41800004, 0x79200001, 0x43A00000}, 0, reason::sender_row_entry},
      {{0x41800003, 0x43A00000}, 0, reason::sender_payload},
      {{0x41800003, 0x40A00000, 0x40A00000, 0x43A00000}, 0, reason::sender_payload},
      {{0x41800003, 0x79200001, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000},
       0,
       reason::sender_row_return},
      // A SENDPICP in the last word would consume a word past the row.
      {{0x41800003, 0x79200001, 0, 0, 0, 0, 0, 0, 0xF0000000}, 0, reason::sender_row_return},
      {point_sender, 0xFFFFFFA0, reason::sender_event_horizon_overflow},
      // The return check comes before the walk that would overflow.
      {{0x41800003, 0x40A7FFFF, 0, 0, 0, 0, 0, 0, 0}, 0xFFFFFFF0, reason::sender_row_return},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    expect_reason(sender_row_timing(c.row, c.offset), c.reason);
  }
}

TEST(ReceiveRowTiming, PointToPointReceiverRow) {
  // At base 0 the events are the fixture's Source 113, Teardown 123 and Pointer 165, in row order.
  // An ordinary receive has no format landmarks and is not paired.
  const auto timing = receive_row_timing(point_receiver, 0);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  EXPECT_EQ(events_of(timing->events), (std::vector<ReceiveEvent>{
                                           {113, 0x641C0000, K::Source},
                                           {123, 0x64024640, K::Teardown},
                                           {165, 0x61480000, K::Pointer},
                                       }));
  EXPECT_EQ(timing->source, 113u);
  EXPECT_EQ(timing->teardown, 123u);
  EXPECT_EQ(timing->pointer, 165u);
  EXPECT_EQ(timing->address, 0u);
  EXPECT_EQ(timing->format_start, std::nullopt);
  EXPECT_EQ(timing->format_end, std::nullopt);
  EXPECT_EQ(timing->end, 180u);
  EXPECT_FALSE(timing->paired);
}

TEST(ReceiveRowTiming, CountsFromTheBaseAndReadsThePointerAddress) {
  // The base is added to every cycle: the Source at 4 becomes 504 and the row's end at 161 becomes
  // 661. The events stay in row order, with the Pointer before the Teardown.
  const auto timing = receive_row_timing(multicast_receiver, 500);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  EXPECT_EQ(events_of(timing->events), (std::vector<ReceiveEvent>{
                                           {504, 0x6400C000, K::Source},
                                           {556, 0x61994000, K::Pointer},
                                           {604, 0x640BC640, K::Teardown},
                                       }));
  EXPECT_EQ(timing->address, 0x50000u);  // pointer value 0x14000 in words
  EXPECT_EQ(timing->end, 661u);
}

TEST(ReceiveRowTiming, PairedFormatTurnsThePointerIntoAPairedPointer) {
  // Once format value 1 is set at 70, the word at 72 is reported as PairedPointer instead of
  // Pointer, and the source and teardown take their paired kinds. The pointer landmark still holds
  // cycle 72.
  const auto timing = receive_row_timing(paired_receiver, 0);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  EXPECT_EQ(events_of(timing->events), (std::vector<ReceiveEvent>{
                                           {10, 0x64026005, K::PairedSource},
                                           {70, 0x61DC0001, K::Format},
                                           {72, 0x60080000, K::PairedPointer},
                                           {74, 0x64006640, K::PairedTeardown},
                                           {134, 0x61DC0000, K::Format},
                                       }));
  EXPECT_TRUE(timing->paired);
  EXPECT_EQ(timing->source, 10u);
  EXPECT_EQ(timing->teardown, 74u);
  EXPECT_EQ(timing->format_start, 70u);
  EXPECT_EQ(timing->format_end, 134u);
  EXPECT_EQ(timing->pointer, 72u);
  EXPECT_EQ(timing->end, 141u);
}

TEST(ReceiveRowTiming, SendpicpSetsBothControlsOneCycleAfterIssue) {
  // Delay 99, then a SENDPICP selecting source 7 and pointer 0x100, then a
  // teardown 10 cycles after the SENDPICP ends.
  const ExchangeRow row = {0x41800003, 0x40A00062, 0xF0000000, 0x001C0100, 0x64024640, 0x43A00000};
  // The Delay ends at 99, and both of the SENDPICP's controls land at 100 as a Source and a
  // Pointer on the same cycle. Each carries its own control word, not a row word. The Teardown at
  // 110 is also where the row ends. The address 0x400 is the pointer value 0x100 in words, times
  // four.
  const auto timing = receive_row_timing(row, 0);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  EXPECT_EQ(events_of(timing->events), (std::vector<ReceiveEvent>{
                                           {100, 0x64000007, K::Source},
                                           {100, 0x60000100, K::Pointer},
                                           {110, 0x64024640, K::Teardown},
                                       }));
  EXPECT_EQ(timing->address, 0x400u);
  EXPECT_EQ(timing->end, 110u);
}

TEST(ReceiveRowTiming, RejectsMalformedRows) {
  struct Case {
    ExchangeRow row;
    std::uint32_t base;
    std::string_view reason;
  };
  // Each row breaks one rule, judged against the fixture words. The rules are: an entry word that
  // is not the sync, no Return, and an end past the top (0xFFFFFF90 plus 180). Then come a second
  // Source, Teardown or Pointer, a second format start or end, and a format value the paired
  // receive refuses. Last are a paired receive with a start and no end, one with no format at all,
  // and an ordinary Source without a Teardown or a Teardown without a Source.
  const Case cases[] = {
      {{0x43A00000}, 0, reason::receive_row_entry},
      {{0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0, 0, 0, 0}, 0, reason::receive_row_return},
      {point_receiver, 0xFFFFFF90, reason::receive_event_horizon_overflow},
      {{0x41800003, 0x641C0000, 0x641C0001, 0x64024640, 0x61480000, 0x43A00000}, 0, reason::multiple_receive_sources},
      {{0x41800003, 0x641C0000, 0x64024640, 0x64024640, 0x61480000, 0x43A00000}, 0, reason::multiple_receive_teardowns},
      {{0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x61480000, 0x43A00000}, 0, reason::multiple_receive_pointers},
      {{0x41800003, 0x64026005, 0x61DC0001, 0x61DC0002, 0x60080000, 0x61DC0000, 0x43A00000},
       0,
       reason::multiple_paired_format_starts},
      {{0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x61DC0000, 0x61DC0000, 0x43A00000},
       0,
       reason::multiple_paired_format_ends},
      {{0x41800003, 0x64026005, 0x61DC0003, 0x60080000, 0x43A00000}, 0, reason::paired_receive_format_value},
      {{0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x64006640, 0x43A00000},
       0,
       reason::incomplete_paired_receive_format},
      {{0x41800003, 0x64026005, 0x60080000, 0x64006640, 0x43A00000}, 0, reason::incomplete_paired_receive_format},
      {{0x41800003, 0x641C0000, 0x61480000, 0x43A00000}, 0, reason::incomplete_ordinary_receive_mux},
      {{0x41800003, 0x64024640, 0x61480000, 0x43A00000}, 0, reason::incomplete_ordinary_receive_mux},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    expect_reason(receive_row_timing(c.row, c.base), c.reason);
  }
}

class ScheduledWindowTest : public testing::Test {
 protected:
  // On failure these helpers report through EXPECT and then return a default-built value, so the
  // test still runs its later checks, and those checks show what went wrong.
  static ReceiveRowTiming timing(const ExchangeRow& row) {
    auto timing = receive_row_timing(row, 0);
    EXPECT_TRUE(timing.has_value());
    return timing.value_or(ReceiveRowTiming{});
  }
  static ScheduledReceiverWindow window(const ExchangeRow& row, std::uint32_t offset, std::uint32_t items,
                                        const std::optional<ReceiveState>& state = std::nullopt) {
    auto window = scheduled_receive_window(timing(row), offset, items, state);
    EXPECT_TRUE(window.has_value()) << window.error().message();
    return window.value_or(ScheduledReceiverWindow{});
  }
};

TEST_F(ScheduledWindowTest, PointToPointAtOffset1000OnAFreshTile) {
  // Every row cycle moves by the offset. Source 113 gives stream_start 1113, and 10 items end the
  // stream at 1123. The Pointer at 165 starts the payload at 1165 and ends it at 1175. The end is
  // the largest of the stream end, the payload end and the moved row end 1180.
  const ScheduledReceiverWindow w = window(point_receiver, 1000, 10);
  EXPECT_EQ(w.stream_start, 1113u);
  EXPECT_EQ(w.stream_end, 1123u);
  EXPECT_EQ(w.payload_start, 1165u);
  EXPECT_EQ(w.payload_end, 1175u);
  EXPECT_EQ(w.end, 1180u);
  EXPECT_EQ(w.address, 0u);
  EXPECT_FALSE(w.continues_format);
  EXPECT_EQ(events_of(w.events), (std::vector<ReceiveEvent>{
                                     {1113, 0x641C0000, K::Source},
                                     {1123, 0x64024640, K::Teardown},
                                     {1165, 0x61480000, K::Pointer},
                                 }));
}

TEST_F(ScheduledWindowTest, TeardownFollowsTheStreamEndAndEndCoversIt) {
  // Without any receive state the teardown still moves to stream_end.
  const ScheduledReceiverWindow w = window(point_receiver, 0, 100);
  // With 100 items the stream ends at 113 + 100 = 213, and the Teardown moves there, after the
  // Pointer at 165. The payload ends at 165 + 100 = 265.
  EXPECT_EQ(events_of(w.events), (std::vector<ReceiveEvent>{
                                     {113, 0x641C0000, K::Source},
                                     {165, 0x61480000, K::Pointer},
                                     {213, 0x64024640, K::Teardown},
                                 }));
  EXPECT_EQ(w.end, 265u);  // payload_end beyond the row's end
}

TEST_F(ScheduledWindowTest, PointerMeetingTeardownIsAcceptedSourceMeetingTeardownIsNot) {
  // 52 items end the stream exactly when the pointer is set.
  const ScheduledReceiverWindow w = window(point_receiver, 0, 52);
  // The stream end 113 + 52 = 165 puts the Teardown on the Pointer's cycle. The Teardown stays
  // first because it comes first in the row, and that pair is allowed. With zero items the
  // Teardown lands on 113 beside the Source, and that pair is refused.
  EXPECT_EQ(events_of(w.events), (std::vector<ReceiveEvent>{
                                     {113, 0x641C0000, K::Source},
                                     {165, 0x64024640, K::Teardown},
                                     {165, 0x61480000, K::Pointer},
                                 }));
  // No items: the teardown lands on the source.
  expect_reason(scheduled_receive_window(timing(point_receiver), 0, 0, std::nullopt),
                reason::incompatible_simultaneous_receive_controls);
}

TEST_F(ScheduledWindowTest, SameStreamDropsThePointer) {
  struct Case {
    std::string_view name;
    ReceiveState state;
    bool pointer_kept;
  };
  // The state's fields here are, in order, a format value, a pending format end, an end address,
  // two cycles that direct_window does not read, and whether the previous receive was paired. The
  // Pointer is left out only when neither receive is paired and the end address equals the row's
  // address, 0. An empty end address does not equal 0.
  const Case cases[] = {
      {"continues at the address", {std::nullopt, std::nullopt, 0u, 900, 950, false}, false},
      {"another address", {std::nullopt, std::nullopt, 0x40u, 900, 950, false}, true},
      {"previous without address", {std::nullopt, std::nullopt, std::nullopt, 900, 950, false}, true},
      {"previous was paired", {std::nullopt, std::nullopt, 0u, 900, 950, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduledReceiverWindow w = window(point_receiver, 1000, 10, c.state);
    // Source and Teardown always stay, so the count is 3 with the Pointer and 2 without it.
    EXPECT_EQ(w.events.size(), c.pointer_kept ? 3u : 2u);
    EXPECT_EQ(w.payload_start, 1165u);  // the payload timing does not depend on it
  }
}

TEST_F(ScheduledWindowTest, PairedFormatContinuesTheTilesPendingFormat) {
  struct Case {
    std::string_view name;
    ReceiveState state;
    bool continues;
  };
  // At offset 1000 the row's format starts at 1070.
  const Case cases[] = {
      {"pending end at the start, same value", {1u, 1070u, std::nullopt, 1010, 1072, true}, true},
      {"other format value", {2u, 1070u, std::nullopt, 1010, 1072, true}, false},
      {"pending end elsewhere", {1u, 1069u, std::nullopt, 1010, 1072, true}, false},
      {"no pending end", {1u, std::nullopt, std::nullopt, 1010, 1072, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduledReceiverWindow w = window(paired_receiver, 1000, 64, c.state);
    EXPECT_EQ(w.continues_format, c.continues);
    const bool has_start =
        std::ranges::any_of(w.events, [](const ReceiveEvent& e) { return e.kind == K::Format && e.cycle == 1070; });
    EXPECT_EQ(has_start, !c.continues);
    EXPECT_EQ(w.stream_start, 1010u);  // the paired source anchors the stream
    EXPECT_EQ(w.stream_end, 1074u);
    EXPECT_EQ(w.payload_start, 1072u);
    EXPECT_EQ(w.end, 1141u);
  }
}

TEST_F(ScheduledWindowTest, RejectsUntimeableWindows) {
  // Landmarks are cleared from a good timing to reach the missing-source and missing-pointer
  // errors. The cases follow the order of the checks. With offset 0xFFFFFF50 the row end 180
  // passes the top. Items 0xFFFFFFFF pass it from stream_start 113. With items 0xFFFFFFFF - 150
  // the stream fits (113 + items is the top minus 37), but the payload from 165 ends 15 past the
  // top.
  ReceiveRowTiming no_anchor = timing(point_receiver);
  no_anchor.source.reset();
  ReceiveRowTiming no_pointer = timing(point_receiver);
  no_pointer.pointer.reset();
  struct Case {
    ReceiveRowTiming timing;
    std::uint32_t offset;
    std::uint32_t items;
    std::string_view reason;
  };
  const Case cases[] = {
      {timing(point_receiver), 0xFFFFFF50, 10, reason::receive_offset_overflow},
      {no_anchor, 0, 10, reason::receive_source_timing},
      {timing(point_receiver), 0, 0xFFFFFFFF, reason::receive_source_timing_overflow},
      {no_pointer, 0, 10, reason::receive_pointer_event},
      {timing(point_receiver), 0, 0xFFFFFFFF - 150, reason::receive_payload_timing_overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    expect_reason(scheduled_receive_window(c.timing, c.offset, c.items, std::nullopt), c.reason);
  }
}

// The row (end 180) placed as late as the cycle range allows: every cycle
// moves by the offset and the window ends on the last cycle; one cycle later
// the row's end no longer fits.
TEST_F(ScheduledWindowTest, LatestOffsetThatFitsTheCycleRange) {
  // This offset plus the row's end 180 is exactly 0xFFFFFFFF. That value is accepted, because only
  // sums above the top are refused.
  constexpr std::uint32_t offset = 0xFFFFFFFF - 180;
  const ScheduledReceiverWindow w = window(point_receiver, offset, 10);
  EXPECT_EQ(w.stream_start, offset + 113);
  EXPECT_EQ(w.payload_start, offset + 165);
  EXPECT_EQ(w.end, 0xFFFFFFFFu);
  EXPECT_EQ(events_of(w.events), (std::vector<ReceiveEvent>{
                                     {offset + 113, 0x641C0000, K::Source},
                                     {offset + 123, 0x64024640, K::Teardown},
                                     {offset + 165, 0x61480000, K::Pointer},
                                 }));
  expect_reason(scheduled_receive_window(timing(point_receiver), offset + 1, 10, std::nullopt),
                reason::receive_offset_overflow);
  // With enough items the payload's end is the bound instead: it reaches the
  // last cycle at offset 0 and passes it one offset later.
  constexpr std::uint32_t items = 0xFFFFFFFF - 165;
  // 165 + (0xFFFFFFFF - 165) reaches exactly the top. At offset 1 the payload starts at 166 and
  // ends one cycle past the top.
  EXPECT_EQ(window(point_receiver, 0, items).payload_end, 0xFFFFFFFFu);
  expect_reason(scheduled_receive_window(timing(point_receiver), 1, items, std::nullopt),
                reason::receive_payload_timing_overflow);
}

// The word whose low 18 bits set the pointer, found by walking the row as a
// tile runs it: a Pic control that sets a pointer (not a format), or the
// second word of a SENDPICP whose Pic value is a pointer.
TEST(PointerFieldWord, FindsTheWordThatSetsThePointer) {
  // Both pairs set teardown_value on the Xpic side. Only their Pic values differ, one setting a
  // pointer and the other a format, and the walk must tell these apart.
  const auto pointer_pair = send_pic_pair_words(1, teardown_value, 0x123);
  const auto format_pair = send_pic_pair_words(1, teardown_value, 0x40001);
  struct Case {
    std::string_view name;
    ExchangeRow row;
    std::optional<std::size_t> word;
  };
  // The index counts from the row's first word, so in the SENDPICP case the pair's second word,
  // index 2, is the answer. A pair cut off at the last word, or a pointer that comes only after
  // the Return, gives no word.
  const Case cases[] = {
      {"pic control", point_receiver, 3},
      {"after a format start", paired_receiver, 3},
      {"sendpicp", {phase_entry_sync_word, pointer_pair[0], pointer_pair[1], return_word}, 2},
      {"sendpicp setting a format, then a pic control",
       {phase_entry_sync_word, format_pair[0], format_pair[1], pic_control_word(1, 7), return_word},
       3},
      {"none", {phase_entry_sync_word, xpic_control_word(1, 0), return_word}, std::nullopt},
      {"only past the return", {phase_entry_sync_word, return_word, pic_control_word(1, 7)}, std::nullopt},
      {"sendpicp cut off", {phase_entry_sync_word, 0, 0, 0, 0, 0, 0, 0, pointer_pair[0]}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pointer_field_word(c.row), c.word);
  }
}

// The walk over a receiver row as classify_word reads every word: its
// events (control kinds as the words give them), its end and the walk's own
// errors. The oracle for receive_row_timing's faster reading of the common
// words (Delays and controls).
struct RowWalk {
  // Controls in row order, each at the cycle where its word finishes, counted from the base and
  // cut to 32 bits.
  std::vector<ReceiveEvent> events;
  // The cursor when the Return is reached. It stays 0 when the walk runs off the row without a
  // Return.
  std::uint32_t end = 0;
  std::string_view error;  // empty when the walk succeeds
};

// Starts at word 1, past the entry word, and adds each word's cycles before recording a control.
// The cursor is 64-bit, so a row running past 0xFFFFFFFF is caught after the walk instead of
// wrapping.
RowWalk walk_receiver_row(const ExchangeRow& row, std::uint32_t base) {
  RowWalk walk;
  std::uint64_t cursor = base;
  for (std::size_t index = 1;; ++index) {
    if (index >= row.size()) {
      walk.error = reason::receive_row_return;
      return walk;
    }
    const auto word = classify_word(std::span<const std::uint32_t>(row).subspan(index));
    if (word->word_class == WordClass::Return) {
      break;
    }
    cursor += word->cycles;
    // Each kind comes straight from the control's value. Paired kinds, which depend on other words
    // of the row, are not produced here.
    if (word->word_class == WordClass::XpicControl) {
      walk.events.push_back({static_cast<std::uint32_t>(cursor), row[index], xpic_receive_kind(word->value)});
    } else if (word->word_class == WordClass::PicControl) {
      walk.events.push_back({static_cast<std::uint32_t>(cursor), row[index], pic_receive_kind(word->value)});
    }
  }
  // Only the end needs checking: the cursor never decreases, so no event can pass the top unless
  // the end does.
  if (cursor > 0xFFFFFFFF) {
    walk.error = reason::receive_event_horizon_overflow;
  }
  walk.end = static_cast<std::uint32_t>(cursor);
  return walk;
}

// Generated rows of Delays, controls (waits and values up to their largest,
// teardowns and format starts among them), payload sends and a Return (or
// none), from bases near the top of the cycle range too: half of them
// ordinary receives in some order, so that many are timed successfully.
TEST(ReceiveRowTiming, GeneratedRowsMatchAWalkThroughTheClassifier) {
  // A fixed seed gives the same rows on every run, so a failing round can be replayed by its
  // number.
  std::mt19937 rng(29);
  const auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  // One time in four gives the longest wait; otherwise it gives a value from 1 to the longest.
  const auto wait = [&](std::uint32_t longest) { return pick(4) == 0 ? longest : 1 + pick(longest); };
  const auto any_word = [&]() -> std::uint32_t {
    switch (pick(5)) {
      case 0:
        return delay_word(pick(3) == 0 ? max_delay_cycles : 1 + pick(60));
      case 1:
        return xpic_control_word(wait(max_xpic_wait), pick(2) == 0 ? teardown_value : pick(0x4000));
      case 2:
        return pic_control_word(wait(max_pic_wait), pick(0x80000));
      case 3:
        return explicit_send_word(1 + pick(64), 0, 1);
      default:
        return return_word;
    }
  };
  const std::uint32_t bases[] = {0, 500, 0xFFFFF000, 0xFFFFFFC0};
  int timed = 0;
  for (int round = 0; round < 3000; ++round) {
    ExchangeRow row{};
    row[0] = phase_entry_sync_word;
    // Even rounds hold one Source, one Teardown, one Pointer and a Delay in shuffled order, closed
    // by a Return, so many of them time successfully. Odd rounds fill all eight words after the
    // entry with random words.
    if (round % 2 == 0) {
      std::vector<std::uint32_t> words = {
          xpic_control_word(wait(max_xpic_wait), 0), xpic_control_word(wait(max_xpic_wait), teardown_value),
          pic_control_word(wait(max_pic_wait), pick(0x40000)), delay_word(1 + pick(60))};
      std::shuffle(words.begin(), words.end(), rng);
      words.push_back(return_word);
      std::copy(words.begin(), words.end(), row.begin() + 1);
    } else {
      std::generate(row.begin() + 1, row.end(), any_word);
    }
    const std::uint32_t base = bases[pick(4)];
    SCOPED_TRACE(testing::Message() << "round " << round);
    const RowWalk walk = walk_receiver_row(row, base);
    const auto timing = receive_row_timing(row, base);
    // Only the two errors the walk can itself detect are compared. Rules about duplicate, missing
    // or conflicting controls belong to receive_row_timing alone, and for those the walk must have
    // succeeded.
    if (!timing) {
      const std::string_view error = timing.error().reason();
      if (error == reason::receive_row_return || error == reason::receive_event_horizon_overflow) {
        EXPECT_EQ(error, walk.error);
      } else {
        EXPECT_TRUE(walk.error.empty()) << walk.error;
      }
      continue;
    }
    ++timed;
    ASSERT_TRUE(walk.error.empty()) << walk.error;
    std::vector<ReceiveEvent> events = events_of(timing->events);
    for (ReceiveEvent& event : events) {
      if (event.kind == K::PairedPointer) {
        // The walk reports a paired pointer as a plain Pointer, so the timing's events are mapped
        // back to match before comparing.
        event.kind = K::Pointer;  // a paired format's pointer, as the word gives it
      }
    }
    EXPECT_EQ(events, walk.events);
    EXPECT_EQ(timing->end, walk.end);
  }
  // More than 600 of the 3000 rounds must time, so that not every comparison is between errors.
  EXPECT_GT(timed, 600);
}

// The walk over a sender row as classify_word reads every word: the payload
// from the first payload send's start to the last one's end, the row's end
// and the walk's errors in the order sender_row_timing reports them. The
// oracle for its faster reading of the common words (Delays and payload
// sends).
std::expected<SenderRowTiming, std::string_view> walk_sender_row(const ExchangeRow& row, std::uint32_t offset) {
  // payload_start is taken before the word's cycles are added, so it marks where the first payload
  // send begins. payload_end is taken after, so it marks where the last one ends. The index steps
  // by the word's size, which consumes a SENDPICP's second word. A word classify_word cannot read,
  // such as a pair cut off at the row's end, reports as a missing Return.
  std::uint64_t cursor = offset;
  std::optional<std::uint64_t> payload_start;
  std::uint64_t payload_end = 0;
  for (std::size_t index = 1;;) {
    if (index >= row.size()) {
      return std::unexpected(reason::sender_row_return);
    }
    const auto word = classify_word(std::span<const std::uint32_t>(row).subspan(index));
    if (!word) {
      return std::unexpected(reason::sender_row_return);
    }
    if (word->word_class == WordClass::Return) {
      break;
    }
    if (word->is_payload_send() && !payload_start) {
      payload_start = cursor;
    }
    cursor += word->cycles;
    if (word->is_payload_send()) {
      payload_end = cursor;
    }
    index += word->size;
  }
  // The overflow check comes before the payload check, so a row that both overflows and lacks a
  // payload reports the overflow.
  if (cursor > 0xFFFFFFFF) {
    return std::unexpected(reason::sender_event_horizon_overflow);
  }
  if (!payload_start) {
    return std::unexpected(reason::sender_payload);
  }
  return SenderRowTiming{static_cast<std::uint32_t>(*payload_start), static_cast<std::uint32_t>(payload_end),
                         static_cast<std::uint32_t>(cursor)};
}

// Generated rows of Delays, explicit, offset and Pic sends, SENDPICPs (one
// cut off by the row's end now and then), controls and a Return (or none),
// from offsets near the top of the cycle range too.
TEST(SenderRowTiming, GeneratedRowsMatchAWalkThroughTheClassifier) {
  std::mt19937 rng(31);
  const auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  const std::uint32_t offsets[] = {0, 500, 0xFFFFF000, 0xFFFFFFC0};
  int timed = 0;
  for (int round = 0; round < 3000; ++round) {
    ExchangeRow row{};
    row[0] = phase_entry_sync_word;
    for (std::size_t k = 1; k < row.size(); ++k) {
      // Even rounds choose among Delays, explicit sends, offset sends and Return-or-short-Delay
      // words. Odd rounds also draw Pic sends, SENDPICPs, Xpic controls and plain Returns.
      switch (pick(round % 2 == 0 ? 5 : 9)) {
        case 0:
          row[k] = delay_word(pick(3) == 0 ? max_delay_cycles : 1 + pick(60));
          break;
        case 1:
          row[k] = explicit_send_word(1 + pick(64), pick(0x40000), pick(8));
          break;
        case 2:
          row[k] = offset_send_word(pick(3) == 0 ? 4096 : 1 + pick(4096), pick(0x800), pick(8));
          break;
        case 3:
        case 4:
          // A Return here is placed only before the last word, and only one time in four.
          row[k] = k + 1 < row.size() && pick(4) == 0 ? return_word : delay_word(1 + pick(8));
          break;
        case 5:
          row[k] = pic_send_word(1 + pick(64), {IncomingControlStream::Pic, pick(0x80000)});
          break;
        case 6: {
          const auto pair = send_pic_pair_words(1 + pick(64), pick(0x4000), pick(0x80000));
          row[k] = pair[0];
          // A pair starting in the last word loses its second word, which leaves a cut-off
          // SENDPICP at the row's end.
          if (k + 1 < row.size()) {
            row[++k] = pair[1];
          }
          break;
        }
        case 7:
          row[k] = xpic_control_word(1 + pick(max_xpic_wait), pick(0x4000));
          break;
        default:
          row[k] = return_word;
      }
    }
    const std::uint32_t offset = offsets[pick(4)];
    SCOPED_TRACE(testing::Message() << "round " << round);
    const auto walk = walk_sender_row(row, offset);
    const auto timing = sender_row_timing(row, offset);
    // Success and failure must agree first. The message then shows whichever side reported an
    // error.
    ASSERT_EQ(timing.has_value(), walk.has_value()) << (walk ? timing.error().message() : std::string(walk.error()));
    if (!timing) {
      EXPECT_EQ(timing.error().reason(), walk.error());
      continue;
    }
    ++timed;
    EXPECT_EQ(*timing, *walk);
  }
  EXPECT_GT(timed, 600);
}

TEST(ReceiveRowTimingFromBase, MovesEventsLandmarksAndEndButNotTheAddress) {
  const auto timing = receive_row_timing(paired_receiver, 0);
  ASSERT_TRUE(timing.has_value());
  // Rebasing a base-0 timing by 1000 must give the same events and landmarks as timing the row at
  // base 1000 directly. The address is a memory position, not a cycle, so it stays as it was.
  const auto moved = receive_row_timing_from_base(*timing, 1000);
  ASSERT_TRUE(moved.has_value());
  const auto direct = receive_row_timing(paired_receiver, 1000);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(moved->events, direct->events);
  EXPECT_EQ(moved->source, direct->source);
  EXPECT_EQ(moved->teardown, direct->teardown);
  EXPECT_EQ(moved->format_start, direct->format_start);
  EXPECT_EQ(moved->format_end, direct->format_end);
  EXPECT_EQ(moved->pointer, direct->pointer);
  EXPECT_EQ(moved->end, direct->end);
  EXPECT_EQ(moved->address, timing->address);
}

// The window as the definition reads, step by step from the timing: every
// event moved by the offset, the teardown moved to the stream end, repeated
// settings dropped, then a stable sort and the simultaneous-control check.
std::expected<ScheduledReceiverWindow, ExchangeError> direct_window(const ReceiveRowTiming& timing,
                                                                    std::uint64_t offset, std::uint64_t items,
                                                                    const std::optional<ReceiveState>& state) {
  // The checks run in a fixed order. First, the latest of the events, landmarks and end must fit
  // once the offset is added. Next, a source or else a format start must anchor the stream, and
  // stream_start plus items must fit. Then a pointer must exist, and payload_start plus items must
  // fit. The offset and items are 64-bit, so none of these sums can wrap.
  constexpr std::uint64_t top = 0xFFFFFFFF;
  std::uint64_t latest = timing.end;
  for (const ReceiveEvent& e : timing.events) {
    latest = std::max<std::uint64_t>(latest, e.cycle);
  }
  for (const auto& landmark :
       {timing.teardown, timing.source, timing.format_start, timing.format_end, timing.pointer}) {
    latest = std::max<std::uint64_t>(latest, landmark.value_or(0));
  }
  if (latest + offset > top) {
    return std::unexpected(ExchangeError::schedule("receive offset overflow"));
  }
  // Without a Source landmark the format start anchors the stream.
  const auto anchor = timing.source ? timing.source : timing.format_start;
  if (!anchor) {
    return std::unexpected(ExchangeError::schedule("receive source timing"));
  }
  ScheduledReceiverWindow w;
  w.address = timing.address;
  w.stream_start = static_cast<std::uint32_t>(*anchor + offset);
  if (w.stream_start + items > top) {
    return std::unexpected(ExchangeError::schedule("receive source timing overflow"));
  }
  w.stream_end = static_cast<std::uint32_t>(w.stream_start + items);
  std::optional<std::size_t> start_event;
  // The format start event is the first Format event on the format_start cycle whose low 18 bits
  // are 1 or 2. Any other Format event, such as the format end, is never left out.
  for (std::size_t i = 0; i < timing.events.size() && timing.format_start && !start_event; ++i) {
    const ReceiveEvent& e = timing.events[i];
    const std::uint32_t value = e.word & 0x3FFFF;
    if (e.kind == K::Format && e.cycle == *timing.format_start && (value == 1 || value == 2)) {
      start_event = i;
    }
  }
  // Continuing needs the pending value to equal the start's value and the pending end to fall
  // exactly on the moved format start. For the paired fixture at offset 1000 that means value 1
  // ending at 1070.
  w.continues_format = start_event && state && state->format && state->pending_format_end &&
                       *state->format == (timing.events[*start_event].word & 0x3FFFF) &&
                       *state->pending_format_end == *timing.format_start + offset;
  // When keeps_pointer is true the Pointer events are left out below. This happens when a previous
  // receive exists, neither receive is paired, and its end address equals this row's address; an
  // empty address matches only an empty one.
  const bool keeps_pointer = state && !timing.paired && !state->paired && timing.address == state->end_address;
  if (!timing.pointer) {
    return std::unexpected(ExchangeError::schedule("receive pointer event"));
  }
  w.payload_start = static_cast<std::uint32_t>(*timing.pointer + offset);
  if (w.payload_start + items > top) {
    return std::unexpected(ExchangeError::schedule("receive payload timing overflow"));
  }
  w.payload_end = static_cast<std::uint32_t>(w.payload_start + items);
  // The end covers both the stream and the payload, even past the row. For example, 100 items at
  // offset 0 give max(213, 265, 180) = 265.
  w.end = std::max({w.stream_end, w.payload_end, static_cast<std::uint32_t>(timing.end + offset)});
  std::vector<ReceiveEvent> events;
  for (std::size_t i = 0; i < timing.events.size(); ++i) {
    ReceiveEvent e = timing.events[i];
    // A Teardown goes to the stream end instead of moving by the offset, so its place depends on
    // the item count.
    e.cycle = e.kind == K::Teardown ? w.stream_end : static_cast<std::uint32_t>(e.cycle + offset);
    if (!(keeps_pointer && e.kind == K::Pointer) && !(w.continues_format && start_event == i)) {
      events.push_back(e);
    }
  }
  // Insertion after every event of the same cycle keeps ties in row order.
  std::vector<ReceiveEvent> by_cycle;
  for (const ReceiveEvent& e : events) {
    by_cycle.insert(std::upper_bound(by_cycle.begin(), by_cycle.end(), e.cycle,
                                     [](std::uint32_t cycle, const ReceiveEvent& x) { return cycle < x.cycle; }),
                    e);
  }
  for (const ReceiveEvent& e : by_cycle) {
    w.events.push_back(e);
  }
  // The check runs on the sorted list, so controls sharing a cycle are judged in their final
  // order.
  if (!check_simultaneous_controls(w.events)) {
    return std::unexpected(ExchangeError::schedule("incompatible simultaneous receive controls"));
  }
  return w;
}

void expect_same_window(const std::expected<ScheduledReceiverWindow, ExchangeError>& actual,
                        const std::expected<ScheduledReceiverWindow, ExchangeError>& expected) {
  // Failures are compared by reason only. Successes are compared by events, address and every time
  // and flag.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) {
    EXPECT_EQ(actual.error().reason(), expected.error().reason());
    return;
  }
  EXPECT_EQ(events_of(actual->events), events_of(expected->events));
  EXPECT_EQ(actual->address, expected->address);
  EXPECT_EQ(std::tuple(actual->stream_start, actual->stream_end, actual->payload_start, actual->payload_end,
                       actual->end, actual->continues_format),
            std::tuple(expected->stream_start, expected->stream_end, expected->payload_start, expected->payload_end,
                       expected->end, expected->continues_format));
}

// A window's events are the shape's but the dropped ones, moved by the
// offset, written over whatever list the window held before (a placement
// reuses its window): the old events must not show through, and equal lists
// compare equal whatever their history.
TEST(RowReceiveEvents, AssignMovedDropsAndMovesOverAnEarlierList) {
  // Four events at cycles 0, 10, 20 and 30, alternating Source and Pointer, each with its own
  // word.
  RowReceiveEvents shape;
  for (std::uint32_t i = 0; i < 4; ++i) {
    shape.push_back({10 * i, 0x60000000 + i, i % 2 == 0 ? K::Source : K::Pointer});
  }
  struct Case {
    std::uint8_t dropped;
    std::vector<std::uint32_t> kept;  // indices into the shape's events
  };
  // Bit i of dropped leaves out shape event i. For example, 0b0110 leaves out events 1 and 2 and
  // keeps 0 and 3, and 0b1111 keeps none.
  const Case cases[] = {
      {0b0000, {0, 1, 2, 3}}, {0b0001, {1, 2, 3}}, {0b1000, {0, 1, 2}}, {0b0110, {0, 3}}, {0b1111, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dropped " << int{c.dropped});
    RowReceiveEvents window;
    // The window is first filled to capacity with stale Teardowns at 999. Any of them left behind
    // would show, either in the list or when compared with fresh.
    for (std::uint32_t i = 0; i < RowReceiveEvents::capacity; ++i) {
      window.push_back({999, 0x64000000, K::Teardown});
    }
    window.assign_moved(shape, 5, c.dropped);
    std::vector<ReceiveEvent> expected;
    RowReceiveEvents fresh;
    for (const std::uint32_t i : c.kept) {
      // Kept events move by the offset 5 and keep their words and kinds.
      expected.push_back({shape[i].cycle + 5, shape[i].word, shape[i].kind});
      fresh.push_back(expected.back());
    }
    EXPECT_EQ(events_of(window), expected);
    EXPECT_EQ(window, fresh);
  }
}

// One shape per generated timing and item count serves many offsets and
// tile states: events on few cycles (so that simultaneous controls and ties
// are common), pointers, teardowns and format starts that the state may make
// dropped, and offsets and item counts near the top of the cycle range.
TEST(ReceiveWindowShape, OneShapeGivesTheDirectWindowAtEveryOffsetAndState) {
  // Timings are random rather than read from rows. Each has up to capacity events on cycles 0 to
  // 5, with low word bits 0 to 2, so format values 1 and 2, ties and simultaneous controls are
  // common.
  std::mt19937 rng(15);
  const auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  const auto maybe = [&](std::uint32_t value) { return pick(5) == 0 ? std::nullopt : std::optional(value); };
  const std::uint32_t near_top[] = {0, 3, 40, 0xFFFFFF00, 0xFFFFFFF0, 0xFFFFFFFB};
  int windows = 0;
  for (int round = 0; round < 400; ++round) {
    ReceiveRowTiming timing;
    const std::size_t count = pick(RowReceiveEvents::capacity + 1);
    for (std::size_t i = 0; i < count; ++i) {
      // Kinds are drawn from the first seven values of ReceiveKind.
      const auto kind = static_cast<K>(pick(7));
      timing.events.push_back({pick(6), 0x60000000 | pick(3), kind});
    }
    timing.format_start = maybe(pick(6));
    timing.source = maybe(pick(6));
    timing.pointer = maybe(pick(6));
    timing.teardown = maybe(pick(6));
    timing.format_end = maybe(pick(30));
    timing.address = maybe(4 * pick(3));
    timing.end = pick(12);
    timing.paired = pick(2) == 0;
    const std::uint32_t items = pick(3) == 0 ? near_top[pick(6)] : pick(20);
    // The shape is built once from the timing and the item count, then reused for twelve offsets
    // and states.
    const ReceiveWindowShape shape = receive_window_shape(timing, items);
    for (int trial = 0; trial < 12; ++trial) {
      const std::uint32_t offset = pick(3) == 0 ? near_top[pick(6)] : pick(50);
      std::optional<ReceiveState> state;
      if (pick(4) != 0) {
        // The pending end is the moved format start or one cycle before it, and the format value
        // is 1 or 2. Continuation is therefore both reached and missed.
        state = ReceiveState{maybe(1 + pick(2)), maybe(timing.format_start.value_or(0) + offset - pick(2)),
                             maybe(4 * pick(3)), pick(60),
                             pick(60),           pick(2) == 0};
      }
      SCOPED_TRACE(testing::Message() << "round " << round << " trial " << trial);
      const auto direct = direct_window(timing, offset, items, state);
      expect_same_window(scheduled_receive_window(shape, offset, state), direct);
      // The times alone, with the same errors.
      const auto times = receive_window_times(shape, offset, state);
      // receive_window_times must fail exactly when the direct window does, with the same reason.
      ASSERT_EQ(times.has_value(), direct.has_value());
      if (direct) {
        EXPECT_EQ(std::tuple(times->stream_start, times->stream_end, times->payload_start, times->payload_end,
                             times->end, times->continues_format),
                  std::tuple(direct->stream_start, direct->stream_end, direct->payload_start, direct->payload_end,
                             direct->end, direct->continues_format));
      } else {
        EXPECT_EQ(times.error().reason(), direct.error().reason());
      }
      windows += scheduled_receive_window(shape, offset, state).has_value() ? 1 : 0;
    }
  }
  // The generator must reach built windows, not only errors.
  EXPECT_GT(windows, 400);
}

}  // namespace
}  // namespace ipu_exchange
