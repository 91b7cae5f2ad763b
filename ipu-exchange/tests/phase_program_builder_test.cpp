#include "ipu_exchange/phase_program_builder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_exchange/encoding/scheduled_program.hpp"
#include "row_fixtures.hpp"

namespace ipu_exchange {
namespace {

using Tiles = std::vector<std::uint16_t>;
constexpr std::uint32_t max_cycle = 0xFFFFFFFF;
using test_support::point_receiver;
using test_support::point_sender;
using test_support::receiver_row;
using test_support::sender_row;

ExchangeRoute route(const ExchangeRow& sender, std::vector<ExchangeRow> receivers) {
  return ExchangeRoute{sender, std::move(receivers)};
}

template <class T>
void expect_reason(const std::expected<T, ExchangeError>& result, std::string_view reason) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ExchangeError::Kind::Schedule);
  EXPECT_EQ(result.error().reason(), reason);
}

// Everything the builder keeps of a tile, for checking that a failed
// operation changed nothing.
struct TileContent {
  std::vector<ScheduledSenderRow> sender_rows;
  std::vector<ReceiveEvent> receive_events;
  std::optional<ReceiveState> receive_state;
  std::uint32_t reservation;
  std::uint32_t horizon;

  friend bool operator==(const TileContent&, const TileContent&) = default;
};

std::vector<TileContent> contents(const PhaseProgramBuilder& builder) {
  std::vector<TileContent> result;
  for (std::uint16_t t = 0; t < builder.tile_count(); ++t) {
    const TileProgramSchedule& s = builder.schedule(t);
    result.push_back({{s.sender_rows().begin(), s.sender_rows().end()},
                      {s.receive_events().begin(), s.receive_events().end()},
                      s.receive_state(),
                      s.reservation(),
                      s.horizon()});
  }
  return result;
}

TEST(PhaseProgramBuilder, WithoutTilesHasNoCyclesAndNoPrograms) {
  const PhaseProgramBuilder builder(0);
  EXPECT_EQ(builder.event_cycles(), 0u);
  const auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(*programs, PhasePrograms{});
}

TEST(PhaseProgramBuilder, TimingOfThePointToPointExample) {
  const PhaseProgramBuilder builder(2);
  const auto timing = builder.transfer_timing_at(0, Tiles{1}, route(point_sender, {point_receiver}), 1000, 10);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->send_payload_start, 1140u);
  EXPECT_EQ(timing->send_payload_end, 1150u);
  EXPECT_EQ(timing->send_end, 1150u);
  EXPECT_EQ(timing->receive_payload_starts, std::vector<std::uint32_t>{1165});
  EXPECT_EQ(timing->receive_payload_ends, std::vector<std::uint32_t>{1175});
  EXPECT_EQ(timing->receive_ends, std::vector<std::uint32_t>{1180});
  EXPECT_EQ(timing->end, 1180u);
}

TEST(PhaseProgramBuilder, PlacesAndFinishesThePointToPointExample) {
  PhaseProgramBuilder builder(3);
  const auto timing = builder.append_transfer_at(0, {}, Tiles{1}, route(point_sender, {point_receiver}), 0, 10);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->end, 180u);
  EXPECT_EQ(builder.event_cycles(), 180u);
  const auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  EXPECT_EQ(programs->cycles, 180u);
  EXPECT_EQ(programs->tile_cycles, (std::vector<std::uint32_t>{150, 180, 0}));
  // The sender waits 140 cycles, sends 10 words and ends with Return.
  EXPECT_EQ(programs->programs[0], (std::vector<std::uint32_t>{0x40A0008B, 0x79200001, 0x43A00000}));
  ASSERT_TRUE(programs->programs[1].has_value());
  EXPECT_EQ(programs->programs[1]->back(), 0x43A00000u);
  EXPECT_FALSE(programs->programs[2].has_value());
}

// Both searches, which agree whenever the placement they find can be encoded.
struct Searches {
  std::expected<std::uint32_t, ExchangeError> deferred;
  std::expected<std::uint32_t, ExchangeError> checked;
};

Searches search(const PhaseProgramBuilder& builder, std::uint16_t sender, const Tiles& reserved, const Tiles& receivers,
                const ExchangeRoute& r, std::uint32_t items, std::uint32_t min_offset) {
  return {builder.earliest_transfer_offset_deferred(sender, reserved, receivers, r, items, min_offset),
          builder.earliest_transfer_offset(sender, reserved, receivers, r, items, min_offset)};
}

TEST(EarliestTransferOffset, ReturnsTheLowerBoundWhenNothingConstrains) {
  PhaseProgramBuilder builder(4);
  // Activity on tiles the transfer does not involve changes nothing.
  ASSERT_TRUE(builder.append_transfer_at(2, {}, Tiles{3}, route(sender_row(50, 30), {receiver_row(60, 30)}), 0, 30));
  const ExchangeRoute r = route(sender_row(4, 16), {receiver_row(10, 16)});
  for (const std::uint32_t min_offset : {0u, 1u, 77u, 100000u}) {
    SCOPED_TRACE(min_offset);
    const Searches found = search(builder, 0, {}, Tiles{1}, r, 16, min_offset);
    EXPECT_EQ(found.deferred, min_offset);
    EXPECT_EQ(found.checked, min_offset);
  }
}

TEST(EarliestTransferOffset, MovesPastTheBusySendersPayload) {
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(sender_row(100, 40), {receiver_row(113, 40)}), 0, 40));
  // Lead 4 and tail 20: the new payload may start when [100, 140) has ended.
  const ExchangeRoute r = route(sender_row(4, 16), {receiver_row(10, 16)});
  const Searches found = search(builder, 0, {}, Tiles{2}, r, 16, 90);
  EXPECT_EQ(found.deferred, 136u);
  EXPECT_EQ(found.checked, 136u);
  const auto timing = builder.append_transfer_at(0, {}, Tiles{2}, r, 136, 16);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->send_payload_start, 140u);
  EXPECT_EQ(timing->send_payload_end, 156u);
  EXPECT_TRUE(builder.finish().has_value());
}

// A sender busy with back-to-back sends: the search walks past them, and
// later searches from the same start, for shorter or longer sends, find what
// a fresh walk would (what one walk learns holds for longer sends only).
TEST(EarliestTransferOffset, WalksPastABusySenderForEveryLength) {
  PhaseProgramBuilder builder(14);
  // Payloads [0, 10), [10, 20), ..., [90, 100), then a gap of 5 and [105, 115).
  for (std::uint16_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{static_cast<std::uint16_t>(i + 1)},
                                           route(sender_row(0, 10), {receiver_row(11, 10)}), 10 * i, 10));
  }
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{11}, route(sender_row(0, 10), {receiver_row(11, 10)}), 105, 10));
  struct Case {
    std::uint32_t words;
    std::uint32_t offset;
  };
  const Case cases[] = {{5, 100}, {10, 115}, {5, 100}, {6, 115}, {1, 100}, {64, 115}, {5, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(
                  0, {}, Tiles{13}, route(sender_row(0, c.words), {receiver_row(11, c.words)}), c.words, 0),
              c.offset);
  }
}

TEST(EarliestTransferOffset, SendStartsStepOffReceiveControls) {
  // Tile 0 receives with Source 113, Teardown 123 and Pointer 165; a send of
  // tile 0 with lead 4 must keep its first two cycles free of them.
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(builder.append_transfer_at(1, {}, Tiles{0}, route(point_sender, {point_receiver}), 0, 10));
  const ExchangeRoute r = route(sender_row(4, 16), {receiver_row(10, 16)});
  struct Case {
    std::uint32_t min_offset;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {107, 107},  // payload starts at 111: clear
      {108, 110},  // 112 has 113 as second cycle, 113 is the Source itself
      {109, 110},  // starts on the Source
      {110, 110},  // starts the cycle after the Source
      {117, 117},  // the Teardown at 123 lies inside the payload, past its first two cycles
      {118, 120},  // 122, then 123
      {160, 162},  // the Pointer at 165
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_offset);
    const Searches found = search(builder, 0, {}, Tiles{2}, r, 16, c.min_offset);
    EXPECT_EQ(found.deferred, c.expected);
    EXPECT_EQ(found.checked, c.expected);
  }
}

TEST(EarliestTransferOffset, ReceiveControlsStepOffTheReceiversSendStarts) {
  // Tile 2 sends with payload [200, 210); the new receive on tile 2 has its
  // Source at offset + 10, Teardown at offset + 20, Pointer at offset + 62.
  PhaseProgramBuilder builder(4);
  ASSERT_TRUE(builder.append_transfer_at(2, {}, Tiles{3}, route(sender_row(200, 10), {receiver_row(220, 10)}), 0, 10));
  const ExchangeRoute r = route(sender_row(1, 10), {receiver_row(10, 10)});
  struct Case {
    std::uint32_t min_offset;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {189, 189},  // Source 199, Teardown 209: before and inside the payload
      {190, 192},  // Source on 200, then on 201
      {191, 192},  // Source on 201
      {180, 182},  // Teardown on 200, then on 201
      {138, 140},  // Pointer on 200, then on 201
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_offset);
    const Searches found = search(builder, 0, {}, Tiles{2}, r, 10, c.min_offset);
    EXPECT_EQ(found.deferred, c.expected);
    EXPECT_EQ(found.checked, c.expected);
  }
}

TEST(EarliestTransferOffset, BackToBackOrdinaryReceivesHandOver) {
  // Tile 1's receive has Source 11, Teardown 21 (its stream end) and Pointer
  // 63 (payload [63, 73)). The next receive may start its stream at 21: its
  // Source replaces the Teardown there.
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(sender_row(0, 10), {receiver_row(11, 10)}), 0, 10));
  const ExchangeRoute r = route(sender_row(0, 10), {receiver_row(11, 10, 0x100)});
  const Searches found = search(builder, 2, {}, Tiles{1}, r, 10, 0);
  EXPECT_EQ(found.deferred, 10u);
  EXPECT_EQ(found.checked, 10u);
  ASSERT_TRUE(builder.append_transfer_at(2, {}, Tiles{1}, r, 10, 10));
  const auto events = builder.schedule(1).receive_events();
  const std::vector<ReceiveKind> kinds = [&] {
    std::vector<ReceiveKind> k;
    for (const ReceiveEvent& e : events) k.push_back(e.kind);
    return k;
  }();
  using K = ReceiveKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::Source, K::Source, K::Teardown, K::Pointer, K::Pointer}));
  EXPECT_EQ(events[1].cycle, 21u);
  EXPECT_TRUE(builder.finish().has_value());
}

TEST(EarliestTransferOffset, BackToBackPairedReceivesContinueTheFormat) {
  // A paired receive of 30 items: PairedSource 10, format 1 from 20, pointer
  // at 22, PairedTeardown 40 (its stream end), format end 50.
  const ExchangeRow paired = {0x41800003, 0x64026005, 0x604C0001, 0x60080000, 0x64046640,
                              0x604C0000, 0x40A00006, 0x43A00000, 0};
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{2}, route(sender_row(0, 30), {paired}), 0, 30));
  // At 30 the next receive's format starts where the pending one ends (the
  // format goes on) and its PairedSource replaces the PairedTeardown at 40.
  const Searches found = search(builder, 1, {}, Tiles{2}, route(sender_row(0, 30), {paired}), 30, 0);
  EXPECT_EQ(found.deferred, 30u);
  EXPECT_EQ(found.checked, 30u);
  ASSERT_TRUE(builder.append_transfer_at(1, {}, Tiles{2}, route(sender_row(0, 30), {paired}), 30, 30));
  using K = ReceiveKind;
  std::vector<std::pair<std::uint32_t, K>> events;
  for (const ReceiveEvent& e : builder.schedule(2).receive_events()) {
    events.emplace_back(e.cycle, e.kind);
  }
  EXPECT_EQ(events, (std::vector<std::pair<std::uint32_t, K>>{{10, K::PairedSource},
                                                              {20, K::Format},
                                                              {22, K::PairedPointer},
                                                              {40, K::PairedSource},
                                                              {52, K::PairedPointer},
                                                              {70, K::PairedTeardown},
                                                              {80, K::Format}}));
  EXPECT_TRUE(builder.finish().has_value());
}

TEST(EarliestTransferOffset, AlignmentFailureMovesTheCheckedSearchOn) {
  // Tile 1 receives Source 11, Teardown 61, Pointer 63 (two words before the
  // pointer). A second receive with its Source on 63 meets that Pointer: the
  // pair needs a SENDPICP issued at 62, one cycle after the Teardown, on an
  // even word, which would take two delay words in one cycle.
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(sender_row(0, 50), {receiver_row(11, 50)}), 0, 50));
  const ExchangeRoute r = route(sender_row(0, 10), {receiver_row(11, 10, 0x100)});
  const Searches found = search(builder, 2, {}, Tiles{1}, r, 10, 52);
  EXPECT_EQ(found.deferred, 52u);
  EXPECT_EQ(found.checked, 53u);

  PhaseProgramBuilder deferred = builder;
  ASSERT_TRUE(deferred.append_transfer_at(2, {}, Tiles{1}, r, 52, 10));
  expect_reason(deferred.finish(), reason::sendpicp_instruction_alignment);
  ASSERT_TRUE(builder.append_transfer_at(2, {}, Tiles{1}, r, 53, 10));
  EXPECT_TRUE(builder.finish().has_value());
}

TEST(EarliestTransferOffset, OtherEncoderFailuresAreReturned) {
  // Tile 1 sends [50, 90) from operand 0x3FFFF and receives with its Pointer
  // at 63. A second receive with its Source on 63 makes a pair inside the
  // payload: a SENDPICP whose operand would run past 18 bits. That is no
  // alignment matter, so the checked search reports it instead of moving on.
  PhaseProgramBuilder builder(4);
  ExchangeRow high_send = sender_row(50, 40);
  high_send[2] |= 0x3FFFF << 3;
  ASSERT_TRUE(builder.append_transfer_at(1, {}, Tiles{2}, route(high_send, {receiver_row(120, 40)}), 0, 40));
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(sender_row(0, 10), {receiver_row(11, 10)}), 0, 10));
  const ExchangeRoute r = route(sender_row(0, 10), {receiver_row(11, 10, 0x100)});
  const Searches found = search(builder, 3, {}, Tiles{1}, r, 10, 52);
  EXPECT_EQ(found.deferred, 52u);
  expect_reason(found.checked, reason::sendpicp_operand);
}

TEST(EarliestTransferOffset, SpendsTheBudgetOnlyWhenItCovers) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(3).with_validation_budget(1);
  const ExchangeRoute r = route(sender_row(4, 16), {receiver_row(10, 16)});
  // The check of an empty sender and an empty receiver costs 1 + 1.
  EXPECT_EQ(builder.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, 5),
            std::unexpected(ExchangeError::validation_budget_exceeded()));
  EXPECT_EQ(builder.validation_budget(), 1u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(0, {}, Tiles{1}, r, 16, 5), 5u);
  EXPECT_EQ(builder.validation_budget(), 1u);

  builder = std::move(builder).with_validation_budget(100);
  EXPECT_EQ(builder.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, 5), 5u);
  EXPECT_EQ(builder.validation_budget(), 98u);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, r, 5, 16));
  EXPECT_EQ(builder.validation_budget(), 98u);
  // Now tile 0 holds one row and tile 1 three events: (1 + 1) + (3 + 1).
  EXPECT_EQ(builder.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, 200), 200u);
  EXPECT_EQ(builder.validation_budget(), 92u);
  // A loopback receiver is counted again: (1 + 1) + (3 + 1) + (1 + 1).
  const ExchangeRoute loopback = route(sender_row(40, 16), {receiver_row(10, 16), receiver_row(10, 16)});
  EXPECT_EQ(builder.earliest_transfer_offset(0, {}, Tiles{1, 0}, loopback, 16, 200), 200u);
  EXPECT_EQ(builder.validation_budget(), 84u);
  // Copies share the counter.
  const PhaseProgramBuilder copy = builder;
  EXPECT_EQ(copy.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, 300), 300u);
  EXPECT_EQ(builder.validation_budget(), 78u);
}

// Asking the checked search again from the offset it returned (the
// scheduler's confirming round) and charging the repeated check must leave
// the same budget and fail alike, whether the budget covers the second
// check or not. The sender and receiver are not empty, so that the charge
// depends on their sizes.
TEST(EarliestTransferOffset, RepeatedCheckChargesWhatAskingAgainWould) {
  const ExchangeRoute r = route(sender_row(4, 16), {receiver_row(10, 16)});
  // After the placement tile 0 holds one row and tile 1 three events: a
  // check costs (1 + 1) + (3 + 1) = 6.
  for (const std::uint64_t budget : {12u, 11u, 100u}) {
    SCOPED_TRACE(testing::Message() << "budget " << budget);
    PhaseProgramBuilder asked = PhaseProgramBuilder(3);
    ASSERT_TRUE(asked.append_transfer_at(0, {}, Tiles{1}, r, 5, 16));
    asked = std::move(asked).with_validation_budget(budget);
    PhaseProgramBuilder charged = asked.with_validation_budget(budget);

    const auto first = asked.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, 200);
    ASSERT_EQ(first, 200u);
    const auto again = asked.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, *first);

    ASSERT_EQ(charged.earliest_transfer_offset(0, {}, Tiles{1}, r, 16, 200), first);
    const auto charge = charged.charge_repeated_check(0, {}, Tiles{1}, TimedRoute(r), 16);
    EXPECT_EQ(charge.has_value(), again.has_value());
    if (again) {
      EXPECT_EQ(*again, *first);
    } else {
      EXPECT_EQ(again.error(), ExchangeError::validation_budget_exceeded());
      EXPECT_EQ(charge.error(), again.error());
    }
    EXPECT_EQ(charged.validation_budget(), asked.validation_budget());
  }
}

TEST(PhaseProgramBuilder, ReservedTileWaitsForTheSendAndGetsAProgram) {
  PhaseProgramBuilder builder(5);
  const ExchangeRoute r = route(sender_row(4, 16), {receiver_row(10, 16)});
  const auto timing = builder.append_transfer_at(0, Tiles{3}, Tiles{1}, r, 0, 16);
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->send_end, 20u);
  EXPECT_EQ(builder.schedule(3).reservation(), 20u);
  EXPECT_EQ(builder.schedule(3).horizon(), 20u);
  // The reserved tile's own next send starts its payload no earlier than 20.
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(3, {}, Tiles{2}, r, 16, 0), 16u);
  // A transfer reserving tile 3 again starts no earlier than its reservation.
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(4, Tiles{3}, Tiles{2}, r, 16, 0), 20u);
  const auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(programs->programs[3], (std::vector<std::uint32_t>{0x40A00013, 0x43A00000}));
  EXPECT_FALSE(programs->programs[4].has_value());
}

TEST(PhaseProgramBuilder, LoopbackPutsSendAndReceiveOnOneSchedule) {
  PhaseProgramBuilder builder(2);
  const ExchangeRoute r = route(sender_row(40, 16), {receiver_row(10, 16), receiver_row(10, 16)});
  const auto offset = builder.earliest_transfer_offset(0, {}, Tiles{1, 0}, r, 16, 0);
  ASSERT_EQ(offset, 0u);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1, 0}, r, 0, 16));
  EXPECT_EQ(builder.schedule(0).sender_rows().size(), 1u);
  EXPECT_EQ(builder.schedule(0).receive_events().size(), 3u);
  EXPECT_TRUE(builder.finish().has_value());
}

TEST(PhaseProgramBuilder, LoopbackControlOnTheSecondCycleOfItsOwnSendIsRejected) {
  // The send's payload starts at offset + 40; the loopback receive's Teardown
  // lies at offset + source + 16. On the first payload cycle it is set before
  // the send starts; on the second it would have to ride on the initial send
  // word, at every offset alike.
  struct Case {
    std::uint32_t source;
    bool placeable;
  };
  const Case cases[] = {{24, true}, {25, false}, {26, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    PhaseProgramBuilder builder(2);
    const ExchangeRoute r = route(sender_row(40, 16), {receiver_row(10, 16), receiver_row(c.source, 16)});
    const Searches found = search(builder, 0, {}, Tiles{1, 0}, r, 16, 0);
    const auto placed = builder.append_transfer_at(0, {}, Tiles{1, 0}, r, 0, 16);
    if (c.placeable) {
      EXPECT_EQ(found.deferred, 0u);
      EXPECT_EQ(found.checked, 0u);
      ASSERT_TRUE(placed.has_value());
      EXPECT_TRUE(builder.finish().has_value());
    } else {
      const auto rejected = std::unexpected(ExchangeError::schedule(reason::unencodable_initial_send_control));
      EXPECT_EQ(found.deferred, rejected);
      EXPECT_EQ(found.checked, rejected);
      EXPECT_EQ(placed, rejected);
      EXPECT_EQ(builder.event_cycles(), 0u);
    }
  }
}

// Encodes every active tile and caches the encodings (finish does not).
void fill_encoding_caches(const PhaseProgramBuilder& builder) {
  for (std::uint16_t t = 0; t < builder.tile_count(); ++t) {
    if (builder.schedule(t).horizon() > 0) {
      ASSERT_TRUE(builder.schedule(t).encoded().has_value());
    }
  }
}

TEST(PhaseProgramBuilder, FinishLeavesTheEncodingCachesEmpty) {
  PhaseProgramBuilder builder(2);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(point_sender, {point_receiver}), 0, 10));
  const auto programs = builder.finish();
  ASSERT_TRUE(programs.has_value());
  EXPECT_EQ(builder.schedule(0).cached_encoding(), nullptr);
  EXPECT_EQ(builder.schedule(1).cached_encoding(), nullptr);
  // A filled cache is what finish reads, and gives the same programs.
  fill_encoding_caches(builder);
  EXPECT_EQ(builder.finish(), programs);
}

TEST(PhaseProgramBuilder, CopiesShareEncodingsAndChangeApart) {
  PhaseProgramBuilder original(5);
  ASSERT_TRUE(original.append_transfer_at(0, {}, Tiles{1}, route(point_sender, {point_receiver}), 0, 10));
  const auto programs = original.finish();
  ASSERT_TRUE(programs.has_value());
  fill_encoding_caches(original);
  ASSERT_NE(original.schedule(0).cached_encoding(), nullptr);
  const std::vector<TileContent> before = contents(original);

  PhaseProgramBuilder copy = original;
  ASSERT_TRUE(copy.append_transfer_at(2, {}, Tiles{3}, route(sender_row(0, 10), {receiver_row(11, 10)}), 0, 10));
  // Tiles 0 and 1 were not touched: the copy shares their encodings.
  EXPECT_EQ(copy.schedule(0).cached_encoding(), original.schedule(0).cached_encoding());
  EXPECT_EQ(copy.schedule(1).cached_encoding(), original.schedule(1).cached_encoding());
  ASSERT_TRUE(copy.append_transfer_at(1, {}, Tiles{4}, route(sender_row(300, 10), {receiver_row(311, 10)}), 0, 10));
  EXPECT_EQ(contents(original), before);
  EXPECT_EQ(original.finish(), programs);
  const auto changed = copy.finish();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->programs[0], programs->programs[0]);
  EXPECT_NE(changed->programs[1], programs->programs[1]);
}

// A placement after a successful check joins the check's encodings into the
// placed tiles, writing into the last blocks of their earlier encodings
// unless something else still holds those. A copy made after the check
// shares those encodings: placing the same transfer on it (encoded there
// afresh) must give the same programs, the original's programs must not
// change under it, and every cached encoding must be its tile's.
TEST(PhaseProgramBuilder, CheckedPlacementLeavesCopiesTheirEncodings) {
  const ExchangeRoute r = route(point_sender, {point_receiver});
  PhaseProgramBuilder original(2);
  ASSERT_TRUE(original.append_transfer_at(0, {}, Tiles{1}, r, 0, 10));
  fill_encoding_caches(original);
  const auto offset = original.earliest_transfer_offset(0, {}, Tiles{1}, r, 10, 0);
  ASSERT_TRUE(offset.has_value()) << offset.error().message();
  const PhaseProgramBuilder unplaced = original;
  const auto unplaced_programs = unplaced.finish();
  ASSERT_TRUE(unplaced_programs.has_value());
  PhaseProgramBuilder copy = original;

  ASSERT_TRUE(original.append_transfer_at(0, {}, Tiles{1}, r, *offset, 10));
  EXPECT_EQ(unplaced.finish(), unplaced_programs);
  ASSERT_TRUE(copy.append_transfer_at(0, {}, Tiles{1}, r, *offset, 10));
  fill_encoding_caches(copy);
  EXPECT_EQ(copy.finish(), original.finish());
  for (const PhaseProgramBuilder* builder : {&std::as_const(original), &std::as_const(copy), &unplaced}) {
    for (std::uint16_t t = 0; t < builder->tile_count(); ++t) {
      const TileProgramSchedule& s = builder->schedule(t);
      const auto fresh = encoding::build_scheduled_program(s.sender_rows(), s.receive_events(), s.horizon());
      ASSERT_TRUE(fresh.has_value());
      ASSERT_NE(s.cached_encoding(), nullptr) << "tile " << t;
      EXPECT_EQ(s.cached_encoding()->program(), fresh->program()) << "tile " << t;
    }
  }
}

TEST(AppendTransferAt, FailureChangesNothing) {
  PhaseProgramBuilder builder(5);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(sender_row(0, 10), {receiver_row(11, 10)}), 0, 10));
  ASSERT_TRUE(builder.append_transfer_at(3, {}, Tiles{2}, route(sender_row(0, 10), {receiver_row(11, 10)}), 0, 10));
  fill_encoding_caches(builder);
  const std::vector<TileContent> before = contents(builder);
  const std::uint32_t cycles = builder.event_cycles();

  const ExchangeRow rx = receiver_row(11, 10, 0x40);
  struct Case {
    std::string_view name;
    std::uint16_t sender;
    Tiles reserved;
    Tiles receivers;
    std::uint32_t offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {"sender among the reserved tiles", 4, {4}, {1}, 200, ExchangeError::duplicate_tile()},
      {"reserved tile also a receiver", 4, {1}, {1}, 200, ExchangeError::duplicate_tile()},
      {"reserved tile listed twice", 4, {0, 0}, {1}, 200, ExchangeError::duplicate_tile()},
      {"receiver listed twice", 4, {}, {1, 1}, 200, ExchangeError::duplicate_tile()},
      {"reserved tile out of range", 4, {5}, {1}, 200, ExchangeError::tile(5)},
      // The sender's copy already holds the send when tile 2 rejects a
      // receive that would start inside its previous stream.
      {"second receiver overlaps its previous receive",
       4,
       {},
       {0, 2},
       0,
       ExchangeError::schedule(reason::overlapping_receive_streams)},
      {"sender's payload overlaps its previous send",
       0,
       {},
       {4},
       5,
       ExchangeError::schedule(reason::overlapping_outgoing_messages)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExchangeRoute r = route(sender_row(0, 10), std::vector<ExchangeRow>(c.receivers.size(), rx));
    EXPECT_EQ(builder.append_transfer_at(c.sender, c.reserved, c.receivers, r, c.offset, 10), std::unexpected(c.error));
    EXPECT_EQ(contents(builder), before);
    EXPECT_EQ(builder.event_cycles(), cycles);
  }
}

TEST(PhaseProgramBuilder, RejectsUnusableTransfers) {
  PhaseProgramBuilder builder(3);
  ASSERT_TRUE(builder.append_transfer_at(0, {}, Tiles{1}, route(sender_row(0, 10), {receiver_row(11, 10)}), 0, 10));
  const ExchangeRow rx = receiver_row(11, 10);
  // Source and Teardown but no Pointer.
  const ExchangeRow no_pointer = {0x41800003, 0x64028000, 0x64024640, 0x43A00000, 0, 0, 0, 0, 0};
  struct Case {
    std::string_view name;
    std::uint16_t sender;
    Tiles receivers;
    ExchangeRoute route;
    std::uint32_t min_offset;
    ExchangeError error;
  };
  const Case cases[] = {
      {"fewer receiver rows than receivers",
       0,
       {1, 2},
       route(sender_row(0, 10), {rx}),
       0,
       ExchangeError::schedule(reason::receiver_row_count)},
      {"sender out of range", 3, {1}, route(sender_row(0, 10), {rx}), 0, ExchangeError::tile(3)},
      {"receiver out of range", 0, {7}, route(sender_row(0, 10), {rx}), 0, ExchangeError::tile(7)},
      {"payload beyond the last cycle",
       2,
       {0},
       route(sender_row(4, 16), {rx}),
       max_cycle - 10,
       ExchangeError::schedule(reason::send_offset_overflow)},
      {"receive without pointer after a receive",
       2,
       {1},
       route(sender_row(0, 10), {no_pointer}),
       0,
       ExchangeError::schedule(reason::receive_pointer_event)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(c.sender, {}, c.receivers, c.route, 10, c.min_offset),
              std::unexpected(c.error));
    EXPECT_EQ(builder.earliest_transfer_offset(c.sender, {}, c.receivers, c.route, 10, c.min_offset),
              std::unexpected(c.error));
  }
}

}  // namespace
}  // namespace ipu_exchange
