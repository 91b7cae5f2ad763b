// The fuzz decoder must turn almost any bytes into a problem that passes the
// transfer rules, or the scheduling target would spend its time on refusals.
#include "ploverkit_fuzz/fuzzed_problem.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ploverkit_fuzz/fuzz_cases.hpp"

namespace ploverkit_fuzz {
namespace {

using ipu_codegen::exchange::ExchangeItemWidth;

// Uniform bytes 0..255 drawn from the given engine, so a fixed seed gives the same inputs each
// run.
std::vector<std::uint8_t> random_bytes(std::mt19937& engine, std::size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& value : bytes) {
    value = static_cast<std::uint8_t>(byte(engine));
  }
  return bytes;
}

// One transfer record: flags, source, words, source address, then four
// destinations of tile and address.
std::vector<std::uint8_t> record(std::uint8_t flags, std::uint8_t source, std::uint16_t words,
                                 std::vector<std::uint8_t> destination_tiles) {
  // The word count is stored low byte first; the two address bytes that follow are the same for
  // every record.
  std::vector<std::uint8_t> bytes{
      flags, source, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8), 0x10, 0x00};
  // Pads the destination list with tile 0 so each record has its full length whatever the caller
  // passes.
  destination_tiles.resize(fuzzed_max_destinations, 0);
  for (const std::uint8_t tile : destination_tiles) {
    bytes.insert(bytes.end(), {tile, 0x00, 0x20});
  }
  return bytes;
}

TEST(FuzzedProblemTest, TakesTheTileCountAndWholeRecordsOnly) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint16_t tiles;
    std::size_t transfers;
  };
  // The expected tile count is written as 2 + byte % 15, so a first byte of 7 gives 9.
  const Case cases[] = {
      {"empty", 0, 2, 0},
      {"tile byte only", 1, 2 + 7 % 15, 0},
      {"one byte short of a record", fuzzed_transfer_bytes, 2 + 7 % 15, 0},
      {"one record", 1 + fuzzed_transfer_bytes, 2 + 7 % 15, 1},
      {"records past the cap", 1 + 40 * fuzzed_transfer_bytes, 2 + 7 % 15, fuzzed_max_transfers},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Every byte is 7, so the tile byte and all record fields are the same value.
    const std::vector<std::uint8_t> bytes(test.size, 7);
    const FuzzedProblem decoded = decode_fuzzed_problem(bytes);
    EXPECT_EQ(decoded.tile_count, test.tiles);
    EXPECT_EQ(decoded.problem.transfers.size(), test.transfers);
  }
  const std::vector<std::uint8_t> widest{255};
  // Byte 255 checks the top of the tile byte's range against the cap.
  EXPECT_LE(decode_fuzzed_problem(widest).tile_count, fuzzed_max_tiles);
}

TEST(FuzzedProblemTest, RepairsFieldsThatOnlyFailTogether) {
  // Seven tiles (byte 5): tile 6's paired partner lies outside the phase.
  std::vector<std::uint8_t> bytes{5};
  // Each record breaks a rule only in combination with its fields or the tile count; the
  // expectations below give the repaired form the decoder must produce.
  for (const auto& transfer : {record(1, 6, 0, {0}),             // paired without partner
                               record(0, 2, 9, {2, 3}),          // loopback in a one-destination transfer
                               record(6, 1, 9, {4, 4, 1, 5}),    // repeated tile, sound loopback
                               record(0, 3, 9, {3})}) {          // only destination is the source
    bytes.insert(bytes.end(), transfer.begin(), transfer.end());
  }
  const FuzzedProblem decoded = decode_fuzzed_problem(bytes);
  ASSERT_EQ(decoded.tile_count, 7);
  ASSERT_EQ(decoded.problem.transfers.size(), 4u);
  const auto& transfers = decoded.problem.transfers;
  // The unpartnered paired transfer must fall back to Word32, and its zero word count must become
  // 128.
  EXPECT_EQ(transfers[0].width, ExchangeItemWidth::Word32);
  EXPECT_EQ(transfers[0].words, 128u);
  // The loopback tile 2 must be dropped, leaving tile 3 as the only destination.
  ASSERT_EQ(transfers[1].destinations.size(), 1u);
  EXPECT_EQ(transfers[1].destinations[0].tile, 3);
  ASSERT_EQ(transfers[2].destinations.size(), 3u);
  EXPECT_EQ(transfers[2].destinations[1].tile, 1);  // the loopback stays
  // A sole destination equal to the source must be replaced, here by tile 4.
  ASSERT_EQ(transfers[3].destinations.size(), 1u);
  EXPECT_EQ(transfers[3].destinations[0].tile, 4);
  // The repaired problem must be accepted by the same conversion the scheduler uses.
  EXPECT_TRUE(ipu_codegen::exchange::pending_from_problem(decoded.problem, decoded.tile_count).has_value());
}

TEST(FuzzedProblemTest, RandomBytesDecodeToProblemsThatPassTheTransferRules) {
  std::mt19937 engine(12);
  // Sizes run from empty to one tile byte plus 40 records, covering partial tails and counts past
  // the cap.
  std::uniform_int_distribution<std::size_t> size(0, 1 + 40 * fuzzed_transfer_bytes);
  for (int trial = 0; trial < 2000; ++trial) {
    const std::vector<std::uint8_t> bytes = random_bytes(engine, size(engine));
    const FuzzedProblem decoded = decode_fuzzed_problem(bytes);
    const auto pending = ipu_codegen::exchange::pending_from_problem(decoded.problem, decoded.tile_count);
    ASSERT_TRUE(pending.has_value()) << "trial " << trial << ": " << pending.error().message();
  }
}

// Schedule then validate, the fuzz case itself, on random problems.
TEST(FuzzedProblemTest, RandomProblemsScheduleIntoValidSchedulesOrFailCleanly) {
  // The fixed seed keeps the count of accepted trials reproducible.
  std::mt19937 engine(1212);
  std::uniform_int_distribution<std::size_t> transfers(1, fuzzed_max_transfers);
  int accepted = 0;
  constexpr int trials = 60;
  for (int trial = 0; trial < trials; ++trial) {
    // Inputs are one tile byte plus a whole number of records, from one up to the cap, so no tail
    // is dropped.
    const std::vector<std::uint8_t> bytes = random_bytes(engine, 1 + transfers(engine) * fuzzed_transfer_bytes);
    const auto outcome = run_schedule_problem_case(bytes);
    ASSERT_TRUE(outcome.has_value()) << "trial " << trial << ": " << outcome.error().what;
    accepted += outcome->outcome == CaseOutcome::Accepted ? 1 : 0;
  }
  // At least 31 of 60 must schedule, so refusals cannot dominate the scheduling target.
  EXPECT_GT(accepted, trials / 2);
}

}  // namespace
}  // namespace ploverkit_fuzz
