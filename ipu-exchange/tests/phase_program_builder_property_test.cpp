// The central property of the phase program builder, on generated transfers:
// a transfer always fits where the search says, and the finished programs
// encode and decode against their schedules.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "generated_transfers.hpp"
#include "ipu_exchange/phase_program_builder.hpp"

namespace ipu_exchange {
namespace {

using test_support::GeneratedTransfer;
using test_support::TransferGenerator;
using test_support::TransferKind;

// Phases of generated transfers: a crowded one on few tiles with short
// payloads (many hand-overs, shared cycles and alignment retries) and a wider
// one with longer payloads.
struct PhaseShape {
  std::size_t tile_count;
  int transfers;
  std::uint32_t max_words;
};
constexpr PhaseShape shapes[] = {{6, 150, 60}, {16, 60, 160}};
constexpr int seeds = 48;
constexpr std::string_view self_collision = reason::unencodable_initial_send_control;

// Everything the builder keeps of its tiles, for checking that a failed
// append changed nothing.
struct Snapshot {
  std::vector<std::vector<ScheduledSenderRow>> sender_rows;
  std::vector<std::vector<ReceiveEvent>> receive_events;
  std::vector<std::optional<ReceiveState>> receive_states;
  std::vector<std::uint32_t> reservations;
  std::vector<std::uint32_t> horizons;

  explicit Snapshot(const PhaseProgramBuilder& builder) {
    for (std::uint16_t t = 0; t < builder.tile_count(); ++t) {
      const TileProgramSchedule& s = builder.schedule(t);
      sender_rows.emplace_back(s.sender_rows().begin(), s.sender_rows().end());
      receive_events.emplace_back(s.receive_events().begin(), s.receive_events().end());
      receive_states.push_back(s.receive_state());
      reservations.push_back(s.reservation());
      horizons.push_back(s.horizon());
    }
  }
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// A lower bound like the scheduler's: often 0 (a transfer without
// predecessors), otherwise somewhere in the phase so far.
std::uint32_t lower_bound(TransferGenerator& generator, const PhaseProgramBuilder& builder) {
  if (generator.below(2) == 0) {
    return 0;
  }
  return generator.below(builder.event_cycles() + 1);
}

// A placement after a check hands the check's encodings to the placed
// tiles: each cached encoding must be the encoding of its tile's content.
void expect_cached_encodings_exact(const PhaseProgramBuilder& builder) {
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const TileProgramSchedule& s = builder.schedule(tile);
    const auto cached = s.cached_encoding();
    if (!cached) {
      continue;
    }
    const auto fresh = encoding::build_scheduled_program(s.sender_rows(), s.receive_events(), s.horizon());
    ASSERT_TRUE(fresh.has_value()) << "tile " << tile;
    EXPECT_EQ(cached->words, fresh->words) << "tile " << tile;
  }
}

enum class Search { Checked, Deferred };

std::expected<std::uint32_t, ExchangeError> earliest(const PhaseProgramBuilder& builder, const GeneratedTransfer& t,
                                                     std::uint32_t min_offset, Search search) {
  return search == Search::Checked
             ? builder.earliest_transfer_offset(t.sender, t.reserved_tiles, t.receivers, t.route, t.items, min_offset)
             : builder.earliest_transfer_offset_deferred(t.sender, t.reserved_tiles, t.receivers, t.route, t.items,
                                                         min_offset);
}

// Places one phase of generated transfers at the offsets the search returns
// and returns the finished programs.
std::expected<PhasePrograms, ExchangeError> place_phase(const PhaseShape& shape, int seed, Search search) {
  const Topology topology = test_support::small_topology(shape.tile_count);
  TransferGenerator generator(topology, static_cast<std::uint64_t>(seed));
  const auto tile_count = static_cast<std::uint16_t>(shape.tile_count);
  PhaseProgramBuilder builder(tile_count);
  // Reused records, each holding the previous transfer's timing (other
  // receiver counts among them) when the next one is written in.
  PhaseTransferTiming timed_record;
  PhaseTransferTiming placed_record;
  for (int i = 0; i < shape.transfers; ++i) {
    const GeneratedTransfer t = generator.next_mixed(shape.max_words);
    SCOPED_TRACE(::testing::Message() << "transfer " << i << ": " << t.describe());
    const std::uint32_t min_offset = lower_bound(generator, builder);
    const auto offset = earliest(builder, t, min_offset, search);
    if (!offset && t.kind == TransferKind::Loopback && offset.error().is_schedule(self_collision)) {
      // Some loopback routes put a receive control on the second cycle of
      // their own send, wherever they are placed: on an empty phase too.
      PhaseProgramBuilder empty(tile_count);
      EXPECT_EQ(empty.earliest_transfer_offset_deferred(t.sender, {}, t.receivers, t.route, t.items, 0),
                std::unexpected(offset.error()));
      EXPECT_EQ(empty.append_transfer_at(t.sender, {}, t.receivers, t.route, 0, t.items),
                std::unexpected(offset.error()));
      EXPECT_EQ(empty.event_cycles(), 0u);
      continue;
    }
    EXPECT_TRUE(offset.has_value()) << offset.error().message();
    if (!offset) {
      return std::unexpected(offset.error());
    }
    EXPECT_GE(*offset, min_offset);
    const auto timing = builder.transfer_timing_at(t.sender, t.receivers, t.route, *offset, t.items);
    EXPECT_TRUE(timing.has_value());
    // The scheduler times the route once and asks again from the offset
    // found (after its memory checks): the answers must not change.
    const TimedRoute timed(t.route);
    EXPECT_EQ(builder.transfer_timing_at(t.sender, t.receivers, timed, *offset, t.items), timing);
    EXPECT_TRUE(builder.transfer_timing_at(t.sender, t.receivers, timed, *offset, t.items, timed_record));
    EXPECT_EQ(timed_record, *timing);
    if (search == Search::Checked) {
      EXPECT_EQ(builder.earliest_transfer_offset(t.sender, t.reserved_tiles, t.receivers, timed, t.items, *offset),
                offset);
    }

    // One cycle earlier the transfer may or may not fit; if it does not, the
    // failed append must leave every tile as it was.
    if (*offset > min_offset) {
      const Snapshot before(builder);
      PhaseProgramBuilder trial = builder;
      if (!trial.append_transfer_at(t.sender, t.reserved_tiles, t.receivers, t.route, *offset - 1, t.items)) {
        EXPECT_EQ(Snapshot(trial), before);
      }
    }

    const auto placed =
        builder.append_transfer_at(t.sender, t.reserved_tiles, t.receivers, timed, *offset, t.items, placed_record);
    EXPECT_TRUE(placed.has_value()) << placed.error().message();
    if (!placed) {
      return std::unexpected(placed.error());
    }
    EXPECT_EQ(placed_record, *timing);
    expect_cached_encodings_exact(builder);
  }
  return builder.finish();
}

TEST(PhaseProgramBuilderProperty, CheckedOffsetsPlaceAndFinish) {
  for (const PhaseShape& shape : shapes) {
    for (int seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << shape.tile_count << " tiles, seed " << seed);
      const auto programs = place_phase(shape, seed, Search::Checked);
      ASSERT_TRUE(programs.has_value()) << programs.error().message();
      EXPECT_EQ(programs->programs.size(), shape.tile_count);
    }
  }
}

TEST(PhaseProgramBuilderProperty, DeferredOffsetsPlaceAndFinishUnlessMisaligned) {
  for (const PhaseShape& shape : shapes) {
    for (int seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(::testing::Message() << shape.tile_count << " tiles, seed " << seed);
      const auto programs = place_phase(shape, seed, Search::Deferred);
      if (!programs) {
        EXPECT_TRUE(programs.error().is_schedule(reason::sendpicp_instruction_alignment)) << programs.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace ipu_exchange
