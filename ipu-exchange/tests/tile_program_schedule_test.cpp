#include "ipu_exchange/tile_program_schedule.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "row_fixtures.hpp"

namespace ipu_exchange {
namespace {

using K = ReceiveKind;
using test_support::paired_receiver;
using test_support::point_receiver;
using test_support::sender_row;

// A multicast receiver row with the pointer value 0x3FFFF (address 0xFFFFC).
constexpr ExchangeRow top_receiver = {0x41800003, 0x6400C000, 0x619BFFFF, 0x640BC640, 0x40A00038, 0x43A00000};

std::vector<ReceiveEvent> events_of(const TileProgramSchedule& s) {
  return {s.receive_events().begin(), s.receive_events().end()};
}

std::vector<ScheduledSenderRow> rows_of(const TileProgramSchedule& s) {
  return {s.sender_rows().begin(), s.sender_rows().end()};
}

std::vector<std::uint32_t> words_of(const encoding::EncodedSchedule& e) { return e.program(); }

template <class T>
void expect_reason(const std::expected<T, ExchangeError>& result, std::string_view reason) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), reason);
}

// The encoding of the schedule's current content, built from scratch.
std::vector<std::uint32_t> scratch_words(const TileProgramSchedule& s) {
  const auto built = encoding::build_scheduled_program(s.sender_rows(), s.receive_events(), s.horizon());
  EXPECT_TRUE(built.has_value()) << built.error().message();
  return built ? words_of(*built) : std::vector<std::uint32_t>{};
}

// Everything a failed append must leave as it was.
struct Snapshot {
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  std::optional<ReceiveState> state;
  std::uint32_t reservation;
  std::uint32_t horizon;
  const encoding::EncodedSchedule* cached;
  const encoding::EncodedSchedule* base;
  std::size_t base_rows;
  std::size_t base_events;

  explicit Snapshot(const TileProgramSchedule& s)
      : rows(rows_of(s)),
        events(events_of(s)),
        state(s.receive_state()),
        reservation(s.reservation()),
        horizon(s.horizon()),
        cached(s.cached_encoding().get()),
        base(s.base().get()),
        base_rows(s.base_sender_rows()),
        base_events(s.base_receive_events()) {}

  void expect_same(const TileProgramSchedule& s) const {
    const Snapshot now(s);
    EXPECT_EQ(now.rows, rows);
    EXPECT_EQ(now.events, events);
    EXPECT_EQ(now.state, state);
    EXPECT_EQ(now.reservation, reservation);
    EXPECT_EQ(now.horizon, horizon);
    EXPECT_EQ(now.cached, cached);
    EXPECT_EQ(now.base, base);
    EXPECT_EQ(now.base_rows, base_rows);
    EXPECT_EQ(now.base_events, base_events);
  }
};

TEST(TileProgramSchedule, StartsEmpty) {
  const TileProgramSchedule s;
  EXPECT_TRUE(s.sender_rows().empty());
  EXPECT_TRUE(s.receive_events().empty());
  EXPECT_FALSE(s.receive_state().has_value());
  EXPECT_EQ(s.reservation(), 0u);
  EXPECT_EQ(s.horizon(), 0u);
  EXPECT_EQ(s.cached_encoding(), nullptr);
  EXPECT_EQ(s.base(), nullptr);
  const auto encoded = s.encoded();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(words_of(**encoded), (std::vector<std::uint32_t>{0x43A00000}));
}

TEST(TileProgramSchedule, SendsMayTouchButNotOverlap) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_sender_at(sender_row(110, 10), 0).has_value());
  ASSERT_TRUE(s.append_sender_at(sender_row(100, 10), 0).has_value());
  EXPECT_EQ(rows_of(s),
            (std::vector<ScheduledSenderRow>{{sender_row(100, 10), 100, 110}, {sender_row(110, 10), 110, 120}}));
  EXPECT_EQ(s.horizon(), 120u);
  const Snapshot before(s);
  expect_reason(s.append_sender_at(sender_row(105, 7), 0), reason::overlapping_outgoing_messages);
  expect_reason(s.append_sender_at(sender_row(95, 6), 0), reason::overlapping_outgoing_messages);
  expect_reason(s.append_sender_at(sender_row(119, 1), 0), reason::overlapping_outgoing_messages);
  before.expect_same(s);
  EXPECT_TRUE(s.append_sender_at(sender_row(90, 10), 0).has_value());
}

TEST(TileProgramSchedule, FirstTwoCyclesOfASendMustBeFreeOfReceiveControls) {
  struct Case {
    std::uint32_t payload_start;
    bool accepted;
  };
  // The receive sets controls at 113, 123 and 165.
  const Case cases[] = {{113, false}, {112, false}, {111, true}, {164, false}, {163, true}, {166, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload_start);
    TileProgramSchedule s;
    ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
    const auto placed = s.append_sender_at(sender_row(c.payload_start, 1), 0);
    if (c.accepted) {
      EXPECT_TRUE(placed.has_value());
    } else {
      expect_reason(placed, reason::unencodable_initial_send_control);
    }
  }
}

TEST(TileProgramSchedule, ReceiveUpdatesEventsHorizonAndState) {
  TileProgramSchedule s;
  const auto window = s.append_receiver_at(point_receiver, 1000, 10);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->payload_start, 1165u);
  EXPECT_EQ(events_of(s), (std::vector<ReceiveEvent>{
                              {1113, 0x641C0000, K::Source},
                              {1123, 0x64024640, K::Teardown},
                              {1165, 0x61480000, K::Pointer},
                          }));
  EXPECT_EQ(s.horizon(), 1180u);
  EXPECT_EQ(s.receive_state(), (ReceiveState{std::nullopt, std::nullopt, 40u, 1123, 1175, false}));
}

TEST(TileProgramSchedule, BackToBackReceiveReplacesThePreviousTeardown) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
  ASSERT_TRUE(s.encoded().has_value());
  // The second stream starts at 123, where the first ended.
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 10, 10).has_value());
  EXPECT_EQ(events_of(s), (std::vector<ReceiveEvent>{
                              {113, 0x641C0000, K::Source},
                              {123, 0x641C0000, K::Source},
                              {133, 0x64024640, K::Teardown},
                              {165, 0x61480000, K::Pointer},
                              {175, 0x61480000, K::Pointer},
                          }));
  EXPECT_EQ(s.base_receive_events(), 1u);  // the removed teardown was event 1
  const auto encoded = s.encoded();
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(words_of(**encoded), scratch_words(s));
}

// The offset search's memo of blocked send starts: it answers only inside
// its range and for sends at least as long as the one it was noted for,
// joins a range that meets it, and is void once a receive removes an event.
// A receive whose controls start before the previous receive's last ones
// (its pointer lags its stream) slots each of its events after every held
// event of the same cycle or earlier; the base keeps only the events before
// the first one it inserts.
TEST(TileProgramSchedule, InterleavedReceiveKeepsCycleOrderAndTies) {
  struct Case {
    std::string_view name;
    std::uint32_t offset;
    std::vector<ReceiveEvent> events;
    std::size_t base_events;
  };
  const Case cases[] = {
      {"two events before the pointer, one after",
       17,
       {{113, 0x641C0000, K::Source},
        {123, 0x64024640, K::Teardown},
        {130, 0x641C0000, K::Source},
        {140, 0x64024640, K::Teardown},
        {165, 0x61480000, K::Pointer},
        {182, 0x61480000, K::Pointer}},
       2},
      {"a source on the pointer's cycle goes after it",
       52,
       {{113, 0x641C0000, K::Source},
        {123, 0x64024640, K::Teardown},
        {165, 0x61480000, K::Pointer},
        {165, 0x641C0000, K::Source},
        {175, 0x64024640, K::Teardown},
        {217, 0x61480000, K::Pointer}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileProgramSchedule s;
    ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
    ASSERT_TRUE(s.encoded().has_value());
    ASSERT_TRUE(s.append_receiver_at(point_receiver, c.offset, 10).has_value());
    EXPECT_EQ(events_of(s), c.events);
    EXPECT_EQ(s.base_receive_events(), c.base_events);
    EXPECT_EQ(words_of(**s.encoded()), scratch_words(s));
  }
}

// A receive that lands among the held events rewrites the list from its
// place on. On a copy that shares its blocks with the original (as a trial
// placement does), the original must keep its events, and the copy must end
// up with the very list that placing the same receives on one schedule gives,
// over lists of one block and of several.
TEST(TileProgramSchedule, InterleavedReceiveOnASharingCopyLeavesTheOriginal) {
  for (const std::uint32_t receives : {3u, 70u, 200u}) {
    SCOPED_TRACE(receives);
    TileProgramSchedule original;
    for (std::uint32_t k = 0; k < receives; ++k) {
      ASSERT_TRUE(original.append_receiver_at(point_receiver, 13 * k, 10).has_value());
    }
    const std::vector<ReceiveEvent> before = events_of(original);
    ASSERT_TRUE(original.encoded().has_value());
    TileProgramSchedule copy = original;
    TileProgramSchedule alone;
    for (std::uint32_t k = 0; k <= receives; ++k) {
      ASSERT_TRUE(alone.append_receiver_at(point_receiver, 13 * k, 10).has_value());
    }
    ASSERT_TRUE(copy.append_receiver_at(point_receiver, 13 * receives, 10).has_value());
    EXPECT_LT(copy.base_receive_events(), before.size());  // it landed among the held events
    EXPECT_EQ(events_of(original), before);
    EXPECT_EQ(events_of(copy), events_of(alone));
    EXPECT_TRUE(std::ranges::is_sorted(events_of(copy), {}, &ReceiveEvent::cycle));
    EXPECT_EQ(words_of(**copy.encoded()), scratch_words(copy));
  }
}

// The search from the end must find what a binary search over the whole
// list finds, for every cycle: before, between, on (several events share
// some cycles) and after the events, over lists of one short block, of a
// few blocks and of many (so that the search steps back over blocks and
// then bisects them).
TEST(TileProgramSchedule, FirstEventAtEveryCycleMatchesABinarySearch) {
  for (const std::uint32_t receives : {1u, 5u, 70u, 700u}) {
    SCOPED_TRACE(receives);
    TileProgramSchedule s;
    for (std::uint32_t k = 0; k < receives; ++k) {
      // Every 13 cycles: each receive's pointer lands on the cycle of the
      // source four receives later.
      ASSERT_TRUE(s.append_receiver_at(point_receiver, 13 * k, 10).has_value());
    }
    const std::vector<ReceiveEvent> events = events_of(s);
    if (receives >= 70) {
      ASSERT_GT(events.size(), 128u * (receives / 70));
      ASSERT_NE(std::ranges::adjacent_find(events, {}, &ReceiveEvent::cycle), events.end());
    }
    for (std::uint32_t cycle = 0; cycle <= events.back().cycle + 2; ++cycle) {
      const auto expected = std::ranges::lower_bound(events, cycle, {}, &ReceiveEvent::cycle) - events.begin();
      ASSERT_EQ(s.first_event_at(cycle), static_cast<std::size_t>(expected)) << "cycle " << cycle;
    }
  }
}

TEST(TileProgramSchedule, BlockedSendRangesHoldUntilAnEventIsRemoved) {
  TileProgramSchedule s;
  s.note_blocked_sends(100, 200, 10);
  struct Query {
    std::uint32_t start;
    std::uint32_t length;
    std::optional<std::uint32_t> end;
  };
  const Query noted[] = {{100, 10, 200},         {199, 10, 200},          {150, 64, 200},
                         {99, 10, std::nullopt}, {200, 10, std::nullopt}, {150, 9, std::nullopt}};
  for (const Query& q : noted) {
    SCOPED_TRACE(::testing::Message() << q.start << " for " << q.length);
    EXPECT_EQ(s.blocked_send_end(q.start, q.length), q.end);
  }
  s.note_blocked_sends(200, 250, 12);  // meets the range: joined, for 12 on
  EXPECT_EQ(s.blocked_send_end(100, 12), 250u);
  EXPECT_EQ(s.blocked_send_end(100, 10), std::nullopt);
  s.note_blocked_sends(300, 310, 12);  // apart: replaces it
  EXPECT_EQ(s.blocked_send_end(100, 12), std::nullopt);
  EXPECT_EQ(s.blocked_send_end(305, 12), 310u);

  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
  EXPECT_EQ(s.blocked_send_end(305, 12), 310u);  // events added: still blocked
  // A back-to-back receive removes the first one's teardown.
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 10, 10).has_value());
  EXPECT_EQ(s.blocked_send_end(305, 12), std::nullopt);
}

TEST(TileProgramSchedule, PairedReceiveContinuingTheFormatReplacesFormatEndAndTeardown) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(paired_receiver, 0, 64).has_value());
  EXPECT_EQ(s.receive_state(), (ReceiveState{1u, 134u, 0x200u, 74, 136, true}));
  ASSERT_TRUE(s.encoded().has_value());
  // At 64 the new stream starts at 74, where the first ended, and its format
  // starts at 134, where the first one's was due to end.
  const auto window = s.append_receiver_at(paired_receiver, 64, 64);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->continues_format);
  EXPECT_EQ(events_of(s), (std::vector<ReceiveEvent>{
                              {10, 0x64026005, K::PairedSource},
                              {70, 0x61DC0001, K::Format},
                              {72, 0x60080000, K::PairedPointer},
                              {74, 0x64026005, K::PairedSource},
                              {136, 0x60080000, K::PairedPointer},
                              {138, 0x64006640, K::PairedTeardown},
                              {198, 0x61DC0000, K::Format},
                          }));
  EXPECT_EQ(s.base_receive_events(), 3u);  // the first teardown was event 3
  EXPECT_EQ(s.receive_state()->pending_format_end, 198u);
  const auto encoded = s.encoded();
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(words_of(**encoded), scratch_words(s));
}

TEST(TileProgramSchedule, ContinuingTheWrittenStreamKeepsTheWritePointer) {
  // The first receive writes 10 words from address 0; a receive whose pointer
  // is address 40 continues it and needs no pointer control.
  constexpr ExchangeRow at_40 = {0x41800003, 0x641C0000, 0x64024640, 0x6148000A, 0x40A0000E, 0x43A00000};
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
  const auto window = s.append_receiver_at(at_40, 100, 10);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->events.size(), 2u);
  EXPECT_EQ(s.receive_state()->end_address, 80u);
}

// The phase program builder plans each receive into a record that held an
// earlier plan: every part of the new plan must be written over whatever
// the old one left there (more events, a continued format, a format end).
TEST(TileProgramSchedule, PlanIntoAUsedRecordEqualsAFreshPlan) {
  TileProgramSchedule paired;
  ASSERT_TRUE(paired.append_receiver_at(paired_receiver, 0, 64).has_value());
  const TileProgramSchedule empty;
  const auto point = receive_row_timing(point_receiver, 0);
  const auto pair = receive_row_timing(paired_receiver, 0);
  ASSERT_TRUE(point.has_value() && pair.has_value());
  struct Case {
    std::string_view name;
    const TileProgramSchedule& tile;
    const ReceiveRowTiming& timing;
    std::uint32_t items;
    std::uint32_t offset;
  };
  const Case cases[] = {
      {"paired on an empty tile", empty, *pair, 64, 5},
      {"point after a paired receive", paired, *point, 10, 300},
      {"paired continuing the format", paired, *pair, 64, 64},
      {"point on an empty tile", empty, *point, 10, 0},
  };
  TileProgramSchedule::PlannedReceive reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiveWindowShape shape = receive_window_shape(c.timing, c.items);
    const auto fresh = c.tile.plan_receiver(c.timing, shape, c.offset);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    ASSERT_TRUE(c.tile.plan_receiver(c.timing, shape, c.offset, reused).has_value());
    EXPECT_EQ(reused.window.events, fresh->window.events);
    EXPECT_EQ(reused.window.address, fresh->window.address);
    EXPECT_EQ(std::tuple(reused.window.stream_start, reused.window.stream_end, reused.window.payload_start,
                         reused.window.payload_end, reused.window.end, reused.window.continues_format),
              std::tuple(fresh->window.stream_start, fresh->window.stream_end, fresh->window.payload_start,
                         fresh->window.payload_end, fresh->window.end, fresh->window.continues_format));
    EXPECT_EQ(reused.next_state, fresh->next_state);
  }
}

TEST(TileProgramSchedule, RejectsOverlappingAndUnaddressableReceives) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
  ASSERT_TRUE(s.encoded().has_value());
  const Snapshot before(s);
  // Stream from 118, before the previous one ends at 123.
  expect_reason(s.append_receiver_at(point_receiver, 5, 10), reason::overlapping_receive_streams);
  expect_reason(s.append_receiver_at(top_receiver, 0, 0x40000000), reason::receive_address_overflow);
  expect_reason(s.append_receiver_at(point_receiver, 0xFFFFFF50, 10), reason::receive_offset_overflow);
  before.expect_same(s);

  TileProgramSchedule wide;
  ASSERT_TRUE(wide.append_receiver_at(point_receiver, 0, 20).has_value());  // payload [165, 185)
  // Stream from 133 (after 133) but payload from 175, before 185.
  expect_reason(wide.append_receiver_at(point_receiver, 10, 10), reason::overlapping_receive_streams);
}

TEST(TileProgramSchedule, ChangeMovesAFilledCacheIntoTheBase) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
  ASSERT_TRUE(s.append_sender_at(sender_row(300, 10), 0).has_value());
  const auto first = s.encoded();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(s.cached_encoding(), *first);

  ASSERT_TRUE(s.append_sender_at(sender_row(500, 10), 0).has_value());
  EXPECT_EQ(s.cached_encoding(), nullptr);
  EXPECT_EQ(s.base(), *first);
  EXPECT_EQ(s.base_sender_rows(), 1u);
  EXPECT_EQ(s.base_receive_events(), 3u);

  // A second change without encoding keeps the base and only lowers counts.
  ASSERT_TRUE(s.append_sender_at(sender_row(200, 10), 0).has_value());
  EXPECT_EQ(s.base(), *first);
  EXPECT_EQ(s.base_sender_rows(), 0u);
  EXPECT_EQ(s.base_receive_events(), 3u);

  const auto second = s.encoded();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(words_of(**second), scratch_words(s));
  EXPECT_EQ(s.base(), *first);  // encoded() does not touch the base
}

TEST(TileProgramSchedule, CopiesShareTheCacheCellUntilOneChanges) {
  TileProgramSchedule original;
  ASSERT_TRUE(original.append_receiver_at(point_receiver, 0, 10).has_value());
  // Copied before encoding: the copy sees the encoding the original fills.
  const TileProgramSchedule early = original;
  const auto encoded = original.encoded();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(early.cached_encoding(), *encoded);
  // Copied after encoding: the copy answers from the shared cache.
  const TileProgramSchedule late = original;
  EXPECT_EQ(late.encoded().value(), *encoded);
}

TEST(TileProgramSchedule, ChangingACopyLeavesTheOriginalAndItsEncodingUntouched) {
  TileProgramSchedule original;
  ASSERT_TRUE(original.append_receiver_at(point_receiver, 0, 10).has_value());
  ASSERT_TRUE(original.append_sender_at(sender_row(300, 10), 0).has_value());
  const auto encoded = original.encoded();
  ASSERT_TRUE(encoded.has_value());
  const std::vector<std::uint32_t> words = words_of(**encoded);
  const Snapshot before(original);

  TileProgramSchedule copy = original;
  ASSERT_TRUE(copy.append_sender_at(sender_row(100, 5), 0).has_value());
  ASSERT_TRUE(copy.append_receiver_at(point_receiver, 400, 10).has_value());
  copy.raise_horizon(9000);
  copy.raise_reservation(9000);
  ASSERT_TRUE(copy.encoded().has_value());
  EXPECT_NE(copy.cached_encoding(), *encoded);

  before.expect_same(original);
  EXPECT_EQ(words_of(*original.cached_encoding()), words);
  EXPECT_EQ(original.encoded().value(), *encoded);
}

// A schedule given the pending encoding of a trial with its very content
// lets go of its older base, and the next change resumes from the adopted
// encoding.
TEST(TileProgramSchedule, AdoptingATrialEncodingReplacesTheBase) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
  const auto first = s.encoded();
  ASSERT_TRUE(first.has_value());
  TileProgramSchedule trial = s;
  ASSERT_TRUE(trial.append_sender_at(sender_row(300, 10), 0).has_value());
  encoding::PendingEncoding pending;
  ASSERT_TRUE(trial.encode_pending(pending).has_value());

  ASSERT_TRUE(s.append_sender_at(sender_row(300, 10), 0).has_value());
  EXPECT_EQ(s.base(), *first);
  s.adopt_encoding(std::move(pending));
  const auto adopted = s.cached_encoding();
  ASSERT_NE(adopted, nullptr);
  EXPECT_EQ(s.base(), nullptr);
  EXPECT_EQ(words_of(*adopted), scratch_words(s));

  ASSERT_TRUE(s.append_sender_at(sender_row(500, 10), 0).has_value());
  EXPECT_EQ(s.base(), adopted);
  EXPECT_EQ(s.base_sender_rows(), 1u);
  EXPECT_EQ(words_of(*s.encoded().value()), scratch_words(s));
}

// Adopting refills the cell of the old encoding in place only when nothing
// else holds it: a copy made before the change keeps its own encoding.
TEST(TileProgramSchedule, AdoptingKeepsTheEncodingOfACopy) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "copied " << copied);
    TileProgramSchedule s;
    ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 10).has_value());
    ASSERT_TRUE(s.encoded().has_value());
    std::optional<TileProgramSchedule> copy;
    std::vector<std::uint32_t> copy_words;
    if (copied) {
      copy = s;  // shares the filled cell
      copy_words = scratch_words(*copy);
    }
    encoding::PendingEncoding pending;
    {
      TileProgramSchedule trial = s;
      ASSERT_TRUE(trial.append_sender_at(sender_row(300, 10), 0).has_value());
      ASSERT_TRUE(trial.encode_pending(pending).has_value());
    }
    ASSERT_TRUE(s.append_sender_at(sender_row(300, 10), 0).has_value());
    s.adopt_encoding(std::move(pending));
    ASSERT_NE(s.cached_encoding(), nullptr);
    EXPECT_EQ(words_of(*s.cached_encoding()), scratch_words(s));
    if (copied) {
      ASSERT_NE(copy->cached_encoding(), nullptr);
      EXPECT_EQ(words_of(*copy->cached_encoding()), copy_words);
    }
    // The next change resumes from the adopted encoding.
    ASSERT_TRUE(s.append_sender_at(sender_row(500, 10), 0).has_value());
    EXPECT_EQ(s.base_sender_rows(), 1u);
    EXPECT_EQ(words_of(*s.encoded().value()), scratch_words(s));
  }
}

TEST(TileProgramSchedule, UncachedCopyDoesNotShareAChangedContent) {
  TileProgramSchedule original;
  ASSERT_TRUE(original.append_receiver_at(point_receiver, 0, 10).has_value());
  TileProgramSchedule copy = original;  // both hold one empty cell
  ASSERT_TRUE(copy.append_sender_at(sender_row(300, 10), 0).has_value());
  ASSERT_TRUE(copy.encoded().has_value());
  EXPECT_EQ(original.cached_encoding(), nullptr);
  const auto encoded = original.encoded();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(words_of(**encoded), scratch_words(original));
}

TEST(TileProgramSchedule, RaisingTheHorizonPreparesReservationDoesNot) {
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_sender_at(sender_row(100, 10), 0).has_value());
  const auto encoded = s.encoded();
  ASSERT_TRUE(encoded.has_value());
  s.raise_reservation(500);
  EXPECT_EQ(s.reservation(), 500u);
  EXPECT_EQ(s.cached_encoding(), *encoded);
  s.raise_horizon(50);  // below the current horizon: nothing changes
  EXPECT_EQ(s.cached_encoding(), *encoded);
  s.raise_horizon(500);
  EXPECT_EQ(s.horizon(), 500u);
  EXPECT_EQ(s.cached_encoding(), nullptr);
  EXPECT_EQ(s.base(), *encoded);
  EXPECT_EQ(words_of(*s.encoded().value()), scratch_words(s));

  TileProgramSchedule prepared = s;
  prepared.prepare_for_change();
  EXPECT_EQ(prepared.cached_encoding(), nullptr);
  EXPECT_EQ(prepared.base(), s.cached_encoding());
  EXPECT_NE(s.cached_encoding(), nullptr);
}

TEST(TileProgramSchedule, FailedEncodingCachesNothing) {
  // The receive's teardown and pointer meet at 165 and need a SENDPICP at
  // 164, one cycle into a send that starts at 163 after two words: it would
  // land on an odd word index.
  TileProgramSchedule s;
  ASSERT_TRUE(s.append_receiver_at(point_receiver, 0, 52).has_value());
  ASSERT_TRUE(s.append_sender_at(sender_row(163, 10), 0).has_value());
  for (int attempt = 0; attempt < 2; ++attempt) {
    expect_reason(s.encoded(), reason::sendpicp_instruction_alignment);
    EXPECT_EQ(s.cached_encoding(), nullptr);
  }
}

}  // namespace
}  // namespace ipu_exchange
