// Receive-event records: the words appended for single events, SENDPICP
// pairs and padding, with and without SENDPICP alignment; every failure; the
// groups the observer sees; and on generated events, the controls that the
// appended words apply at the cycles asked for.
#include "ipu_exchange/receive_event_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ipu_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Controls with the shortest wait; the record retimes them.
constexpr std::uint32_t pointer_word(std::uint32_t value) { return pic_control_word(1, value); }
// source_word is the XPIC counterpart of pointer_word.
constexpr std::uint32_t source_word(std::uint32_t value) { return xpic_control_word(1, value); }

// The default value 0x40 appears as the low bits of the expected control and SENDPICP payload
// words; source_at's default 5 does the same.
ReceiveEvent pointer_at(std::uint32_t cycle, std::uint32_t value = 0x40) {
  return {cycle, pointer_word(value), ReceiveKind::Pointer};
}
ReceiveEvent source_at(std::uint32_t cycle, std::uint32_t value = 5) {
  return {cycle, source_word(value), ReceiveKind::Source};
}

// One successful append: the words already present, the starting cursor cycle, the events, the
// cycle the record must end at, and whether SENDPICP words must land on even indices.
struct RecordCase {
  std::string name;
  // Its length sets the parity that alignment is measured against.
  Words prefix;  // words already in the output
  std::uint32_t cursor;
  std::vector<ReceiveEvent> events;
  std::uint32_t end;
  bool align;
  Words expected;  // the appended words
};

// Worked cases: an empty record from 0 to 5 is one delay with field 4. An XPIC event at 5000 gets
// a 904-cycle delay (field 0x387) and then a 4096-cycle wait. A pair at cycle 3 is issued at cycle
// 2 because a SENDPICP applies its controls one cycle after issue. The 64-cycle cap leaves a
// 36-cycle delay (field 0x23) to reach 100.
TEST(AppendReceiveEventsRecordTest, EncodesEvents) {
  const std::vector<RecordCase> cases = {
      {"empty record pads to end", {}, 0, {}, 5, false, {0x40A00004}},
      {"PIC control far away waits 127 after a delay", {}, 0, {pointer_at(300)}, 300, false, {0x40A000AB, 0x63F80040}},
      {"XPIC control waits up to 4096", {}, 10, {source_at(4106)}, 4106, false, {0x67FFC005}},
      {"XPIC control beyond 4096 gets a delay", {}, 0, {source_at(5000)}, 5000, false, {0x40A00387, 0x67FFC005}},
      {"pair becomes one SENDPICP a cycle early",
       {},
       0,
       {source_at(3), pointer_at(3)},
       10,
       false,
       {0x40A00001, 0xF0E00000, 0x00140040}},
      {"aligned pair at cursor+3, even length: two one-cycle delays",
       {},
       0,
       {source_at(3), pointer_at(3)},
       4,
       true,
       {0x40A00000, 0x40A00000, 0xF0200000, 0x00140040}},
      {"aligned pair at cursor+3, odd length: one two-cycle delay",
       {0x0},
       0,
       {source_at(3), pointer_at(3)},
       4,
       true,
       {0x40A00001, 0xF0200000, 0x00140040}},
      {"SENDPICP covers at most 64 cycles",
       {},
       0,
       {source_at(1), pointer_at(1)},
       100,
       false,
       {0xF7E00000, 0x00140040, 0x40A00023}},
      {"Pic format bit goes to bit 27",
       {},
       0,
       {{1, 0x60040001, ReceiveKind::Format}, source_at(1)},
       2,
       false,
       {0xF8200000, 0x00140001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the words appended after the prefix are compared, and on success the cursor must have
    // moved to end.
    Words out = c.prefix;
    std::uint32_t cursor = c.cursor;
    const auto result = append_receive_events_record(out, cursor, c.events, c.end, c.align);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(Words(out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()), out.end()), c.expected);
    EXPECT_EQ(cursor, c.end);
  }
}

// prefix_words fills the output with that many zero words only to set its length parity.
struct RecordErrorCase {
  std::string name;
  std::size_t prefix_words;
  std::uint32_t cursor;
  std::vector<ReceiveEvent> events;
  std::uint32_t end;
  bool align;
  std::string_view reason;
};

TEST(AppendReceiveEventsRecordTest, Failures) {
  // Events at the same cycle form a pair issued one cycle early, so a pair at cycle 0 or at the
  // cursor cannot be issued. A single control needs at least one cycle of wait. A pair needs one
  // XPIC-side and one PIC-side control, with Teardown on the XPIC side and Format on the PIC side.
  const std::vector<RecordErrorCase> cases = {
      {"pair at phase entry", 0, 0, {source_at(0), pointer_at(0)}, 10, false, reason::receive_control_at_phase_entry},
      {"single event at the cursor", 0, 0, {pointer_at(0)}, 10, false, reason::receive_control_issue_interval},
      {"event before the cursor", 0, 5, {pointer_at(3)}, 10, false, reason::receive_event_order},
      {"not a control word", 0, 0, {{4, 0x79200001, ReceiveKind::Pointer}}, 10, false, reason::receive_timed_event},
      {"aligned pair at cursor+1 with odd length",
       1,
       0,
       {source_at(1), pointer_at(1)},
       10,
       true,
       reason::sendpicp_instruction_alignment},
      {"aligned pair at cursor+2 with even length",
       0,
       0,
       {source_at(2), pointer_at(2)},
       10,
       true,
       reason::sendpicp_instruction_alignment},
      {"pair issued before the cursor", 0, 5, {source_at(5), pointer_at(5)}, 10, false, reason::plan_delay_order},
      {"pair whose limit is before its issue",
       0,
       0,
       {source_at(5), pointer_at(5)},
       3,
       false,
       reason::receive_control_order},
      {"pair with no cycle to cover", 0, 0, {source_at(5), pointer_at(5)}, 4, false, reason::empty_sendpicp_interval},
      {"two XPIC-side controls",
       0,
       0,
       {source_at(5), {5, 0x64000640, ReceiveKind::Teardown}},
       10,
       false,
       reason::sendpicp_pic_control},
      {"two PIC-side controls",
       0,
       0,
       {pointer_at(5), {5, 0x60040000, ReceiveKind::Format}},
       10,
       false,
       reason::sendpicp_xpic_control},
      {"end before the last event", 0, 0, {pointer_at(8)}, 6, false, reason::plan_delay_order},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output contents after a failure are not checked, only the error kind and reason.
    Words out(c.prefix_words, 0);
    std::uint32_t cursor = c.cursor;
    const auto result = append_receive_events_record(out, cursor, c.events, c.end, c.align);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ExchangeError::Kind::Schedule);
    EXPECT_EQ(result.error().reason(), c.reason);
  }
}

// The pair at 3 is issued at 2 and covers cycles up to 19, one before the next event at 20, so its
// cursor is 2 + 17. next_event indexes the first event of the following group. The last group's
// limit is end (40).
TEST(AppendReceiveEventsRecordTest, ObserverSeesEveryGroup) {
  const std::vector<ReceiveEvent> events = {source_at(3), pointer_at(3), pointer_at(20), source_at(30)};
  Words out;
  std::uint32_t cursor = 0;
  std::vector<ReceiveGroupRecord> groups;
  const auto result = append_receive_events_record(out, cursor, events, 40, false,
                                                   [&](const ReceiveGroupRecord& g) { groups.push_back(g); });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_TRUE(groups[0].pair);
  EXPECT_EQ(groups[0].limit, 19u);
  EXPECT_EQ(groups[0].next_event, 2u);
  EXPECT_EQ(groups[0].cursor, 2u + 17u);
  EXPECT_FALSE(groups[1].pair);
  EXPECT_EQ(groups[1].limit, 29u);
  EXPECT_EQ(groups[1].next_event, 3u);
  EXPECT_EQ(groups[1].cursor, 20u);
  EXPECT_EQ(groups[2].limit, 40u);
  EXPECT_EQ(groups[2].cursor, 30u);
}

// Decodes a record and lists (cycle, control) as the hardware would apply them.
std::vector<std::pair<std::uint32_t, IncomingControl>> applied_controls(const Words& words, std::uint32_t& cycles) {
  // Applies each decoded instruction to a running cycle count and reports the total through
  // cycles.
  std::vector<std::pair<std::uint32_t, IncomingControl>> applied;
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < words.size();) {
    // Each instruction is decoded from the remaining words, so a SENDPICP sees its payload word.
    const auto w = classify_word(std::span<const std::uint32_t>(words).subspan(i));
    EXPECT_TRUE(w.has_value());
    // A word that fails to decode has already been reported by the check above, and decoding stops
    // so the loop does not go on forever.
    if (!w) {
      break;
    }
    for (std::uint8_t k = 0; k < w->control_count; ++k) {
      // A PIC or XPIC control word applies its control when its wait ends. Other instructions
      // carrying controls apply them one cycle after issue, which is why the encoder issues pairs
      // a cycle early.
      const bool control_word = w->word_class == WordClass::PicControl || w->word_class == WordClass::XpicControl;
      applied.emplace_back(control_word ? cycle + w->cycles : cycle + 1, w->controls[k]);
    }
    cycle += w->cycles;
    // The index advances by the instruction's size, two for a SENDPICP.
    i += w->size;
  }
  cycles = cycle;
  return applied;
}

// The control an event should produce: the low 14 bits of an XPIC-side word or the low 19 bits of
// a PIC-side word.
IncomingControl control_of(const ReceiveEvent& e) {
  return is_xpic_side(e.kind) ? IncomingControl{IncomingControlStream::Xpic, e.word & 0x3FFF}
                              : IncomingControl{IncomingControlStream::Pic, e.word & 0x7FFFF};
}

// Generated event lists: every control the record encodes takes effect at
// exactly its event's cycle, pairs land on even word indices when aligned, and
// the record lasts exactly until `end`.
TEST(AppendReceiveEventsRecordTest, RoundTripOnGeneratedEvents) {
  // The fixed seed makes every run generate the same events.
  std::mt19937 rng(12345);
  int encoded = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<ReceiveEvent> events;
    std::uint32_t cycle = 0;
    const int count = static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      // Gaps are usually 1 to 69 cycles, but a quarter of the time they reach up to 8999, so long
      // waits that need delays are exercised; about a third of the steps add a same-cycle pair.
      cycle += 1 + rng() % (rng() % 4 == 0 ? 9000 : 70);
      if (rng() % 3 == 0) {
        events.push_back(source_at(cycle, rng() % 1472));
        events.push_back(pointer_at(cycle, rng() % 0x3FFFF));
      } else if (rng() % 2 == 0) {
        events.push_back(pointer_at(cycle, rng() % 0x3FFFF));
      } else {
        events.push_back(source_at(cycle, rng() % 1472));
      }
    }
    const std::uint32_t end = cycle + rng() % 200;
    const bool align = rng() % 2 == 0;
    // Each prefix word is a one-cycle delay, so the starting cursor equals the prefix length.
    Words out(rng() % 2, 0x40A00000);  // even or odd starting length
    const std::size_t prefix = out.size();
    std::uint32_t cursor = static_cast<std::uint32_t>(prefix);
    const auto result = append_receive_events_record(out, cursor, events, end, align);
    // Generated pairs can be too close together or misaligned, so failures are allowed, but only
    // for these reasons.
    if (!result) {
      // Only the documented reasons for tight or misaligned pairs may occur.
      const auto reason = result.error().reason();
      EXPECT_TRUE(reason == reason::sendpicp_instruction_alignment || reason == reason::empty_sendpicp_interval ||
                  reason == reason::plan_delay_order || reason == reason::receive_control_issue_interval)
          << reason;
      continue;
    }
    ++encoded;
    std::uint32_t cycles = 0;
    // Only the appended words are decoded, from cycle 0, so the prefix length is added back when
    // comparing with end and with event cycles.
    const auto applied = applied_controls(Words(out.begin() + static_cast<std::ptrdiff_t>(prefix), out.end()), cycles);
    ASSERT_EQ(applied.size(), events.size());
    EXPECT_EQ(cycles + static_cast<std::uint32_t>(prefix), end);
    for (const auto& e : events) {
      bool found = false;
      for (const auto& a : applied) {
        found = found || (a.first + prefix == e.cycle && a.second == control_of(e));
      }
      EXPECT_TRUE(found) << "event at " << e.cycle;
    }
    if (align) {
      // ++i skips the SENDPICP's payload word so it is not taken for the start of another
      // instruction.
      for (std::size_t i = prefix; i < out.size(); ++i) {
        if (is_send_pic_pair_word(out[i])) {
          EXPECT_EQ(i % 2, 0u);
          ++i;
        }
      }
    }
  }
  // At least half of the trials must encode, so the allowed failures cannot hide an encoder that
  // rejects most inputs.
  EXPECT_GT(encoded, 1000);
}

}  // namespace
}  // namespace ipu_exchange
