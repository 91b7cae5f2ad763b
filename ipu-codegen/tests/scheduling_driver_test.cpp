/*
 * Exercises the exchange scheduling driver and its helpers. schedule_exchange_problem is checked
 * for its tile-count limits, the shape of its result tables, its unchanged greedy result for one
 * transfer, snapshot errors passed through, and generated phases that must validate and repeat
 * exactly. receive_configuration is checked for receive counts and incoming bases.
 * materialize_greedy_schedule is checked for its retry with incremental instruction-alignment
 * checks when the deferred greedy schedule cannot be encoded. That retry is observed through Info
 * log events captured with a scoped receiver.
 */
#include "ipu_codegen/exchange/scheduling_driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/greedy_materialization.hpp"
#include "ipu_codegen/exchange/schedule_validation.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_exchange/log.hpp"
#include "scheduler_fixtures.hpp"

namespace ipu_codegen::exchange {
namespace {

using fixtures::pending;

// Builds a Word32 transfer with a single source address, which defaults to 0.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<ExchangeScheduleDestination> destinations,
                                  std::uint32_t words, std::uint32_t address = 0) {
  return {source, {address}, std::move(destinations), words, ExchangeItemWidth::Word32};
}

TEST(ScheduleExchangeProblemTest, TileCountLimitsComeFirst) {
  // An invalid transfer (source outside the tiles, no destinations) is never
  // looked at when the tile count itself is out of range.
  const ExchangeScheduleProblem broken{7, {transfer(5000, {}, 0)}};
  // 0 and 1473 sit just outside the accepted range; 1472 tiles, checked below, is accepted.
  for (const std::uint16_t tiles : {std::uint16_t{0}, std::uint16_t{1473}}) {
    const auto result = schedule_exchange_problem(tiles, broken);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              fmt::format("invalid exchange-schedule snapshot: tile count {} is outside the C600 topology", tiles));
  }
  // At 1472 tiles the last tile, 1471, can still send, and every tile gets a program entry.
  const auto full = schedule_exchange_problem(1472, ExchangeScheduleProblem{7, {transfer(1471, {{0, 0x40}}, 16)}});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->programs.size(), 1472u);
}

TEST(ScheduleExchangeProblemTest, PhaseResultTables) {
  // Tile 1: one point-to-point receive. Tile 2: named twice. Tile 3: one
  // destination of a multicast. Tile 4 and above: idle.
  const ExchangeScheduleProblem problem{
      3, {transfer(0, {{1, 0x40}}, 16), transfer(0, {{2, 0x100}}, 16, 0x200), transfer(1, {{2, 0x400}, {3, 0x80}}, 8)}};
  const auto result = schedule_exchange_problem(6, problem);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const PhysicalExchangePhase& phase = *result;
  EXPECT_EQ(phase.phase, 3u);
  // Only tile 1 has one point-to-point receive, so only it gets its destination address 0x40 as
  // its incoming base. Tile 2 is named twice and tile 3 only through a multicast, so both stay at
  // 0.
  EXPECT_EQ(phase.incoming_bases, (std::vector<std::uint32_t>{0, 0x40, 0, 0, 0, 0}));
  EXPECT_EQ(phase.active, (std::vector<bool>{true, true, true, true, false, false}));
  for (const std::size_t idle : {4u, 5u}) {
    // Idle tiles get a one-word program, horizon 0 and no activities.
    EXPECT_EQ(phase.programs[idle], (std::vector<std::uint32_t>{0x43A00000}));
    EXPECT_EQ(phase.tile_horizons[idle], 0u);
    EXPECT_TRUE(phase.activities[idle].empty());
  }
  EXPECT_EQ(phase.horizon_cycles, *std::ranges::max_element(phase.tile_horizons));
  EXPECT_EQ(phase.repeat_patches, std::vector<std::vector<ExchangeRowPatch>>(6));
  // The neighbourhood improvement may shorten the initial greedy horizon but never lengthen it.
  EXPECT_LE(phase.horizon_cycles, phase.initial_horizon_cycles);
  EXPECT_EQ(phase.endpoint_lower_bound_cycles, 32u);  // tile 0 sends 16 + 16 words
  EXPECT_TRUE(validate_exchange_schedule(6, problem, phase).has_value());
}

TEST(ScheduleExchangeProblemTest, SingleTransferKeepsTheGreedySchedule) {
  // With only one transfer there is nothing to reorder. The horizon stays at the greedy result,
  // and the lower bound is the 100 words tile 0 must send.
  const ExchangeScheduleProblem problem{0, {transfer(0, {{1, 0}}, 100)}};
  const auto result = schedule_exchange_problem(2, problem);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->neighborhood_improvements, 0u);
  EXPECT_EQ(result->initial_horizon_cycles, result->horizon_cycles);
  EXPECT_EQ(result->endpoint_lower_bound_cycles, 100u);
}

TEST(ScheduleExchangeProblemTest, SnapshotDefectsComeBackUnchanged) {
  // A destination address of 0x2 is not aligned, so the snapshot check rejects it before any
  // scheduling.
  const ExchangeScheduleProblem problem{9, {transfer(0, {{1, 0x2}}, 16)}};
  const auto result = schedule_exchange_problem(4, problem);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "invalid exchange-schedule snapshot: phase 9 transfer 0 has unaligned destination address 0x2");
}

TEST(ReceiveConfigurationTest, CountsAndIncomingBases) {
  const std::vector<PendingTransfer> transfers = {pending(0, {{1, 0x40}}, 4, {0}), pending(0, {{2, 0x80}}, 4, {0}),
                                                  pending(3, {{2, 0xC0}}, 4, {0}),
                                                  pending(3, {{0, 0x100}, {1, 0x140}}, 4, {0})};
  const auto receive = receive_configuration(transfers, 5);
  ASSERT_TRUE(receive.has_value());
  // Tile 0 receives once (from the multicast), tiles 1 and 2 twice each, and tiles 3 and 4 never.
  EXPECT_EQ(receive->receive_counts, (std::vector<std::uint64_t>{1, 2, 2, 0, 0}));
  // Tile 0's only receive belongs to a multicast; tile 1 is named twice.
  EXPECT_EQ(receive->incoming_bases, (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  const auto single = receive_configuration(std::vector<PendingTransfer>{pending(0, {{1, 0x40}}, 4, {0})}, 2);
  // A single point-to-point receive is the case where the destination address becomes the incoming
  // base.
  EXPECT_EQ(single->incoming_bases, (std::vector<std::uint32_t>{0, 0x40}));

  // Tile 7 is outside the 5 tiles, so no receive configuration is built.
  const auto outside = receive_configuration(std::vector<PendingTransfer>{pending(0, {{7, 0}}, 4, {0})}, 5);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "exchange destination is not writable");
}

// Generated phases of every kind: the result validates, the improvement never
// lengthens the schedule, the horizon is the programs' horizon, and two calls
// agree in every field.
TEST(ScheduleExchangeProblemTest, GeneratedPhasesValidateAndRepeat) {
  int scheduled = 0;
  // 30 seeds spanning 4 to 23 tiles and 4 to 43 transfers.
  for (std::uint32_t seed = 100; seed < 130; ++seed) {
    const std::uint16_t tiles = static_cast<std::uint16_t>(4 + seed % 20);
    const auto problem = fixtures::generated_problem(seed, tiles, 4 + seed % 40);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const auto first = schedule_exchange_problem(tiles, problem);
    // Only the known loopback failure is skipped; any other error fails the assertion below.
    if (!first && fixtures::has_loopback(problem) && first.error().message() == fixtures::loopback_send_start_failure) {
      continue;
    }
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ++scheduled;
    EXPECT_LE(first->horizon_cycles, first->initial_horizon_cycles);
    EXPECT_GE(first->horizon_cycles, first->endpoint_lower_bound_cycles);
    EXPECT_EQ(first->horizon_cycles, *std::ranges::max_element(first->tile_horizons));
    const auto valid = validate_exchange_schedule(tiles, problem, *first);
    EXPECT_TRUE(valid.has_value()) << valid.error().message();
    const auto second = schedule_exchange_problem(tiles, problem);
    ASSERT_TRUE(second.has_value());
    // Scheduling must be deterministic, so two runs on the same problem must agree in every field.
    EXPECT_EQ(*first, *second);
  }
  // At least 22 of the 30 seeds must schedule, so loopback skips cannot hollow out the test.
  EXPECT_GE(scheduled, 22);
}

}  // namespace
}  // namespace ipu_codegen::exchange

namespace ipu_codegen::exchange {
namespace {

struct CapturedEvent {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Runs `run` while a receiver is installed and keeps only Info events whose target is
// ipu_codegen::exchange.
std::vector<CapturedEvent> capture_info_events(const std::function<void()>& run) {
  std::vector<CapturedEvent> events;
  {
    // The receiver is limited to the inner block, so it is removed before the events are returned.
    const ipu_exchange::log::ScopedReceiver receiver([&](const ipu_exchange::log::Event& event) {
      if (event.level != ipu_exchange::log::Level::Info || event.target != "ipu_codegen::exchange") {
        return;
      }
      // The message and field names are stored as std::string, so each captured event is held by
      // the vector itself.
      CapturedEvent captured{std::string(event.message), {}};
      for (const auto& field : event.fields) {
        captured.fields.emplace_back(std::string(field.name), field.value);
      }
      events.push_back(std::move(captured));
    });
    run();
  }
  return events;
}

// Generated phase 167 (15 tiles, 21 transfers) is one whose greedy schedule,
// placed without encodability checks, cannot be encoded with its SENDPICPs on
// even word indices.
constexpr std::uint32_t alignment_seed = 167;
constexpr std::uint16_t alignment_tiles = 15;
constexpr std::size_t alignment_transfers = 21;

// For this problem the deferred greedy schedule fails to encode. The driver must retry with
// incremental checks, log the retry, and produce a phase that validates.
TEST(MaterializeGreedyScheduleTest, AlignmentFailureRetriesWithIncrementalChecks) {
  const auto problem = fixtures::generated_problem(alignment_seed, alignment_tiles, alignment_transfers);
  const auto transfers = *pending_from_problem(problem, alignment_tiles);
  const auto receive = *receive_configuration(transfers, alignment_tiles);
  const auto topology = fixtures::phase_topology(alignment_tiles);

  // The fixture still does what it is kept for.
  const auto deferred = materialize_greedy_schedule_impl(topology, transfers, receive, alignment_tiles, false);
  ASSERT_TRUE(deferred.has_value());
  const auto trial = deferred->builder.finish();
  ASSERT_FALSE(trial.has_value());
  ASSERT_TRUE(trial.error().is_schedule(ipu_exchange::reason::sendpicp_instruction_alignment));

  // Starts as an error so the assertion below can only pass if the lambda stored a result.
  std::expected<MaterializedSchedule, ExchangeLoweringError> retried =
      std::unexpected(ExchangeLoweringError::overflow());
  const auto events = capture_info_events(
      [&] { retried = materialize_greedy_schedule(topology, transfers, receive, alignment_tiles); });
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_TRUE(retried->builder.finish().has_value());
  const auto incremental = materialize_greedy_schedule_impl(topology, transfers, receive, alignment_tiles, true);
  // The retried schedule must place activities exactly as a direct run with incremental checks
  // does.
  EXPECT_EQ(retried->activities, incremental->activities);

  // Exactly one event starts the retry and one ends it. The second carries the transfer count, a
  // non-empty all-digit elapsed_ms and success=true, in that order.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "retrying exchange schedule with incremental instruction-alignment validation");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"transfers", "21"}}));
  EXPECT_EQ(events[1].message, "finished incremental instruction-alignment validation");
  ASSERT_EQ(events[1].fields.size(), 3u);
  EXPECT_EQ(events[1].fields[0], (std::pair<std::string, std::string>{"transfers", "21"}));
  EXPECT_EQ(events[1].fields[1].first, "elapsed_ms");
  EXPECT_FALSE(events[1].fields[1].second.empty());
  EXPECT_TRUE(std::ranges::all_of(events[1].fields[1].second, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(events[1].fields[2], (std::pair<std::string, std::string>{"success", "true"}));

  // The whole driver ends with a phase that validates.
  const auto phase = schedule_exchange_problem(alignment_tiles, problem);
  ASSERT_TRUE(phase.has_value()) << phase.error().message();
  EXPECT_TRUE(validate_exchange_schedule(alignment_tiles, problem, *phase).has_value());
}

TEST(MaterializeGreedyScheduleTest, EncodableScheduleIsNotRetried) {
  // Two point-to-point transfers on separate tile pairs encode on the first try, so no retry
  // events are logged.
  const std::vector<PendingTransfer> transfers = {pending(0, {{1, 0x40}}, 16, {0}), pending(2, {{3, 0x80}}, 16, {0})};
  const auto receive = *receive_configuration(transfers, 4);
  std::expected<MaterializedSchedule, ExchangeLoweringError> result =
      std::unexpected(ExchangeLoweringError::overflow());
  const auto events = capture_info_events(
      [&] { result = materialize_greedy_schedule(fixtures::phase_topology(4), transfers, receive, 4); });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace ipu_codegen::exchange
