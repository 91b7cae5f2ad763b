#include "ipu_exchange/row_timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ipu_exchange {
namespace {

using K = ReceiveKind;

// Rows of the C600 routes from logical 0: point to point to logical 1 with 10
// words, and the receiver of logical 1 in a 100-word multicast to 1 and 2.
constexpr ExchangeRow point_sender = {0x41800003, 0x40A0008B, 0x79200001, 0x43A00000, 0, 0, 0, 0, 0};
constexpr ExchangeRow point_receiver = {0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E,
                                        0x43A00000, 0,          0,          0};
constexpr ExchangeRow multicast_sender = {0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000, 0, 0, 0, 0};
constexpr ExchangeRow multicast_receiver = {0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038,
                                            0x43A00000, 0,          0,          0};
// A paired receive of 64 items: PairedSource at 10 (source 5), format 1 from
// 70, the pointer at 72, PairedTeardown at 74, format end at 134, end 141.
constexpr ExchangeRow paired_receiver = {0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x64006640,
                                         0x61DC0000, 0x40A00006, 0x43A00000, 0};

std::vector<ReceiveEvent> events_of(const RowReceiveEvents& events) { return {events.begin(), events.end()}; }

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
    EXPECT_EQ(sender_row_timing(c.row, c.offset), c.timing);
  }
}

TEST(SenderRowTiming, RejectsMalformedRows) {
  struct Case {
    ExchangeRow row;
    std::uint32_t offset;
    std::string_view reason;
  };
  const Case cases[] = {
      {{0x41800004, 0x79200001, 0x43A00000}, 0, "sender row entry"},
      {{0x41800003, 0x43A00000}, 0, "sender payload"},
      {{0x41800003, 0x40A00000, 0x40A00000, 0x43A00000}, 0, "sender payload"},
      {{0x41800003, 0x79200001, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000},
       0,
       "sender row return"},
      // A SENDPICP in the last word would consume a word past the row.
      {{0x41800003, 0x79200001, 0, 0, 0, 0, 0, 0, 0xF0000000}, 0, "sender row return"},
      {point_sender, 0xFFFFFFA0, "sender event horizon overflow"},
      // The return check comes before the walk that would overflow.
      {{0x41800003, 0x40A7FFFF, 0, 0, 0, 0, 0, 0, 0}, 0xFFFFFFF0, "sender row return"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    expect_reason(sender_row_timing(c.row, c.offset), c.reason);
  }
}

TEST(ReceiveRowTiming, PointToPointReceiverRow) {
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
  const Case cases[] = {
      {{0x43A00000}, 0, "receive row entry"},
      {{0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E, 0, 0, 0, 0}, 0, "receive row return"},
      {point_receiver, 0xFFFFFF90, "receive event horizon overflow"},
      {{0x41800003, 0x641C0000, 0x641C0001, 0x64024640, 0x61480000, 0x43A00000}, 0, "multiple receive sources"},
      {{0x41800003, 0x641C0000, 0x64024640, 0x64024640, 0x61480000, 0x43A00000}, 0, "multiple receive teardowns"},
      {{0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x61480000, 0x43A00000}, 0, "multiple receive pointers"},
      {{0x41800003, 0x64026005, 0x61DC0001, 0x61DC0002, 0x60080000, 0x61DC0000, 0x43A00000},
       0,
       "multiple paired format starts"},
      {{0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x61DC0000, 0x61DC0000, 0x43A00000},
       0,
       "multiple paired format ends"},
      {{0x41800003, 0x64026005, 0x61DC0003, 0x60080000, 0x43A00000}, 0, "paired receive format value"},
      {{0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x64006640, 0x43A00000}, 0, "incomplete paired receive format"},
      {{0x41800003, 0x64026005, 0x60080000, 0x64006640, 0x43A00000}, 0, "incomplete paired receive format"},
      {{0x41800003, 0x641C0000, 0x61480000, 0x43A00000}, 0, "incomplete ordinary receive mux"},
      {{0x41800003, 0x64024640, 0x61480000, 0x43A00000}, 0, "incomplete ordinary receive mux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    expect_reason(receive_row_timing(c.row, c.base), c.reason);
  }
}

class ScheduledWindowTest : public testing::Test {
 protected:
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
  EXPECT_EQ(events_of(w.events), (std::vector<ReceiveEvent>{
                                     {113, 0x641C0000, K::Source},
                                     {165, 0x64024640, K::Teardown},
                                     {165, 0x61480000, K::Pointer},
                                 }));
  // No items: the teardown lands on the source.
  expect_reason(scheduled_receive_window(timing(point_receiver), 0, 0, std::nullopt),
                "incompatible simultaneous receive controls");
}

TEST_F(ScheduledWindowTest, SameStreamDropsThePointer) {
  struct Case {
    std::string_view name;
    ReceiveState state;
    bool pointer_kept;
  };
  const Case cases[] = {
      {"continues at the address", {std::nullopt, std::nullopt, 0u, 900, 950, false}, false},
      {"another address", {std::nullopt, std::nullopt, 0x40u, 900, 950, false}, true},
      {"previous without address", {std::nullopt, std::nullopt, std::nullopt, 900, 950, false}, true},
      {"previous was paired", {std::nullopt, std::nullopt, 0u, 900, 950, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScheduledReceiverWindow w = window(point_receiver, 1000, 10, c.state);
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
    const bool has_start = std::ranges::any_of(
        w.events, [](const ReceiveEvent& e) { return e.kind == K::Format && e.cycle == 1070; });
    EXPECT_EQ(has_start, !c.continues);
    EXPECT_EQ(w.stream_start, 1010u);  // the paired source anchors the stream
    EXPECT_EQ(w.stream_end, 1074u);
    EXPECT_EQ(w.payload_start, 1072u);
    EXPECT_EQ(w.end, 1141u);
  }
}

TEST_F(ScheduledWindowTest, RejectsUntimeableWindows) {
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
      {timing(point_receiver), 0xFFFFFF50, 10, "receive offset overflow"},
      {no_anchor, 0, 10, "receive source timing"},
      {timing(point_receiver), 0, 0xFFFFFFFF, "receive source timing overflow"},
      {no_pointer, 0, 10, "receive pointer event"},
      {timing(point_receiver), 0, 0xFFFFFFFF - 150, "receive payload timing overflow"},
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
                "receive offset overflow");
}

TEST(ReceiveRowTimingFromBase, MovesEventsLandmarksAndEndButNotTheAddress) {
  const auto timing = receive_row_timing(paired_receiver, 0);
  ASSERT_TRUE(timing.has_value());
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

}  // namespace
}  // namespace ipu_exchange
