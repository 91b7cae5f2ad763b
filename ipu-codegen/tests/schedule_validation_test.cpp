/*
 * Checks validate_exchange_schedule against one hand-built valid phase 4 on 7 tiles. Each test
 * case builds a fresh PhaseFixture, changes one thing in the phase or the problem, and validates.
 * The corruption table pins the exact Invariant message for each broken rule. Other cases confirm
 * that touching intervals and overlaps on different memory elements still pass, that decoder and
 * topology errors come back unchanged, and how a zero-tile phase behaves.
 */
#include "ipu_codegen/exchange/schedule_validation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "exchange_printers.hpp"
#include "ipu_exchange/instruction_words.hpp"

namespace ipu_codegen::exchange {
namespace {

using Kind = ExchangeActivityKind;

// Builds one ExchangeActivity. start and end bound the bus use and memory_end bounds the memory
// use. The fixture always keeps end <= memory_end: for example, T0's receive on tile 1 holds the
// bus over 14..30 and memory until 31. The corruption cases show that the validator rejects end >
// memory_end.
ExchangeActivity activity(Kind kind, std::uint32_t transfer, std::uint32_t start, std::uint32_t end,
                          std::uint32_t memory_end, std::uint32_t address, std::uint32_t words) {
  ExchangeActivity a;
  a.kind = kind;
  a.transfer = transfer;
  a.start_cycle = start;
  a.end_cycle = end;
  a.memory_end_cycle = memory_end;
  a.address = address;
  a.words = words;
  return a;
}

// A program that decodes to `horizon` cycles: delays, then Return.
std::vector<std::uint32_t> program_of(std::uint32_t horizon) {
  std::vector<std::uint32_t> words;
  // A zero horizon adds no delay word, so an idle tile's program is the Return word alone.
  if (horizon > 0) {
    // The program is a single delay of exactly `horizon` cycles. The "decoded horizon differs"
    // case relies on program_of(33) decoding to 33 where the tile horizon says 34.
    words.push_back(ipu_exchange::delay_word(horizon));
  }
  words.push_back(ipu_exchange::return_word);
  return words;
}

// A valid scheduled phase 4 on 7 tiles (C600 pairs tiles 2 and 3):
//   T0: tile 0 -> tile 1, 16 words, two Repeat source addresses 0x1000 and 0x9000
//   T1: tile 1 -> tiles 0, 4 and 3, 8 words (multicast)
//   T2: tile 2 -> tile 5, 128 words Paired64, tile 3 lends its transmit
//   T3: tile 0 -> tile 4, 4 words, right after T0 on tile 0's send bus
//   T4: tile 3 -> tile 5, 4 words, right after the borrowed transmit
// Tile 6 takes no part. Touching intervals, a send and a receive overlapping
// on tile 1 (different memory elements) and a partner-busy overlapping a
// receive on tile 3 are all allowed.
struct PhaseFixture {
  PhaseFixture() {
    // The lambda takes words before destinations but passes them on in the aggregate's field
    // order: source, addresses, destinations, words, width.
    const auto transfer = [](std::uint16_t source, std::vector<std::uint32_t> addresses, std::uint32_t words,
                             std::vector<ExchangeScheduleDestination> destinations,
                             ExchangeItemWidth width = ExchangeItemWidth::Word32) {
      return ExchangeScheduleTransfer{source, std::move(addresses), std::move(destinations), words, width};
    };
    // Must equal phase.phase below; the "wrong phase id" case breaks only the phase side.
    problem.phase = 4;
    // The index in this vector is the `transfer` number that every activity refers to, so T3 is
    // transfers[3].
    problem.transfers = {
        transfer(0, {0x1000, 0x9000}, 16, {{1, 0x2000}}),
        transfer(1, {0x4000}, 8, {{0, 0x8000}, {4, 0x300}, {3, 0x700}}),
        transfer(2, {0x20000}, 128, {{5, 0x40000}}, ExchangeItemWidth::Paired64),
        transfer(0, {0x30000}, 4, {{4, 0x400}}),
        transfer(3, {0x500}, 4, {{5, 0x600}}),
    };
    // One list per tile. A send's bus interval spans exactly its word count: T0 runs 10..26 for 16
    // words, and T2 runs 34..162 for 128 words. T3 begins at 26, the cycle T0 ends, and T4 begins
    // at 162. Tile 3's PartnerBusy copies T2's interval and address. Receives lag their send by 4
    // cycles (T0 sends at 10 and arrives at 14). T1's three multicast receives share 30..38, with
    // memory held until 40.
    phase.activities = {
        {activity(Kind::Send, 0, 10, 26, 26, 0x1000, 16), activity(Kind::Send, 3, 26, 30, 30, 0x30000, 4),
         activity(Kind::Receive, 1, 30, 38, 40, 0x8000, 8)},
        {activity(Kind::Receive, 0, 14, 30, 31, 0x2000, 16), activity(Kind::Send, 1, 26, 34, 34, 0x4000, 8)},
        {activity(Kind::Send, 2, 34, 162, 162, 0x20000, 128)},
        {activity(Kind::Receive, 1, 30, 38, 40, 0x700, 8), activity(Kind::PartnerBusy, 2, 34, 162, 162, 0x20000, 128),
         activity(Kind::Send, 4, 162, 166, 166, 0x500, 4)},
        {activity(Kind::Receive, 1, 30, 38, 40, 0x300, 8), activity(Kind::Receive, 3, 38, 42, 42, 0x400, 4)},
        {activity(Kind::Receive, 2, 38, 166, 169, 0x40000, 128), activity(Kind::Receive, 4, 166, 170, 170, 0x600, 4)},
        {},
    };
    // Each horizon here equals the latest memory_end_cycle on its tile. For tile 0 that is max(26,
    // 30, 40) = 40, and for tile 4 it is max(40, 42) = 42.
    phase.tile_horizons = {40, 34, 162, 166, 42, 170, 0};
    for (const std::uint32_t horizon : phase.tile_horizons) {
      // A tile counts as active exactly when its horizon is non-zero, so tile 6 is the only
      // inactive one.
      phase.active.push_back(horizon != 0);
      phase.programs.push_back(program_of(horizon));
    }
    // The validator requires every per-tile table to have exactly tile_count entries. The size
    // cases break each table by one entry.
    phase.incoming_bases.assign(tile_count, 0);
    // Empty for every tile, because a standalone phase must carry no repeat patches.
    phase.repeat_patches.assign(tile_count, {});
    phase.phase = 4;
    // The phase horizon is the largest tile horizon: tile 5's 170.
    phase.horizon_cycles = 170;
  }

  // Makes a tile take no part at all.
  void idle(std::uint16_t tile) {
    // All four per-tile views are reset together so that an idled tile stays self-consistent. Any
    // failure then comes from other tiles that still depend on it, such as tile 2's Paired64 send
    // needing partner tile 3.
    phase.activities[tile].clear();
    phase.active[tile] = false;
    phase.tile_horizons[tile] = 0;
    phase.programs[tile] = program_of(0);
  }

  [[nodiscard]] std::expected<void, ExchangeLoweringError> validate() const {
    return validate_exchange_schedule(tile_count, problem, phase);
  }

  // The seven entries match the seven lists in activities and tile_horizons.
  std::uint16_t tile_count = 7;
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;
};

TEST(ValidateExchangeScheduleTest, HandBuiltPhasePasses) {
  const PhaseFixture fixture;
  const auto result = fixture.validate();
  EXPECT_TRUE(result.has_value()) << result.error().message();
}

struct CorruptionCase {
  std::string name;
  // Mutates a freshly built fixture, so each case breaks exactly one rule.
  std::function<void(PhaseFixture&)> corrupt;
  std::string message;  // after "exchange-schedule invariant failed: "
};

TEST(ValidateExchangeScheduleTest, EachCorruptionFailsWithItsMessage) {
  const std::vector<CorruptionCase> cases = {
      {"wrong phase id", [](PhaseFixture& f) { f.phase.phase = 5; }, "phase id 5 differs from snapshot phase 4"},
      {"active table one entry short", [](PhaseFixture& f) { f.phase.active.pop_back(); },
       "phase 4 has 6 active entries for 7 tiles"},
      {"programs table one entry short", [](PhaseFixture& f) { f.phase.programs.pop_back(); },
       "phase 4 has 6 programs entries for 7 tiles"},
      {"incoming bases one entry long", [](PhaseFixture& f) { f.phase.incoming_bases.push_back(0); },
       "phase 4 has 8 incoming bases entries for 7 tiles"},
      {"tile horizons one entry short", [](PhaseFixture& f) { f.phase.tile_horizons.pop_back(); },
       "phase 4 has 6 tile horizons entries for 7 tiles"},
      {"activities one entry short", [](PhaseFixture& f) { f.phase.activities.pop_back(); },
       "phase 4 has 6 activities entries for 7 tiles"},
      {"repeat patches one entry short", [](PhaseFixture& f) { f.phase.repeat_patches.pop_back(); },
       "phase 4 has 6 repeat patches entries for 7 tiles"},
      {"a repeat patch", [](PhaseFixture& f) { f.phase.repeat_patches[3].push_back({0, {0x43A00000}}); },
       "standalone phase 4 unexpectedly contains repeat patches"},
      {"phase horizon off by one", [](PhaseFixture& f) { f.phase.horizon_cycles = 171; },
       "phase 4 horizon 171 differs from maximum tile horizon 170"},
      {"decoded horizon differs", [](PhaseFixture& f) { f.phase.programs[1] = program_of(33); },
       "phase 4 tile 1 decoded horizon 33 differs from 34"},
      {"active tile flagged inactive", [](PhaseFixture& f) { f.phase.active[4] = false; },
       "phase 4 tile 4 has inconsistent active state"},
      {"idle tile flagged active", [](PhaseFixture& f) { f.phase.active[6] = true; },
       "phase 4 tile 6 has inconsistent active state"},
      {"inactive tile with a horizon",
       [](PhaseFixture& f) {
         // The horizon and the program are changed together so the decoded horizon still agrees.
         // Only the inactive flag of tile 6 is then inconsistent.
         f.phase.tile_horizons[6] = 5;
         f.phase.programs[6] = program_of(5);
       },
       "phase 4 tile 6 has inconsistent active state"},
      {"inactive tile with an activity",
       [](PhaseFixture& f) { f.phase.activities[6].push_back(activity(Kind::Receive, 3, 0, 0, 0, 0x400, 4)); },
       "phase 4 tile 6 has inconsistent active state"},
      {"idle partner of a Paired64 source", [](PhaseFixture& f) { f.idle(3); },
       "phase 4 tile 3 has inconsistent active state"},
      {"memory use past the tile horizon", [](PhaseFixture& f) { f.phase.activities[5][1].memory_end_cycle = 171; },
       "phase 4 tile 5 transfer 4 has invalid cycle interval"},
      {"bus use ends after memory use", [](PhaseFixture& f) { f.phase.activities[0][2].end_cycle = 41; },
       "phase 4 tile 0 transfer 1 has invalid cycle interval"},
      {"ends before it starts", [](PhaseFixture& f) { f.phase.activities[1][0].start_cycle = 31; },
       "phase 4 tile 1 transfer 0 has invalid cycle interval"},
      {"missing transfer", [](PhaseFixture& f) { f.phase.activities[4][1].transfer = 5; },
       "phase 4 tile 4 references missing transfer 5"},
      {"wrong word count", [](PhaseFixture& f) { f.phase.activities[4][0].words = 9; },
       "phase 4 tile 4 transfer 1 has wrong word count"},
      {"send on the wrong tile",
       [](PhaseFixture& f) { f.phase.activities[4].push_back(activity(Kind::Send, 3, 0, 4, 4, 0x30000, 4)); },
       "phase 4 transfer 3 has a mismatched send activity"},
      {"send from the second source address", [](PhaseFixture& f) { f.phase.activities[0][0].address = 0x9000; },
       "phase 4 transfer 0 has a mismatched send activity"},
      {"receive at the wrong address", [](PhaseFixture& f) { f.phase.activities[4][0].address = 0x304; },
       "phase 4 transfer 1 has an unexpected receive activity on tile 4"},
      {"receive on a tile that is no destination",
       [](PhaseFixture& f) { f.phase.activities[2].push_back(activity(Kind::Receive, 3, 0, 4, 4, 0x400, 4)); },
       "phase 4 transfer 3 has an unexpected receive activity on tile 2"},
      {"partner-busy for a Word32 transfer",
       [](PhaseFixture& f) { f.phase.activities[1].push_back(activity(Kind::PartnerBusy, 0, 0, 10, 10, 0x1000, 16)); },
       "phase 4 transfer 0 has a mismatched partner-busy activity"},
      {"partner-busy on a tile that is not the partner",
       [](PhaseFixture& f) {
         // Tile 2's partner is tile 3 (2 ^ 1), so a partner-busy on tile 5 matches no partner.
         f.phase.activities[5].push_back(activity(Kind::PartnerBusy, 2, 0, 128, 128, 0x20000, 128));
       },
       "phase 4 transfer 2 has a mismatched partner-busy activity"},
      {"partner-busy at the wrong address", [](PhaseFixture& f) { f.phase.activities[3][1].address = 0x20008; },
       "phase 4 transfer 2 has a mismatched partner-busy activity"},
      {"two overlapping sends",
       [](PhaseFixture& f) { f.phase.activities[0][1] = activity(Kind::Send, 3, 25, 29, 29, 0x30000, 4); },
       "phase 4 tile 0 has overlapping Send bus intervals"},
      {"two overlapping receives",
       [](PhaseFixture& f) { f.phase.activities[4][1] = activity(Kind::Receive, 3, 37, 41, 42, 0x400, 4); },
       "phase 4 tile 4 has overlapping Receive bus intervals"},
      // 0x8000..0x8020 shares the 16 KiB element at 0x8000 with the second
      // Repeat source span 0x9000..0x9040 of T0, not with the first.
      {"receive writes an element a concurrent send reads at its second address",
       [](PhaseFixture& f) { f.phase.activities[0][2] = activity(Kind::Receive, 1, 20, 28, 30, 0x8000, 8); },
       "phase 4 tile 0 overlaps send/receive access to one SRAM element"},
      // A receive whose memory use starts first and outlasts T0's send, with
      // which it shares no element, until T3's send reads its element.
      {"receive that outlasts an unrelated send into the next one",
       [](PhaseFixture& f) {
         // The problem's destination moves with the activity so the receive itself stays matched.
         // 0x30040 lies in the same 16 KiB element as T3's source 0x30000. The receive's memory
         // use (0..28) reaches into T3's send (26..30), although it never overlaps T0's send in an
         // element.
         f.problem.transfers[1].destinations[0].address = 0x30040;
         f.phase.activities[0][2] = activity(Kind::Receive, 1, 0, 8, 28, 0x30040, 8);
       },
       "phase 4 tile 0 overlaps send/receive access to one SRAM element"},
      {"send that starts before the borrowed transmit and runs into it",
       [](PhaseFixture& f) {
         // The problem's source address is changed with the activity so the send still matches T4.
         // Its bus interval 20..35 starts before the borrowed transmit 34..162 and ends inside it.
         f.problem.transfers[4].source_addresses = {0x10000};
         f.phase.activities[3][2] = activity(Kind::Send, 4, 20, 35, 35, 0x10000, 4);
       },
       "phase 4 tile 3 overlaps borrowed and local transmit intervals"},
      {"send during the borrowed transmit",
       [](PhaseFixture& f) { f.phase.activities[3][2] = activity(Kind::Send, 4, 161, 165, 166, 0x500, 4); },
       "phase 4 tile 3 overlaps borrowed and local transmit intervals"},
      {"missing send", [](PhaseFixture& f) { f.phase.activities[0].erase(f.phase.activities[0].begin() + 1); },
       "phase 4 transfer 3 has 0 send activities"},
      {"doubled send",
       [](PhaseFixture& f) { f.phase.activities[0].push_back(activity(Kind::Send, 3, 30, 34, 34, 0x30000, 4)); },
       "phase 4 transfer 3 has 2 send activities"},
      {"missing partner-busy", [](PhaseFixture& f) { f.phase.activities[3].erase(f.phase.activities[3].begin() + 1); },
       "phase 4 transfer 2 has 0 partner-busy activities, expected 1"},
      {"doubled partner-busy",
       [](PhaseFixture& f) {
         // A second partner-busy that otherwise matches T2 exactly, so only the count check can
         // reject it.
         f.phase.activities[3].push_back(activity(Kind::PartnerBusy, 2, 0, 128, 128, 0x20000, 128));
       },
       "phase 4 transfer 2 has 2 partner-busy activities, expected 1"},
      {"missing receive", [](PhaseFixture& f) { f.phase.activities[4].pop_back(); },
       "phase 4 transfer 3 does not have exactly one activity per destination"},
      {"doubled receive",
       [](PhaseFixture& f) { f.phase.activities[4].push_back(activity(Kind::Receive, 3, 0, 4, 4, 0x400, 4)); },
       "phase 4 transfer 3 does not have exactly one activity per destination"},
  };
  // The loop builds a new fixture per case so corruptions never accumulate, and SCOPED_TRACE names
  // the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture fixture;
    c.corrupt(fixture);
    const auto result = fixture.validate();
    // ASSERT_FALSE ends the test at the first case that unexpectedly validates, before
    // result.error() is read from a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ExchangeLoweringError::Kind::Invariant);
    EXPECT_EQ(result.error().message(), "exchange-schedule invariant failed: " + c.message);
  }
}

TEST(ValidateExchangeScheduleTest, TouchingAndUnrelatedOverlapsPass) {
  struct Case {
    std::string name;
    std::function<void(PhaseFixture&)> change;
  };
  // Each change keeps the phase valid. A memory end equal to the tile horizon, an end that meets a
  // start, and a different activity order within one tile are all accepted.
  const std::vector<Case> cases = {
      {"memory use ends at the tile horizon", [](PhaseFixture& f) { f.phase.activities[4][1].memory_end_cycle = 42; }},
      // The receive at 0x8000 overlaps the send of T3 (source 0x30000) only.
      {"concurrent send and receive on different elements",
       [](PhaseFixture& f) { f.phase.activities[0][2] = activity(Kind::Receive, 1, 26, 34, 40, 0x8000, 8); }},
      {"receive touching the end of a send's memory use",
       [](PhaseFixture& f) { f.phase.activities[0][2] = activity(Kind::Receive, 1, 0, 8, 10, 0x8000, 8); }},
      {"receives in another order",
       [](PhaseFixture& f) { std::swap(f.phase.activities[5][0], f.phase.activities[5][1]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseFixture fixture;
    c.change(fixture);
    const auto result = fixture.validate();
    // The message is streamed only on failure, when result holds an error.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
}

TEST(ValidateExchangeScheduleTest, ErrorsOfDecoderAndTopologyPassUnchanged) {
  PhaseFixture truncated;
  // A lone word that the decoder reports as a truncated SENDPICP payload. The decoder's own error
  // must come back wrapped without any rewording.
  truncated.phase.programs[2] = {0xF0000000};
  auto result = truncated.validate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error(),
      ExchangeLoweringError(ipu_exchange::ExchangeError::schedule(ipu_exchange::reason::truncated_sendpicp_payload)));

  // A Paired64 source outside the C600 card has no partner.
  PhaseFixture off_card;
  off_card.problem.transfers[2].source = 1500;
  result = off_card.validate();
  ASSERT_FALSE(result.has_value());
  // The topology's tile error for 1500 is passed through rather than turned into an invariant
  // message.
  EXPECT_EQ(result.error(), ExchangeLoweringError(ipu_exchange::ExchangeError::tile(1500)));
}

TEST(ValidateExchangeScheduleTest, NoTiles) {
  PhysicalExchangePhase empty;
  empty.phase = 4;
  ExchangeScheduleProblem problem{4, {}};
  // With no tiles and no transfers, every per-tile table is empty and validation passes.
  EXPECT_TRUE(validate_exchange_schedule(0, problem, empty).has_value());

  // With zero tiles no send activity can exist, so the first transfer fails the send count check.
  problem.transfers.push_back(ExchangeScheduleTransfer{0, {0}, {{1, 0}}, 1, ExchangeItemWidth::Word32});
  const auto result = validate_exchange_schedule(0, problem, empty);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "exchange-schedule invariant failed: phase 4 transfer 0 has 0 send activities");
}

}  // namespace
}  // namespace ipu_codegen::exchange
