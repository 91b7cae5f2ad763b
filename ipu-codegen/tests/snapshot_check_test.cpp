/*
 * Tests the checks that reject a malformed exchange-schedule snapshot and the lowering of a phase
 * into pending transfers. Each rule case builds a phase 7 snapshot from a sound word or paired
 * base transfer, edits one field, and compares the exact error text. It also requires that
 * `pending_from_problem` on the same phase fails with the same error, so the two paths cannot
 * drift apart. The other tests cover snapshot-wide limits, phase ordering and duplicates, and how
 * lowering orders and deduplicates addresses and tiles. A seeded random sweep checks that any
 * transfer the lowering accepts keeps its tile ids below the tile count.
 */
#include "ipu_codegen/exchange/snapshot_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exchange_printers.hpp"
#include "ipu_exchange/exchange_error.hpp"

namespace ipu_codegen::exchange {
namespace {

using ::testing::ElementsAre;

// Default phase width for the rule cases, so tile 15 is the last valid source or destination and
// 16 is the first invalid one.
constexpr std::uint16_t tile_count = 16;
constexpr auto paired = ExchangeItemWidth::Paired64;
// Overflow errors carry no "phase 7 transfer 1" prefix, so these cases compare against this bare
// text rather than a `snapshot_defect` message.
constexpr const char* overflowed = "exchange address arithmetic overflowed";

// Base word transfer that passes every rule: 16 Word32 words from tile 0 at 0x1000 to tile 1 at
// 0x2000. Each case changes one field of it.
ExchangeScheduleTransfer word_transfer() {
  return {.source = 0,
          .source_addresses = {0x1000},
          .destinations = {{1, 0x2000}},
          .words = 16,
          .width = ExchangeItemWidth::Word32};
}

// Base paired transfer that passes every rule: 128 words from tile 0 at 0x1000, multicast to tiles
// 2 and 3 at 0x2000.
ExchangeScheduleTransfer paired_transfer() {
  return {.source = 0,
          .source_addresses = {0x1000},
          .destinations = {{2, 0x2000}, {3, 0x2000}},
          .words = 128,
          .width = paired};
}

// Phase 7 with a sound transfer 0 to tile 1, then the transfer under test as
// transfer 1, so messages must name the right phase and transfer.
ExchangeScheduleSnapshot snapshot_with(ExchangeScheduleTransfer transfer, std::uint16_t tiles = tile_count) {
  // The transfer under test sits at index 1, behind a sound `word_transfer`, so every expected
  // message names "transfer 1" rather than 0.
  return {.schema_version = 3, .tile_count = tiles, .phases = {{7, {word_transfer(), std::move(transfer)}}}};
}

// One table row. The name becomes the SCOPED_TRACE label, so a failing row is named in the output.
struct RuleCase {
  std::string name;
  ExchangeScheduleTransfer transfer;
  // Absent: the transfer is accepted.
  std::optional<std::string> message;
};

// Takes the transfer by value, so each lambda edits a copy and the base factory output stays
// unchanged for the next row.
ExchangeScheduleTransfer with(ExchangeScheduleTransfer transfer,
                              const std::function<void(ExchangeScheduleTransfer&)>& change) {
  change(transfer);
  return transfer;
}

// Builds the full prefix that validation puts on a per-transfer defect in the snapshot made by
// `snapshot_with`.
std::string snapshot_defect(const std::string& text) {
  return "invalid exchange-schedule snapshot: phase 7 transfer 1 " + text;
}

// Checks one snapshot both ways: `validate` must give the expected outcome, and on rejection the
// lowering of the first phase must give an equal error. Accepted cases check only `validate`.
void expect_outcome(const ExchangeScheduleSnapshot& snapshot, const std::optional<std::string>& message) {
  const auto checked = snapshot.validate();
  if (!message) {
    // The streamed `error()` is evaluated only when the expectation fails, which is exactly when
    // `checked` holds an error.
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
    return;
  }
  // ASSERT rather than EXPECT, so `error()` is never read from a result that holds a value.
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), *message);
  // The scheduler's own lowering reports the same defect.
  const auto lowered = pending_from_problem(snapshot.phases[0], snapshot.tile_count);
  ASSERT_FALSE(lowered.has_value());
  EXPECT_EQ(lowered.error(), checked.error());
}

// Covers each per-transfer rule on both sides of its boundary. Several rows pin down which defect
// wins when a transfer breaks two rules.
TEST(TransferRules, AcceptAtTheLimitAndRejectJustPastIt) {
  using T = ExchangeScheduleTransfer;
  // The "fails on the count first" and "reported before" rows fix the order of the checks: word
  // count before paired payload, source overflow before a later misalignment, and a repeated tile
  // before that destination's alignment.
  const std::vector<RuleCase> cases = {
      {"plain transfer", word_transfer(), std::nullopt},
      {"last tile as source", with(word_transfer(), [](T& t) { t.source = 15; }), std::nullopt},
      {"source past the tiles", with(word_transfer(), [](T& t) { t.source = 16; }),
       snapshot_defect("has source tile 16 outside 0..16")},
      {"4148 words", with(word_transfer(), [](T& t) { t.words = 4148; }), std::nullopt},
      {"4149 words", with(word_transfer(), [](T& t) { t.words = 4149; }),
       snapshot_defect("has invalid word count 4149")},
      {"no words", with(word_transfer(), [](T& t) { t.words = 0; }), snapshot_defect("has invalid word count 0")},
      {"paired 128 words", paired_transfer(), std::nullopt},
      {"paired 4148 words", with(paired_transfer(), [](T& t) { t.words = 4148; }), std::nullopt},
      {"paired 126 words", with(paired_transfer(), [](T& t) { t.words = 126; }),
       snapshot_defect("has invalid 126-word paired payload")},
      {"paired 129 words", with(paired_transfer(), [](T& t) { t.words = 129; }),
       snapshot_defect("has invalid 129-word paired payload")},
      {"paired 4149 words fails on the count first", with(paired_transfer(), [](T& t) { t.words = 4149; }),
       snapshot_defect("has invalid word count 4149")},
      {"no source addresses", with(word_transfer(), [](T& t) { t.source_addresses.clear(); }),
       snapshot_defect("has no source addresses")},
      {"unaligned source", with(word_transfer(), [](T& t) { t.source_addresses = {0x1002}; }),
       snapshot_defect("has unaligned source address 0x1002")},
      {"unaligned later Repeat source", with(word_transfer(), [](T& t) { t.source_addresses = {0x1000, 0xabc6}; }),
       snapshot_defect("has unaligned source address 0xabc6")},
      {"paired source on 4 bytes", with(paired_transfer(), [](T& t) { t.source_addresses = {0x1004}; }),
       snapshot_defect("has unaligned source address 0x1004")},
      {"source payload ends at 0xFFFFFFFC",
       with(word_transfer(),
            [](T& t) {
              // 0xFFFFFFF0 + 3 words × 4 bytes = 0xFFFFFFFC, which still fits in 32 bits, so the
              // transfer is accepted.
              t.source_addresses = {0xFFFFFFF0};
              t.words = 3;
            }),
       std::nullopt},
      {"source payload ends at 0x100000000",
       with(word_transfer(),
            [](T& t) {
              // 0xFFFFFFF0 + 4 × 4 = 0x100000000 exceeds 32 bits, so the address arithmetic
              // overflows.
              t.source_addresses = {0xFFFFFFF0};
              t.words = 4;
            }),
       overflowed},
      {"source overflow reported before a later misalignment",
       with(word_transfer(),
            [](T& t) {
              // The first address already overflows, and that error wins even though 0x1002 after
              // it is unaligned.
              t.source_addresses = {0xFFFFFFF0, 0x1002};
              t.words = 4;
            }),
       overflowed},
      {"no destinations", with(word_transfer(), [](T& t) { t.destinations.clear(); }),
       snapshot_defect("has no destinations")},
      {"last tile as destination", with(word_transfer(), [](T& t) { t.destinations = {{15, 0x2000}}; }), std::nullopt},
      {"destination past the tiles", with(word_transfer(), [](T& t) { t.destinations = {{1, 0x2000}, {16, 0x2000}}; }),
       snapshot_defect("has invalid destination tile 16")},
      {"repeated destination tile", with(word_transfer(), [](T& t) { t.destinations = {{1, 0x2000}, {1, 0x3000}}; }),
       snapshot_defect("has invalid destination tile 1")},
      {"repeated tile reported before its misalignment",
       with(word_transfer(), [](T& t) { t.destinations = {{1, 0x2000}, {1, 0x3002}}; }),
       snapshot_defect("has invalid destination tile 1")},
      {"destinations checked in order",
       with(word_transfer(), [](T& t) { t.destinations = {{1, 0x2002}, {16, 0x2000}}; }),
       snapshot_defect("has unaligned destination address 0x2002")},
      {"paired destination on 4 bytes", with(paired_transfer(), [](T& t) { t.destinations[1].address = 0x1004; }),
       snapshot_defect("has unaligned destination address 0x1004")},
      {"destination payload ends at 0xFFFFFFFC",
       with(word_transfer(),
            [](T& t) {
              // Same arithmetic as the source case, applied to a destination address: the payload
              // ends at 0xFFFFFFFC.
              t.destinations = {{1, 0xFFFFFFF0}};
              t.words = 3;
            }),
       std::nullopt},
      {"destination payload ends at 0x100000000",
       with(word_transfer(),
            [](T& t) {
              // A fourth word would end the destination payload at 0x100000000, past 32 bits.
              t.destinations = {{1, 0xFFFFFFF0}};
              t.words = 4;
            }),
       overflowed},
  };
  // Each row is checked independently. The trace attaches the row name to any failure inside
  // `expect_outcome`.
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(snapshot_with(c.transfer), c.message);
  }
}

// The source of `word_transfer` is tile 0, so a destination on tile 0 is a loopback. It is
// accepted only when another destination exists and the address is in a different memory element
// from every source address; list order does not matter, and paired transfers never allow it.
TEST(TransferRules, LoopbackOnlyForWordMulticastInOtherElements) {
  using T = ExchangeScheduleTransfer;
  const std::vector<RuleCase> cases = {
      {"multicast, other element", with(word_transfer(), [](T& t) { t.destinations = {{1, 0x2000}, {0, 0x8000}}; }),
       std::nullopt},
      {"multicast, loopback listed first",
       with(word_transfer(), [](T& t) { t.destinations = {{0, 0x8000}, {1, 0x2000}}; }), std::nullopt},
      {"single destination", with(word_transfer(), [](T& t) { t.destinations = {{0, 0x8000}}; }),
       snapshot_defect("has invalid destination tile 0")},
      {"same element, disjoint bytes", with(word_transfer(), [](T& t) { t.destinations = {{1, 0x2000}, {0, 0x3000}}; }),
       snapshot_defect("has invalid destination tile 0")},
      {"later Repeat source in the destination's element",
       with(word_transfer(),
            [](T& t) {
              // The second source address 0x8100 falls in the same element as the loopback address
              // 0x8000, so the loopback is rejected even though the first source is far away.
              t.source_addresses = {0x1000, 0x8100};
              t.destinations = {{1, 0x2000}, {0, 0x8000}};
            }),
       snapshot_defect("has invalid destination tile 0")},
      {"payload reaching into the next element",
       with(word_transfer(),
            [](T& t) {
              // 0x3FF0 + 16 words × 4 bytes = 0x4030, so the source payload runs into the element
              // that starts at 0x4000, where the loopback destination lies.
              t.source_addresses = {0x3FF0};
              t.destinations = {{1, 0x2000}, {0, 0x4000}};
            }),
       snapshot_defect("has invalid destination tile 0")},
      {"paired multicast", with(paired_transfer(), [](T& t) { t.destinations = {{2, 0x2000}, {0, 0x10000}}; }),
       snapshot_defect("has invalid destination tile 0")},
  };
  // Same per-row loop as the boundary test, using the same phase 7 snapshot.
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_outcome(snapshot_with(c.transfer), c.message);
  }
}

// A paired source's partner tile must also be below the phase's tile count. The error here comes
// without the snapshot prefix.
TEST(TransferRules, PairedSourceNeedsAPartnerAmongThePhaseTiles) {
  // Builds a paired transfer from the given source to tiles 2 and 3. Those stay valid for 7 and 8
  // tiles, so only the partner decides the outcome.
  const auto from = [](std::uint16_t source) {
    ExchangeScheduleTransfer transfer = paired_transfer();
    transfer.source = source;
    transfer.destinations = {{2, 0x2000}, {3, 0x2000}};
    return transfer;
  };
  // C600 pairs logical tiles 2k and 2k + 1.
  expect_outcome(snapshot_with(from(5), 7), std::nullopt);
  // Tile 6's partner is tile 7 on the card, but a 7-tile phase has no tile 7.
  expect_outcome(snapshot_with(from(6), 7), "logical tile 6 is out of range");
  // With 8 tiles, tile 6's partner 7 exists, so the same transfer is accepted.
  expect_outcome(snapshot_with(from(6), 8), std::nullopt);
  // At the largest tile count, source 1471 is paired with 1470, and both are in range.
  expect_outcome(snapshot_with(from(1471), 1472), std::nullopt);
}

// Snapshot-wide limits: only schema version 3 is accepted, and tile counts are accepted from 1 to
// 1472. The {4, 0} row shows the schema version is checked before the tile count.
TEST(SnapshotCheck, SchemaVersionAndTileCount) {
  // The field is named `tiles`, not `tile_count`, because it is passed on to `snapshot_with`,
  // which needs a value for its sound transfers.
  struct Case {
    std::uint32_t schema_version;
    std::uint16_t tiles;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {3, 16, std::nullopt},
      {2, 16, "invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)"},
      {4, 16, "invalid exchange-schedule snapshot: unsupported schema version 4 (expected 3)"},
      {4, 0, "invalid exchange-schedule snapshot: unsupported schema version 4 (expected 3)"},
      {3, 0, "invalid exchange-schedule snapshot: tile count 0 is outside the C600 topology"},
      {3, 1473, "invalid exchange-schedule snapshot: tile count 1473 is outside the C600 topology"},
      {3, 1472, std::nullopt},
      {3, 2, std::nullopt},
  };
  // Every row carries the same sound transfers, so any failure comes from the two fields set in
  // that row.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "schema " << c.schema_version << " tiles " << c.tiles);
    ExchangeScheduleSnapshot snapshot = snapshot_with(word_transfer(), c.tiles);
    snapshot.schema_version = c.schema_version;
    const auto checked = snapshot.validate();
    // Accepted rows need only the first expectation. Rejected rows also have their message
    // compared.
    EXPECT_EQ(checked.has_value(), !c.message);
    if (c.message) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), *c.message);
    }
  }
}

// Phase ids must be unique, though not sorted, and each phase is fully checked when reached. An
// empty snapshot is valid.
TEST(SnapshotCheck, PhasesInOrderWithUniqueIds) {
  ExchangeScheduleTransfer bad = word_transfer();
  bad.words = 0;
  // A sound phase 4 that is reused as the repeat in the duplicate cases.
  const ExchangeScheduleProblem good_4{4, {word_transfer()}};
  // A phase 4 whose third transfer, at index 2, has zero words.
  const ExchangeScheduleProblem bad_4{4, {word_transfer(), word_transfer(), bad}};

  const ExchangeScheduleSnapshot empty{.schema_version = 3, .tile_count = 1, .phases = {}};
  EXPECT_TRUE(empty.validate().has_value());

  // A phase with no transfers is accepted.
  const ExchangeScheduleSnapshot distinct{.schema_version = 3, .tile_count = 16, .phases = {good_4, {5, {}}}};
  EXPECT_TRUE(distinct.validate().has_value());

  // The repeat of phase 4 is found even with phase 9 between the two copies.
  const ExchangeScheduleSnapshot duplicate{.schema_version = 3, .tile_count = 16, .phases = {good_4, {9, {}}, good_4}};
  EXPECT_EQ(duplicate.validate().error().message(), "invalid exchange-schedule snapshot: duplicate phase 4");

  // The first of the two phases 4 is checked before the second is seen.
  const ExchangeScheduleSnapshot bad_first{.schema_version = 3, .tile_count = 16, .phases = {bad_4, good_4}};
  EXPECT_EQ(bad_first.validate().error().message(),
            "invalid exchange-schedule snapshot: phase 4 transfer 2 has invalid word count 0");
}

// Lowers seven transfers and checks that indices, tiles, addresses and memory elements follow the
// input order.
TEST(PendingFromProblem, LowersEveryTransferInOrder) {
  ExchangeScheduleProblem problem{3, {}};
  // Six word transfers from tiles 0 to 5. Their second destinations are 10 to 15, all below the
  // 16-tile count.
  for (std::uint16_t source = 0; source < 6; ++source) {
    ExchangeScheduleTransfer transfer = word_transfer();
    transfer.source = source;
    // Every transfer names tile 9, which must not count as a repeat of an
    // earlier transfer's destination.
    transfer.destinations = {{9, 0x100}, {static_cast<std::uint16_t>(source + 10), 0x200}};
    problem.transfers.push_back(transfer);
  }
  ExchangeScheduleTransfer paired_6 = paired_transfer();
  paired_6.source = 6;
  // The paired source lists 0x9000 before 0x1000, and that order must survive in
  // `source_elements`.
  paired_6.source_addresses = {0x9000, 0x1000};
  problem.transfers.push_back(paired_6);

  // `pending_from_problem` is called directly here, with no snapshot-level `validate` first.
  const auto pending = pending_from_problem(problem, tile_count);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_EQ(pending->size(), 7u);

  const PendingTransfer& fifth = (*pending)[5];
  // `value` pairs the transfer's index within the phase with 0, so the fifth entry has id 5.
  EXPECT_EQ(fifth.value, (std::pair<BlockValueId, std::uint32_t>{5, 0}));
  EXPECT_EQ(fifth.source, 5);
  EXPECT_EQ(fifth.paired_source, std::nullopt);
  EXPECT_EQ(fifth.destinations, (std::vector<ExchangeScheduleDestination>{{9, 0x100}, {15, 0x200}}));
  EXPECT_EQ(fifth.source_addresses, std::vector<std::uint32_t>{0x1000});
  EXPECT_EQ(fifth.words, 16u);
  EXPECT_EQ(fifth.width, ExchangeItemWidth::Word32);
  // Source address 0x1000 maps to element 0.
  EXPECT_THAT(fifth.source_elements, ElementsAre(ExchangeMemoryElement{false, 0}));

  const PendingTransfer& sixth = (*pending)[6];
  EXPECT_EQ(sixth.value, (std::pair<BlockValueId, std::uint32_t>{6, 0}));
  EXPECT_EQ(sixth.paired_source, std::uint16_t{7});
  EXPECT_EQ(sixth.width, paired);
  // One element per source address, in input order: 0x9000 gives element 2 and 0x1000 gives
  // element 0.
  EXPECT_THAT(sixth.source_elements, ElementsAre(ExchangeMemoryElement{false, 0}, ExchangeMemoryElement{false, 2}));
}

// Repeated source addresses are lowered once each, in snapshot order, so the
// first iteration's address stays first; short and long lists alike.
TEST(PendingFromProblem, ListsEachSourceAddressOnce) {
  // `lowered` is the expected address list after lowering: each address once, at the place it
  // first appeared.
  struct Case {
    std::string name;
    std::vector<std::uint32_t> addresses;
    std::vector<std::uint32_t> lowered;
  };
  std::vector<Case> cases = {
      {"distinct", {0x3000, 0x1000, 0x2000}, {0x3000, 0x1000, 0x2000}},
      {"repeats after the first", {0x3000, 0x1000, 0x3000, 0x1000, 0x2000}, {0x3000, 0x1000, 0x2000}},
      {"one address many times", std::vector<std::uint32_t>(40, 0x4000), {0x4000}},
  };
  // A long list cycling backwards through twenty buffers, and a long list
  // without repeats, which is kept as it is.
  Case cycling{"long cycle", {}, {}};
  Case long_distinct{"long distinct", {}, {}};
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // i % 20 runs 0..19, so addresses cycle 0x1400, 0x1300, … 0x100 and repeat 50 times over the
    // 1000 entries.
    cycling.addresses.push_back(0x100 * (20 - i % 20));
    // 0x40000 − 4i gives 1000 distinct, 4-byte-aligned addresses that decrease, so nothing is
    // removed and nothing is sorted.
    long_distinct.addresses.push_back(0x40000 - 4 * i);
  }
  for (std::uint32_t i = 0; i < 20; ++i) {
    // The first 20 entries of the cycle are its full set, in first-seen order.
    cycling.lowered.push_back(0x100 * (20 - i));
  }
  long_distinct.lowered = long_distinct.addresses;
  cases.push_back(cycling);
  cases.push_back(long_distinct);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeScheduleTransfer transfer = word_transfer();
    // One word keeps even 0x40000 far from address overflow, so only deduplication can change the
    // list.
    transfer.words = 1;
    transfer.source_addresses = c.addresses;
    // Lowers a phase 0 problem holding only this transfer.
    const auto pending = pending_from_problem({0, {transfer}}, tile_count);
    ASSERT_TRUE(pending.has_value()) << pending.error().message();
    EXPECT_EQ(pending->front().source_addresses, c.lowered);
  }
}

// Whatever the check lets through, every tile id that later stages use to
// index their per-tile tables is below the tile count.
TEST(PendingFromProblem, AcceptedTransfersKeepEveryTileInRange) {
  // Counts the seeds whose transfer was accepted, so the final check can require enough coverage.
  std::size_t accepted = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    // A fresh generator per seed makes every failing seed reproducible alone.
    std::mt19937 random(seed);
    auto uniform = [&](std::uint32_t low, std::uint32_t high) {
      return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
    };
    // Between 1 and 9 tiles, so a paired source near the top may have no partner in range.
    const auto tiles = static_cast<std::uint16_t>(uniform(1, 9));
    ExchangeScheduleTransfer transfer;
    transfer.width = uniform(0, 1) == 0 ? ExchangeItemWidth::Word32 : paired;
    // The range is inclusive of `tiles`, so some sources are one past the last tile and must be
    // rejected.
    transfer.source = static_cast<std::uint16_t>(uniform(0, tiles));
    // Paired transfers always use 128 words, a count the rule cases accept, so their rejections
    // come from tiles or addresses.
    transfer.words = transfer.width == paired ? 128 : uniform(1, 64);
    // Multiples of 8 satisfy alignment for both widths, so address alignment never causes a
    // rejection here.
    transfer.source_addresses = {8 * uniform(0, 4096)};
    for (std::uint32_t i = uniform(1, 3); i > 0; --i) {
      // Destination tiles may equal `tiles`, repeat each other, or equal the source, which gives
      // rejected transfers and some loopbacks.
      transfer.destinations.push_back({static_cast<std::uint16_t>(uniform(0, tiles)), 8 * uniform(0, 4096)});
    }
    const auto pending = pending_from_problem({0, {transfer}}, tiles);
    // Only accepted transfers are checked. Rejections are expected and skipped.
    if (!pending) {
      continue;
    }
    ++accepted;
    const PendingTransfer& lowered = pending->front();
    EXPECT_LT(lowered.source, tiles);
    // With no partner, `value_or(0)` yields 0, which is always below `tiles` because `tiles` is at
    // least 1.
    EXPECT_LT(lowered.paired_source.value_or(0), tiles);
    for (const ExchangeScheduleDestination& destination : lowered.destinations) {
      EXPECT_LT(destination.tile, tiles);
    }
  }
  // The generator must exercise the accepting side too.
  EXPECT_GT(accepted, 50u);
}

}  // namespace
}  // namespace ipu_codegen::exchange
