#include "ipu_exchange/encoding/scheduled_program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "ipu_exchange/instruction_words.hpp"

namespace ipu_exchange::encoding {
namespace {

using K = ReceiveKind;
using Words = std::vector<std::uint32_t>;
using Rows = Chunks<ScheduledSenderRow>;
using Events = Chunks<ReceiveEvent>;

// 100 words, control 3: Explicit 64 then Offset 36, payload [31, 131).
constexpr ExchangeRow hundred_words = {sync_word(3), delay_word(31), explicit_send_word(64, 0, 3),
                                       offset_send_word(36, 0, 3), return_word};

constexpr ExchangeRow send_of(std::uint32_t words) {
  return {sync_word(3), explicit_send_word(words, 0, 1), return_word};
}

constexpr ReceiveEvent source_at(std::uint32_t cycle) { return {cycle, xpic_control_word(1, 7), K::Source}; }
constexpr ReceiveEvent pointer_at(std::uint32_t cycle) { return {cycle, pic_control_word(1, 0x100), K::Pointer}; }
constexpr ReceiveEvent teardown_at(std::uint32_t cycle) {
  return {cycle, xpic_control_word(1, teardown_value), K::Teardown};
}

Words words_of(const EncodedSchedule& encoded) { return encoded.program(); }

EncodedSchedule build(const Rows& rows, const Events& events, std::uint32_t horizon,
                      const std::optional<EncodingBase>& base = std::nullopt) {
  auto encoded = build_scheduled_program(rows, events, horizon, base);
  EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
  return encoded.value_or(EncodedSchedule{});
}

// The base's checkpoints with every word replaced by a marker, so that the
// words a resumed encoding took over from the base can be told apart from
// the words it encoded itself.
EncodedSchedule marked(const EncodedSchedule& base) {
  EncodedSchedule out{base.checkpoints, {}};
  for (std::size_t i = 0; i < base.words.size(); ++i) {
    out.words.push_back(0xAAAA0000 + static_cast<std::uint32_t>(i));
  }
  return out;
}

std::size_t marked_prefix(const EncodedSchedule& encoded) {
  std::size_t n = 0;
  while (n < encoded.words.size() && encoded.words[n] == 0xAAAA0000 + n) {
    ++n;
  }
  return n;
}

TEST(BuildScheduledProgram, EmptyScheduleIsADelayToTheHorizon) {
  EXPECT_EQ(words_of(build({}, {}, 5)), (Words{0x40A00004, 0x43A00000}));
  EXPECT_EQ(words_of(build({}, {}, 0)), (Words{0x43A00000}));
  // Delays of at most 524,288 cycles.
  EXPECT_EQ(words_of(build({}, {}, 0x80001)), (Words{0x40A7FFFF, 0x40A00000, 0x43A00000}));
}

TEST(BuildScheduledProgram, HundredWordSendSplitsIntoSixtyFourAndThirtySix) {
  const EncodedSchedule encoded = build({{hundred_words, 31, 131}}, {}, 140);
  EXPECT_EQ(words_of(encoded), (Words{0x40A0001E, 0x7FE00003, 0x74600003, 0x40A00008, 0x43A00000}));
  ASSERT_EQ(encoded.checkpoints.size(), 1u);
  EXPECT_EQ(encoded.checkpoints[0], (Checkpoint{0, 0, 1, 0, 3, 131}));
}

TEST(BuildScheduledProgram, EventsBetweenAndInsideSends) {
  // A source before the send, a pointer inside its payload, a teardown after.
  const EncodedSchedule encoded =
      build({{hundred_words, 31, 131}}, {source_at(10), pointer_at(60), teardown_at(140)}, 150);
  EXPECT_EQ(words_of(encoded), (Words{
                                   0x64024007,  // source 7 at 10
                                   0x40A00014,  // delay 21 to the payload start
                                   0x7B600003,  // initial send of 28 words, 31..59
                                   0x77F80100,  // PIC send of 64 words, pointer at 60
                                   0x70E00003,  // the last 8 words
                                   0x64020640,  // teardown at 140
                                   0x40A00009,  // delay 10 to the horizon
                                   0x43A00000,
                               }));
  const std::vector<Checkpoint> checkpoints(encoded.checkpoints.begin(), encoded.checkpoints.end());
  EXPECT_EQ(checkpoints, (std::vector<Checkpoint>{
                             {0, 31, 0, 1, 1, 10},
                             {0, 0, 1, 2, 5, 131},
                             {0, 150, 1, 3, 6, 140},
                         }));
}

TEST(BuildScheduledProgram, SimultaneousPairBecomesAnAlignedSendpicp) {
  // Issued at 9 from an empty program: two delays (8 and 1) keep it on an
  // even index; it covers the cycles to the horizon.
  const EncodedSchedule encoded = build({}, {source_at(10), pointer_at(10)}, 30);
  EXPECT_EQ(words_of(encoded), (Words{0x40A00007, 0x40A00000, 0xF2800000, 0x001C0100, 0x43A00000}));
  ASSERT_EQ(encoded.checkpoints.size(), 1u);
  EXPECT_EQ(encoded.checkpoints[0], (Checkpoint{1, 30, 0, 2, 4, 30}));
}

TEST(BuildScheduledProgram, RejectsIncompatibleSimultaneousControls) {
  for (const Events& events : {Events{pointer_at(10), pointer_at(10)}, Events{source_at(10), teardown_at(10)},
                               Events{source_at(10), pointer_at(10), teardown_at(10)}}) {
    const auto encoded = build_scheduled_program({}, events, 100);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().reason(), reason::incompatible_simultaneous_receive_controls);
  }
}

TEST(BuildScheduledProgram, ResumesFromTheLastCheckpointThatIsStillValid) {
  const Events events = {source_at(10), pointer_at(20)};
  const EncodedSchedule base = marked(build({}, events, 100));
  ASSERT_EQ(base.checkpoints.size(), 2u);  // after the source (cursor 10), after the pointer (cursor 20)

  // A send with payload [18, 28) arrives in front of the pointer. The last
  // checkpoint's cursor 20 lies beyond the send's start; the one before is used.
  const Rows rows = {{send_of(10), 18, 28}};
  const EncodedSchedule scratch = build(rows, events, 100);
  const EncodedSchedule resumed = build(rows, events, 100, EncodingBase{base, 0, 2});
  EXPECT_EQ(marked_prefix(resumed), 1u);
  EXPECT_EQ(std::vector<std::uint32_t>(resumed.words.begin() + 1, resumed.words.end()),
            std::vector<std::uint32_t>(scratch.words.begin() + 1, scratch.words.end()));
  EXPECT_EQ(resumed.checkpoints.size(), scratch.checkpoints.size());
}

TEST(BuildScheduledProgram, CheckpointsOutsideTheUnchangedPrefixAreNotUsed) {
  const Events events = {source_at(10), pointer_at(20)};
  const EncodedSchedule base = marked(build({}, events, 100));
  const EncodedSchedule scratch = build({}, events, 100);
  struct Case {
    const char* name;
    EncodingBase base;
    std::size_t reused;
  };
  const Case cases[] = {
      {"everything unchanged", {base, 0, 2}, 2},
      {"only the first event unchanged", {base, 0, 1}, 1},
      {"no event unchanged", {base, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedSchedule resumed = build({}, events, 100, c.base);
    EXPECT_EQ(marked_prefix(resumed), c.reused);
    EXPECT_EQ(resumed.words.size(), scratch.words.size());
  }
}

TEST(BuildScheduledProgram, PairCheckpointNeedsItsLimitUnchanged) {
  const Events pair = {source_at(10), pointer_at(10)};
  const EncodedSchedule base = marked(build({}, pair, 30));
  // Same horizon: the SENDPICP would cover the same cycles, so it is reused.
  EXPECT_EQ(marked_prefix(build({}, pair, 30, EncodingBase{base, 0, 2})), 4u);
  // A later horizon lets the SENDPICP run longer: it must be encoded again.
  const EncodedSchedule longer = build({}, pair, 50, EncodingBase{base, 0, 2});
  EXPECT_EQ(marked_prefix(longer), 0u);
  EXPECT_EQ(words_of(longer), words_of(build({}, pair, 50)));
}

TEST(BuildScheduledProgram, ResumedEncodingSharesTheBaseBlocks) {
  Events events;
  for (std::uint32_t i = 0; i < 400; ++i) {
    events.push_back(source_at(10 + 100 * i));
    events.push_back(teardown_at(60 + 100 * i));
  }
  const EncodedSchedule base = build({}, events, 40'000);
  events.push_back(source_at(40'100));
  events.push_back(teardown_at(40'150));
  const EncodedSchedule resumed = build({}, events, 40'200, EncodingBase{base, 0, 800});
  EXPECT_EQ(words_of(resumed), words_of(build({}, events, 40'200)));
  // All full blocks of the base words are shared; only the cut one was copied.
  const std::size_t full_blocks = base.words.size() / Chunks<std::uint32_t>::block_size;
  ASSERT_GT(full_blocks, 2u);
  for (std::size_t b = 0; b + 1 < full_blocks; ++b) {
    EXPECT_EQ(resumed.words.block_data(b), base.words.block_data(b)) << "block " << b;
  }
}

// The closing Return is not stored, so the slot after the base's words is
// free: an encoding resumed from the base's last checkpoint, built in one go
// or joined from a pending one, appends into the base's block in place, and
// the base still reads as its own program.
TEST(BuildScheduledProgram, ResumedAtTheEndAppendsToTheBaseBlockInPlace) {
  const Events events = {source_at(10), pointer_at(20)};
  const Events longer = {source_at(10), pointer_at(20), teardown_at(60)};
  const Words want = words_of(build({}, longer, 80));
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "joined" : "built");
    const EncodedSchedule base = build({}, events, 20);
    const Words base_words = words_of(base);
    ASSERT_EQ(base.checkpoints.back().words, base.words.size());  // nothing follows the last checkpoint
    const EncodingBase resume{base, 0, 2};
    EncodedSchedule resumed;
    if (pending) {
      PendingEncoding split;
      ASSERT_TRUE(build_pending_program({}, longer, 80, resume, split).has_value());
      resumed = std::move(split).joined();
    } else {
      resumed = build({}, longer, 80, resume);
    }
    EXPECT_EQ(words_of(resumed), want);
    EXPECT_EQ(resumed.words.block_data(0), base.words.block_data(0));
    EXPECT_EQ(words_of(base), base_words);
  }
}

// A pending encoding is the encoding built in one go, split where it resumed
// its base: joined, it gives the same words and checkpoints, and it fails
// with the same error. The pending encodings are all kept until the end, as
// a check keeps its receivers' trials, and start out holding words of an
// earlier use: the encoder's buffers change hands with theirs.
TEST(BuildPendingProgram, JoinsToTheDirectEncodingOrFailsAlike) {
  const Events base_events = {source_at(10), pointer_at(20), teardown_at(60)};
  const EncodedSchedule base = build({}, base_events, 80);
  const Events longer = {source_at(10), pointer_at(20), teardown_at(60), source_at(90), pointer_at(95)};
  const Events pair = {source_at(10), pointer_at(20), teardown_at(60), source_at(90), pointer_at(90)};
  const Events three = {source_at(10), pointer_at(20), teardown_at(60), source_at(90), pointer_at(90), teardown_at(90)};
  const Rows rows = {{hundred_words, 31, 131}};
  struct Case {
    const char* name;
    Rows rows;
    Events events;
    std::uint32_t horizon;
    std::optional<EncodingBase> base;
  };
  const Case cases[] = {
      {"from nothing", {}, longer, 120, std::nullopt},
      {"with a send, from nothing", rows, longer, 200, std::nullopt},
      {"resumed after the base's events", {}, longer, 120, EncodingBase{base, 0, 3}},
      {"resumed, ending in a pair", {}, pair, 120, EncodingBase{base, 0, 3}},
      {"resumed with a send among the events", rows, longer, 200, EncodingBase{base, 0, 3}},
      {"resumed, three controls at once", {}, three, 120, EncodingBase{base, 0, 3}},
  };
  std::vector<PendingEncoding> kept(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    kept[i].words.assign(40 * i + 3, 7);  // left over from an earlier use
    kept[i].checkpoints.resize(i);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto direct = build_scheduled_program(c.rows, c.events, c.horizon, c.base);
    const auto built = build_pending_program(c.rows, c.events, c.horizon, c.base, kept[i]);
    ASSERT_EQ(built.has_value(), direct.has_value());
    if (!direct) {
      EXPECT_EQ(built.error(), direct.error());
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto direct = build_scheduled_program(c.rows, c.events, c.horizon, c.base);
    if (!direct) {
      continue;
    }
    const EncodedSchedule joined = std::move(kept[i]).joined();
    EXPECT_EQ(joined.words, direct->words);
    EXPECT_EQ(joined.checkpoints, direct->checkpoints);
  }
}

}  // namespace
}  // namespace ipu_exchange::encoding
