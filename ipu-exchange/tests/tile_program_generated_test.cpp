// Generated tile schedules: sends and receives built with the routes of the
// C600 card, placed at random offsets on one tile (placements the schedule
// rejects are skipped). After every placement the incremental encoding must
// be word for word the encoding built from scratch, a successful encoding
// must pass the decoder's check against the schedule, and a failing one must
// fail with one of the encoder's own reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_exchange/diagnostic/tile_program_validation.hpp"
#include "ipu_exchange/encoding/scheduled_program.hpp"
#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/tile_program_schedule.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange {
namespace {

using encoding::Checkpoint;
using encoding::EncodedSchedule;

// Every reason build_scheduled_program can fail with: its own, those of the
// sender messages and those of the receive-event records.
const std::set<std::string_view>& encoder_reasons() {
  static const std::set<std::string_view> reasons = {
      reason::incompatible_simultaneous_receive_controls,
      // sender messages
      reason::sendpicp_instruction_alignment, reason::sender_payload, reason::sender_payload_overflow,
      reason::initial_send_size, reason::multiple_initial_sends, reason::unencodable_initial_send_control,
      reason::sender_payload_horizon, reason::send_control_order, reason::send_control_at_phase_entry,
      reason::send_control_beyond_payload, reason::empty_receive_control_continuation, reason::sendpicp_source_overflow,
      reason::sendpicp_operand, reason::sendpicp_pic_control, reason::sendpicp_xpic_control, reason::plan_delay_order,
      // receive-event records
      reason::receive_event_order, reason::receive_control_issue_interval, reason::receive_timed_event,
      reason::receive_control_at_phase_entry, reason::receive_control_order, reason::empty_sendpicp_interval};
  return reasons;
}

std::vector<std::uint32_t> words_of(const EncodedSchedule& e) { return e.program(); }

// Checkpoints as the encoder reads them again: a group's limit matters only
// for a pair.
std::vector<Checkpoint> checkpoints_of(const EncodedSchedule& e) {
  std::vector<Checkpoint> out(e.checkpoints.begin(), e.checkpoints.end());
  for (Checkpoint& q : out) {
    if (q.pair == 0) {
      q.limit = 0;
    }
  }
  return out;
}

class Generator {
 public:
  Generator(std::uint32_t seed, std::uint16_t tile) : rng_(seed), tile_(tile) {}

  std::uint32_t uniform(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::uint16_t other_tile() {
    for (;;) {
      const auto t = static_cast<std::uint16_t>(uniform(0, c600_tile_count - 1));
      if (t != tile_ && t != (tile_ ^ 1)) {
        return t;
      }
    }
  }

  // A sender row of the tile with its source address patched in.
  std::optional<ExchangeRow> send_row() {
    const Topology& topology = Topology::c600();
    std::expected<ExchangeRow, ExchangeError> row = std::unexpected(ExchangeError::receiver_set());
    const std::uint32_t kind = uniform(0, 9);
    if (kind < 5) {
      const auto route = point_to_point(topology, tile_, other_tile(), uniform(1, kind == 0 ? 4148 : 200));
      if (route) {
        row = route->sender_row;
      }
    } else if (kind < 8) {
      std::vector<std::uint16_t> receivers;
      for (std::uint32_t n = uniform(1, 3); receivers.size() < n;) {
        const std::uint16_t r = other_tile();
        if (std::ranges::find(receivers, r) == receivers.end()) {
          receivers.push_back(r);
        }
      }
      const auto route = multicast(topology, tile_, receivers, uniform(1, 300), uniform(0, 8));
      if (route) {
        row = route->sender_row;
      }
    } else {
      const std::uint16_t pair = other_tile() & ~1;
      const std::uint16_t receivers[] = {pair, static_cast<std::uint16_t>(pair + 1)};
      const auto route = paired_multicast(topology, tile_, receivers, uniform(64, 200));
      if (route) {
        row = route->sender_row;
      }
    }
    if (!row) {
      return std::nullopt;
    }
    // High operands make carried SENDPICPs run out of operand bits now and then.
    const std::uint32_t address = chance(0.1) ? 0xFFF00 + 8 * uniform(0, 31) : 8 * uniform(0, 0x1FFFF);
    if (!patch_sender_address(*row, address)) {
      return std::nullopt;
    }
    return *row;
  }

  struct Receive {
    ExchangeRow row{};
    std::uint32_t items = 0;
  };

  // A receiver row of the tile from another tile.
  std::optional<Receive> receive(const std::optional<ReceiveState>& state) {
    const Topology& topology = Topology::c600();
    const std::uint16_t sender = other_tile();
    const std::uint32_t kind = uniform(0, 9);
    Receive out;
    if (kind < 4) {
      out.items = uniform(1, 120);
      const auto route = point_to_point(topology, sender, tile_, out.items);
      if (!route) {
        return std::nullopt;
      }
      const auto row = finalize_point_receiver(route->receiver, topology.physical(sender));
      if (!row) {
        return std::nullopt;
      }
      out.row = *row;
      return out;
    }
    if (kind < 8) {
      out.items = uniform(1, 120);
      const std::uint16_t receivers[] = {tile_};
      const auto route = multicast(topology, sender, receivers, out.items, uniform(0, 4));
      if (!route) {
        return std::nullopt;
      }
      out.row = route->receiver_rows[0];
    } else {
      out.items = uniform(64, 120);
      const std::uint16_t receivers[] = {static_cast<std::uint16_t>(tile_ & ~1), static_cast<std::uint16_t>(tile_ | 1)};
      const auto route = paired_multicast(topology, sender, receivers, out.items);
      if (!route) {
        return std::nullopt;
      }
      out.row = route->receiver_rows[tile_ & 1];
    }
    patch_pointer(out.row, state);
    return out;
  }

 private:
  // Writes a destination over the pointer value, as the scheduler does;
  // sometimes exactly where the previous receive stopped.
  void patch_pointer(ExchangeRow& row, const std::optional<ReceiveState>& state) {
    std::uint32_t address = 4 * uniform(0, 0xFFFF);
    if (state && state->end_address && chance(0.3)) {
      address = *state->end_address & 0xFFFFC;
    }
    for (std::size_t i = 1; i < row.size(); ++i) {
      const bool pointer_word = row[i] >= 0x60000000 && row[i] <= 0x63FFFFFF && ((row[i] >> 18) & 1) == 0;
      if (pointer_word) {
        row[i] = (row[i] & 0xFFF80000) | ((address >> 2) & 0x3FFFF);
        return;
      }
    }
  }

  std::mt19937 rng_;
  std::uint16_t tile_;
};

// Would the receive's events collide with the tile's existing events or with
// the first two cycles of one of its sends? The phase program builder never
// places those; the generator places them only sometimes, so that both clean
// and conflicting schedules reach the encoder.
bool collides(const TileProgramSchedule& s, const ExchangeRow& row, std::uint32_t offset, std::uint32_t items) {
  const auto timing = receive_row_timing(row, 0);
  if (!timing) {
    return false;
  }
  const auto window = scheduled_receive_window(*timing, offset, items, s.receive_state());
  if (!window) {
    return false;
  }
  for (const ReceiveEvent& e : window->events) {
    for (const ReceiveEvent& existing : s.receive_events()) {
      if (existing.cycle == e.cycle && !base_compatible(existing.kind, e.kind)) {
        return true;
      }
    }
    for (const ScheduledSenderRow& r : s.sender_rows()) {
      if (e.cycle == r.payload_start || e.cycle == r.payload_start + 1) {
        return true;
      }
    }
  }
  return false;
}

// The earliest offset at which a receive row can follow the tile's previous
// receive.
std::uint32_t receive_floor(const TileProgramSchedule& s, const ExchangeRow& row) {
  const auto timing = receive_row_timing(row, 0);
  if (!timing || !s.receive_state()) {
    return 0;
  }
  const std::uint32_t anchor = timing->source ? *timing->source : timing->format_start.value_or(0);
  const std::uint32_t pointer = timing->pointer.value_or(0);
  const auto gap = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; };
  return std::max(gap(s.receive_state()->stream_end, anchor), gap(s.receive_state()->payload_end, pointer));
}

struct Tally {
  int encoded = 0;
  int failed = 0;
  int placed_sends = 0;
  int placed_receives = 0;
  int trials = 0;  // send and receive trials that encoded
};

// Checks the schedule's (incremental) encoding against the scratch encoding
// and the decoder.
void check_encoding(std::uint16_t tile, const TileProgramSchedule& s, Tally& tally) {
  const auto incremental = s.encoded();
  const auto scratch = encoding::build_scheduled_program(s.sender_rows(), s.receive_events(), s.horizon());
  ASSERT_EQ(incremental.has_value(), scratch.has_value());
  if (!scratch) {
    ++tally.failed;
    EXPECT_EQ(incremental.error(), scratch.error());
    EXPECT_EQ(scratch.error().kind(), ExchangeError::Kind::Schedule);
    EXPECT_TRUE(encoder_reasons().contains(scratch.error().reason())) << scratch.error().message();
    EXPECT_EQ(s.cached_encoding(), nullptr);
    return;
  }
  ++tally.encoded;
  const std::vector<std::uint32_t> words = words_of(*scratch);
  ASSERT_EQ(words_of(**incremental), words);
  EXPECT_EQ(checkpoints_of(**incremental), checkpoints_of(*scratch));

  const auto validated = diagnostic::validate_tile_program(tile, s, words);
  EXPECT_TRUE(validated.has_value()) << validated.error().message();
}

// A trial encoded without a copy of the schedule must give what placing
// the send or receive on a copy and encoding the copy gives: the same error,
// or the same words and checkpoints resumed from the same point.
void check_trial(const std::expected<void, ExchangeError>& trial, encoding::PendingEncoding& spliced,
                 const std::expected<void, ExchangeError>& expected, encoding::PendingEncoding& copied, Tally& tally) {
  ASSERT_EQ(trial.has_value(), expected.has_value());
  if (!expected) {
    EXPECT_EQ(trial.error(), expected.error());
    return;
  }
  ++tally.trials;
  EXPECT_EQ(spliced.prefix.words.size(), copied.prefix.words.size());
  EXPECT_EQ(spliced.prefix.checkpoints.size(), copied.prefix.checkpoints.size());
  const EncodedSchedule want = std::move(copied).joined();
  const EncodedSchedule got = std::move(spliced).joined();
  ASSERT_EQ(words_of(got), words_of(want));
  EXPECT_TRUE(std::ranges::equal(got.checkpoints, want.checkpoints));
}

void check_send_trial(const TileProgramSchedule& s, const ExchangeRow& row, std::uint32_t offset, Tally& tally) {
  const auto timing = sender_row_timing(row, offset);
  if (!timing) {
    return;
  }
  TileProgramSchedule copy = s;
  encoding::PendingEncoding copied;
  const auto placed = copy.append_timed_sender(row, *timing);
  const std::expected<void, ExchangeError> expected =
      placed ? copy.encode_pending(copied) : std::unexpected(placed.error());
  encoding::PendingEncoding spliced;
  check_trial(s.encode_send_trial(row, *timing, spliced), spliced, expected, copied, tally);
}

void check_receive_trial(const TileProgramSchedule& s, const ExchangeRow& row, std::uint32_t offset,
                         std::uint32_t items, Tally& tally) {
  const auto timing = receive_row_timing(row, 0);
  if (!timing) {
    return;
  }
  const ReceiveWindowShape shape = receive_window_shape(*timing, items);
  TileProgramSchedule copy = s;
  encoding::PendingEncoding copied;
  const auto placed = copy.append_timed_receiver(*timing, shape, offset);
  const std::expected<void, ExchangeError> expected =
      placed ? copy.encode_pending(copied) : std::unexpected(placed.error());
  encoding::PendingEncoding spliced;
  check_trial(s.encode_receive_trial(*timing, shape, offset, spliced), spliced, expected, copied, tally);
}

class GeneratedTileSchedules : public testing::TestWithParam<std::uint32_t> {};

TEST_P(GeneratedTileSchedules, IncrementalEncodingMatchesScratchAndPassesValidation) {
  Tally tally;
  for (std::uint32_t seed = GetParam(); seed < GetParam() + 40; ++seed) {
    std::mt19937 pick(seed);
    const auto tile = static_cast<std::uint16_t>(pick() % c600_tile_count);
    Generator gen(seed, tile);
    TileProgramSchedule s;
    std::uint32_t front = 0;  // where new placements cluster
    const std::uint32_t steps = gen.uniform(10, 60);
    for (std::uint32_t step = 0; step < steps; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " tile " << tile << " step " << step);
      // Trial copies, as the phase program builder makes them: a discarded
      // one must not disturb the schedule it was copied from.
      const bool trial = gen.chance(0.3);
      TileProgramSchedule copy = s;
      TileProgramSchedule& target = trial ? copy : s;
      bool placed = false;
      if (gen.chance(0.45)) {
        if (const auto row = gen.send_row()) {
          const std::uint32_t offset = front + gen.uniform(0, 400) - std::min(front, gen.uniform(0, 300));
          // Earlier offsets too, where a send goes in between placed ones.
          check_send_trial(target, *row, offset, tally);
          check_send_trial(target, *row, gen.uniform(0, offset), tally);
          placed = target.append_sender_at(*row, offset).has_value();
          tally.placed_sends += placed ? 1 : 0;
        }
      } else if (const auto receive = gen.receive(target.receive_state())) {
        const std::uint32_t floor = receive_floor(target, receive->row);
        const std::uint32_t offset = std::max(floor, front) + (gen.chance(0.3) ? 0 : gen.uniform(0, 200));
        if (gen.chance(0.2) || !collides(target, receive->row, offset, receive->items)) {
          check_receive_trial(target, receive->row, offset, receive->items, tally);
          placed = target.append_receiver_at(receive->row, offset, receive->items).has_value();
          tally.placed_receives += placed ? 1 : 0;
        }
      }
      if (placed && !trial) {
        front = s.horizon() > 250 ? s.horizon() - 250 : 0;
      }
      if (gen.chance(0.1)) {
        target.raise_horizon(target.horizon() + gen.uniform(0, 50));
      }
      // Not every change is followed by an encoding, so that bases with
      // lowered counts are resumed from as well.
      if (gen.chance(0.7)) {
        check_encoding(tile, target, tally);
      }
      if (trial) {
        check_encoding(tile, s, tally);
      }
    }
    check_encoding(tile, s, tally);
  }
  // The generated schedules must reach the encoder in earnest.
  EXPECT_GT(tally.placed_sends, 100);
  EXPECT_GT(tally.placed_receives, 100);
  EXPECT_GT(tally.encoded, 4 * tally.failed) << "encoded " << tally.encoded << ", failed " << tally.failed;
  EXPECT_GT(tally.failed, 0);
  EXPECT_GT(tally.trials, 200);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedTileSchedules, testing::Values(1000u, 2000u, 3000u, 4000u, 5000u));

}  // namespace
}  // namespace ipu_exchange
