#include "ipu_exchange/timed_route.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "row_fixtures.hpp"

namespace ipu_exchange {
namespace {

// Rows of the C600 point to point from logical 0 to logical 1 with 10 words
// (sender payload [140, 150), end 150; receiver end 180) and of a paired
// receive of 64 items.
constexpr ExchangeRow point_sender = {0x41800003, 0x40A0008B, 0x79200001, 0x43A00000, 0, 0, 0, 0, 0};
constexpr ExchangeRow point_receiver = {0x41800003, 0x641C0000, 0x64024640, 0x61480000, 0x40A0000E,
                                        0x43A00000, 0,          0,          0};
constexpr ExchangeRow paired_receiver = {0x41800003, 0x64026005, 0x61DC0001, 0x60080000, 0x64006640,
                                         0x61DC0000, 0x40A00006, 0x43A00000, 0};
// Rows the timing rejects: without payload (at a high offset its walk
// overflows first), without Return, with a wrong entry, an ordinary receive
// without teardown.
constexpr ExchangeRow no_payload = {0x41800003, 0x40A7FFFF, 0x43A00000, 0, 0, 0, 0, 0, 0};
constexpr ExchangeRow no_return = {0x41800003, 0x79200001, 0x40A00000, 0x40A00000, 0x40A00000,
                                   0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000};
constexpr ExchangeRow bad_entry = {0x41800004, 0x79200001, 0x43A00000, 0, 0, 0, 0, 0, 0};
constexpr ExchangeRow no_teardown = {0x41800003, 0x641C0000, 0x61480000, 0x43A00000, 0, 0, 0, 0, 0};

constexpr std::uint32_t max_cycle = 0xFFFFFFFF;

std::vector<ReceiveEvent> events_of(const RowReceiveEvents& events) { return {events.begin(), events.end()}; }

// Every stored timing must be exactly what reading the row gives, error
// included, at offsets from 0 to the edges of the cycle range (the point
// sender ends 150 cycles after its offset).
TEST(TimedRoute, AnswersAsTheRowTimingsDo) {
  const ExchangeRoute routes[] = {
      {point_sender, {point_receiver}}, {point_sender, {point_receiver, paired_receiver, no_teardown, bad_entry}},
      {no_payload, {no_return}},        {no_return, {}},
      {bad_entry, {point_receiver}},
  };
  const std::uint32_t offsets[] = {
      0, 1, 1000, max_cycle - 150, max_cycle - 149, max_cycle - 0x80000, max_cycle - 0x7FFFF, max_cycle};
  for (std::size_t r = 0; r < std::size(routes); ++r) {
    SCOPED_TRACE(::testing::Message() << "route " << r);
    const TimedRoute timed(routes[r]);
    EXPECT_EQ(&timed.route(), &routes[r]);
    for (const std::uint32_t offset : offsets) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset);
      EXPECT_EQ(timed.sender_at(offset), sender_row_timing(routes[r].sender_row, offset));
    }
    for (std::size_t i = 0; i < routes[r].receiver_rows.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "receiver " << i);
      const auto expected = receive_row_timing(routes[r].receiver_rows[i], 0);
      const auto& stored = timed.receiver(i);
      ASSERT_EQ(stored.has_value(), expected.has_value());
      if (expected) {
        EXPECT_EQ(events_of(stored->events), events_of(expected->events));
        EXPECT_EQ(stored->pointer, expected->pointer);
        EXPECT_EQ(stored->end, expected->end);
        EXPECT_EQ(stored->paired, expected->paired);
      } else {
        EXPECT_EQ(stored.error(), expected.error());
      }
    }
  }
}

// The sender's edge cases by name: the last offset at which the row still
// ends inside the cycle range, the first past it, and a row whose fault at 0
// is hidden by the overflow at a high offset.
TEST(TimedRoute, SenderOverflowAndFaultsAtTheRangeEdge) {
  const ExchangeRoute point{point_sender, {}};
  const ExchangeRoute empty{no_payload, {}};
  EXPECT_EQ(TimedRoute(point).sender_at(max_cycle - 150), (SenderRowTiming{max_cycle - 10, max_cycle, max_cycle}));
  EXPECT_EQ(TimedRoute(point).sender_at(max_cycle - 149),
            std::unexpected(ExchangeError::schedule(reason::sender_event_horizon_overflow)));
  EXPECT_EQ(TimedRoute(empty).sender_at(0), std::unexpected(ExchangeError::schedule(reason::sender_payload)));
  EXPECT_EQ(TimedRoute(empty).sender_at(max_cycle - 0x7FFFF),
            std::unexpected(ExchangeError::schedule(reason::sender_event_horizon_overflow)));
}

// Routes timed one after another on a thread pass their tables on: routes
// alive together, a copy outliving its original and a route timed after
// both must each keep answering from their own rows.
TEST(TimedRoute, RoutesAliveTogetherKeepTheirOwnTables) {
  const ExchangeRoute wide{point_sender, {point_receiver, paired_receiver, no_teardown}};
  const ExchangeRoute single{point_sender, {paired_receiver}};
  const auto expect_answers = [](const TimedRoute& timed, const ExchangeRoute& route, std::uint32_t items) {
    ASSERT_EQ(&timed.route(), &route);
    for (std::size_t i = 0; i < route.receiver_rows.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "receiver " << i);
      const auto expected = receive_row_timing(route.receiver_rows[i], 0);
      ASSERT_EQ(timed.receiver(i), expected);
      if (expected) {
        EXPECT_EQ(timed.receiver_shape(i, items), receive_window_shape(*expected, items));
      }
    }
  };
  std::optional<TimedRoute> copy;
  {
    const TimedRoute outer(wide);
    expect_answers(outer, wide, 64);
    {
      const TimedRoute inner(single);
      expect_answers(inner, single, 80);
    }
    copy.emplace(outer);
    expect_answers(outer, wide, 64);
  }
  const TimedRoute later(single);
  expect_answers(later, single, 64);
  expect_answers(*copy, wide, 64);
  expect_answers(*copy, wide, 70);
}

// Receiver rows that differ only in the address their pointer writes to are
// read once; every other difference (the source, the count, the kind of
// receive, a fault) must still give each row its own reading. Routes of rows
// drawn from a few shapes with few pointer values, so that equal, almost
// equal and different rows meet in one route, must answer exactly what
// reading each row gives, window shapes included.
TEST(TimedRoute, RowsDifferingInThePointerAddressReadAsTheirOwn) {
  std::mt19937 random(15);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const auto pointer_value = [&] { return std::uint32_t{0x3FFFF} - pick(4) * 0x11111; };
  const auto draw_row = [&]() -> ExchangeRow {
    switch (pick(5)) {
      case 0:
        return test_support::receiver_row(1 + pick(3), 1 + pick(2) * 40, pointer_value());
      case 1: {
        // Teardown and pointer set together by a SENDPICP: the address
        // rides in the pair's second word.
        const auto pair = send_pic_pair_words(1, teardown_value, pointer_value());
        return {phase_entry_sync_word,
                xpic_control_word(1 + pick(3), 0),
                pair[0],
                pair[1],
                delay_word(10),
                return_word,
                0,
                0,
                0};
      }
      case 2: {
        ExchangeRow row = paired_receiver;
        row[3] = pic_control_word(2, pointer_value());
        return row;
      }
      case 3: {
        // Two pointers: the reading fails, whatever the addresses.
        ExchangeRow row = test_support::receiver_row(1, 1, pointer_value());
        row[4] = pic_control_word(1, pointer_value());
        return row;
      }
      default:
        return no_teardown;
    }
  };
  for (int round = 0; round < 60; ++round) {
    ExchangeRoute route{point_sender, {}};
    // Few receivers, and enough to look for repeats.
    const std::size_t rows = round % 2 == 0 ? 1 + pick(20) : 256 + pick(40);
    for (std::size_t i = 0; i < rows; ++i) {
      route.receiver_rows.push_back(draw_row());
    }
    const TimedRoute timed(route);
    for (const std::uint32_t items : {1u, 40u}) {
      for (std::size_t i = 0; i < rows; ++i) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " receiver " << i << " items " << items);
        const auto expected = receive_row_timing(route.receiver_rows[i], 0);
        ASSERT_EQ(timed.receiver(i), expected);
        if (expected) {
          EXPECT_EQ(timed.receiver_shape(i, items), receive_window_shape(*expected, items));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ipu_exchange
