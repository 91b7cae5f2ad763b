#include "ipu_exchange/instruction_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ipu_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

ClassifiedWord classify(const Words& words) {
  auto result = classify_word(words);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(ClassifiedWord{});
}

struct ClassCase {
  Words words;
  WordClass word_class;
  std::uint32_t size;
  std::uint32_t cycles;
  std::uint32_t count;
  std::uint32_t operand;
  std::uint32_t send_control;
  std::uint32_t value;
};

TEST(ClassifyWordTest, ClassesFieldsAndCycles) {
  const std::vector<ClassCase> cases = {
      {{0x43A00000}, WordClass::Return, 1, 0, 0, 0, 0, 0},
      {{0x40A00000}, WordClass::Delay, 1, 1, 1, 0, 0, 0},
      {{0x40A0008B}, WordClass::Delay, 1, 140, 140, 0, 0, 0},
      {{0x40A7FFFF}, WordClass::Delay, 1, 0x80000, 0x80000, 0, 0, 0},
      {{0x40A80000}, WordClass::Unknown, 1, 0, 0, 0, 0, 0x40A80000},
      {{0x641C0000}, WordClass::XpicControl, 1, 113, 113, 0, 0, 0},
      {{0x640BC640}, WordClass::XpicControl, 1, 48, 48, 0, 0, 0x640},
      {{0x67FFFFFF}, WordClass::XpicControl, 1, 4096, 4096, 0, 0, 0x3FFF},
      {{0x61994000}, WordClass::PicControl, 1, 52, 52, 0, 0, 0x14000},
      {{0x63FFFFFF}, WordClass::PicControl, 1, 128, 128, 0, 0, 0x7FFFF},
      {{0x79200001}, WordClass::ExplicitSend, 1, 10, 10, 0, 1, 0},
      {{0x7FE00003}, WordClass::ExplicitSend, 1, 64, 64, 0, 3, 0},
      {{0x78098005}, WordClass::ExplicitSend, 1, 1, 1, 0x13000, 5, 0},
      {{0x74600003}, WordClass::OffsetSend, 1, 36, 36, 0, 3, 0},
      {{0x77EFC7FA}, WordClass::OffsetSend, 1, 4096, 4096, 0xFF, 2, 0},
      {{0x70180005}, WordClass::PicSend, 1, 1, 1, 0x00005, 0, 0},
      {{0x77F00000}, WordClass::PicSend, 1, 64, 64, 0, 0, 0},
      {{0xF7E08000, 0x00154000}, WordClass::SendPicPair, 2, 64, 64, 4096, 0, 0},
      {{0xF0000000, 0x43A00000}, WordClass::SendPicPair, 2, 1, 1, 0, 0, 0},
      {{0x418000FF}, WordClass::Sync, 1, 0, 0, 0, 0, 255},
      {{0x41800003}, WordClass::Sync, 1, 0, 0, 0, 0, 3},
      {{0x41800100}, WordClass::Unknown, 1, 0, 0, 0, 0, 0x41800100},
      {{0x00000000}, WordClass::Unknown, 1, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.words[0]);
    const ClassifiedWord w = classify(c.words);
    EXPECT_EQ(w.word_class, c.word_class);
    EXPECT_EQ(w.size, c.size);
    EXPECT_EQ(w.cycles, c.cycles);
    EXPECT_EQ(w.count, c.count);
    EXPECT_EQ(w.operand, c.operand);
    EXPECT_EQ(w.send_control, c.send_control);
    EXPECT_EQ(w.value, c.value);
  }
}

TEST(ClassifyWordTest, CarriedControls) {
  using S = IncomingControlStream;
  const ClassifiedWord pair = classify({0xF7E08000, 0x00154000});
  ASSERT_EQ(pair.control_count, 2);
  EXPECT_EQ(pair.controls[0], (IncomingControl{S::Xpic, 5}));
  EXPECT_EQ(pair.controls[1], (IncomingControl{S::Pic, 81920}));

  // Bit 27 of a SENDPICP's first word is bit 18 of the Pic value.
  const ClassifiedWord format_pair = classify({0xF8000000, 0x00000001});
  EXPECT_EQ(format_pair.controls[1], (IncomingControl{S::Pic, 0x40001}));

  // PIC sends: bit 19 picks the stream; on Xpic, bit 18 becomes value bit 13.
  EXPECT_EQ(classify({0x70180005}).controls[0], (IncomingControl{S::Pic, 5}));
  EXPECT_EQ(classify({0x701C0001}).controls[0], (IncomingControl{S::Pic, 0x40001}));
  EXPECT_EQ(classify({0x70140640}).controls[0], (IncomingControl{S::Xpic, 0x2640}));

  EXPECT_EQ(classify({0x641C0000}).controls[0], (IncomingControl{S::Xpic, 0}));
  EXPECT_EQ(classify({0x61994000}).controls[0], (IncomingControl{S::Pic, 0x14000}));
  EXPECT_EQ(classify({0x79200001}).control_count, 0);
}

TEST(ClassifyWordTest, TruncatedSendPicPair) {
  const Words words = {0xF0000000};
  const auto result = classify_word(words);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExchangeError::schedule("truncated SENDPICP payload"));
}

TEST(ReceiveKindTest, KindsFromControlValues) {
  EXPECT_EQ(xpic_receive_kind(0x0005), ReceiveKind::Source);
  EXPECT_EQ(xpic_receive_kind(0x0640), ReceiveKind::Teardown);
  EXPECT_EQ(xpic_receive_kind(0x2005), ReceiveKind::PairedSource);
  EXPECT_EQ(xpic_receive_kind(0x2640), ReceiveKind::PairedTeardown);
  EXPECT_EQ(pic_receive_kind(0x14000), ReceiveKind::Pointer);
  EXPECT_EQ(pic_receive_kind(0x40001), ReceiveKind::Format);
  EXPECT_TRUE(base_compatible(ReceiveKind::Pointer, ReceiveKind::Teardown));
  EXPECT_TRUE(base_compatible(ReceiveKind::Source, ReceiveKind::Pointer));
  EXPECT_FALSE(base_compatible(ReceiveKind::Source, ReceiveKind::Teardown));
  EXPECT_FALSE(base_compatible(ReceiveKind::Pointer, ReceiveKind::Pointer));
  EXPECT_FALSE(base_compatible(ReceiveKind::PairedPointer, ReceiveKind::Source));
}

constexpr std::uint32_t pointer_word(std::uint32_t value) { return 0x60000000 | value; }
constexpr std::uint32_t source_word(std::uint32_t value) { return 0x64000000 | value; }

ReceiveEvent pointer_at(std::uint32_t cycle, std::uint32_t value = 0x40) {
  return {cycle, pointer_word(value), ReceiveKind::Pointer};
}
ReceiveEvent source_at(std::uint32_t cycle, std::uint32_t value = 5) {
  return {cycle, source_word(value), ReceiveKind::Source};
}

struct RecordCase {
  std::string name;
  Words prefix;  // words already in the output
  std::uint32_t cursor;
  std::vector<ReceiveEvent> events;
  std::uint32_t end;
  bool align;
  Words expected;  // the appended words
};

TEST(AppendReceiveEventsRecordTest, EncodesEvents) {
  const std::vector<RecordCase> cases = {
      {"empty record pads to end", {}, 0, {}, 5, false, {0x40A00004}},
      {"PIC control far away waits 127 after a delay", {}, 0, {pointer_at(300)}, 300, false,
       {0x40A000AB, 0x63F80040}},
      {"XPIC control waits up to 4096", {}, 10, {source_at(4106)}, 4106, false, {0x67FFC005}},
      {"XPIC control beyond 4096 gets a delay", {}, 0, {source_at(5000)}, 5000, false,
       {0x40A00387, 0x67FFC005}},
      {"pair becomes one SENDPICP a cycle early", {}, 0, {source_at(3), pointer_at(3)}, 10, false,
       {0x40A00001, 0xF0E00000, 0x00140040}},
      {"aligned pair at cursor+3, even length: two one-cycle delays", {}, 0, {source_at(3), pointer_at(3)}, 4,
       true, {0x40A00000, 0x40A00000, 0xF0200000, 0x00140040}},
      {"aligned pair at cursor+3, odd length: one two-cycle delay", {0x0}, 0, {source_at(3), pointer_at(3)}, 4,
       true, {0x40A00001, 0xF0200000, 0x00140040}},
      {"SENDPICP covers at most 64 cycles", {}, 0, {source_at(1), pointer_at(1)}, 100, false,
       {0xF7E00000, 0x00140040, 0x40A00023}},
      {"Pic format bit goes to bit 27", {}, 0, {{1, 0x60040001, ReceiveKind::Format}, source_at(1)}, 2, false,
       {0xF8200000, 0x00140001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words out = c.prefix;
    std::uint32_t cursor = c.cursor;
    const auto result = append_receive_events_record(out, cursor, c.events, c.end, c.align);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(Words(out.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()), out.end()), c.expected);
    EXPECT_EQ(cursor, c.end);
  }
}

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
  const std::vector<RecordErrorCase> cases = {
      {"pair at phase entry", 0, 0, {source_at(0), pointer_at(0)}, 10, false, "receive control at phase entry"},
      {"single event at the cursor", 0, 0, {pointer_at(0)}, 10, false, "receive control issue interval"},
      {"event before the cursor", 0, 5, {pointer_at(3)}, 10, false, "receive event order"},
      {"not a control word", 0, 0, {{4, 0x79200001, ReceiveKind::Pointer}}, 10, false, "receive timed event"},
      {"aligned pair at cursor+1 with odd length", 1, 0, {source_at(1), pointer_at(1)}, 10, true,
       "SENDPICP instruction alignment"},
      {"aligned pair at cursor+2 with even length", 0, 0, {source_at(2), pointer_at(2)}, 10, true,
       "SENDPICP instruction alignment"},
      {"pair issued before the cursor", 0, 5, {source_at(5), pointer_at(5)}, 10, false, "plan delay order"},
      {"pair whose limit is before its issue", 0, 0, {source_at(5), pointer_at(5)}, 3, false,
       "receive control order"},
      {"pair with no cycle to cover", 0, 0, {source_at(5), pointer_at(5)}, 4, false, "empty SENDPICP interval"},
      {"two XPIC-side controls", 0, 0, {source_at(5), {5, 0x64000640, ReceiveKind::Teardown}}, 10, false,
       "SENDPICP PIC control"},
      {"two PIC-side controls", 0, 0, {pointer_at(5), {5, 0x60040000, ReceiveKind::Format}}, 10, false,
       "SENDPICP XPIC control"},
      {"end before the last event", 0, 0, {pointer_at(8)}, 6, false, "plan delay order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words out(c.prefix_words, 0);
    std::uint32_t cursor = c.cursor;
    const auto result = append_receive_events_record(out, cursor, c.events, c.end, c.align);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ExchangeError::Kind::Schedule);
    EXPECT_EQ(result.error().reason(), c.reason);
  }
}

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
  std::vector<std::pair<std::uint32_t, IncomingControl>> applied;
  std::uint32_t cycle = 0;
  for (std::size_t i = 0; i < words.size();) {
    const auto w = classify_word(std::span<const std::uint32_t>(words).subspan(i));
    EXPECT_TRUE(w.has_value());
    if (!w) {
      break;
    }
    for (std::uint8_t k = 0; k < w->control_count; ++k) {
      const bool control_word = w->word_class == WordClass::PicControl || w->word_class == WordClass::XpicControl;
      applied.emplace_back(control_word ? cycle + w->cycles : cycle + 1, w->controls[k]);
    }
    cycle += w->cycles;
    i += w->size;
  }
  cycles = cycle;
  return applied;
}

IncomingControl control_of(const ReceiveEvent& e) {
  return is_xpic_side(e.kind) ? IncomingControl{IncomingControlStream::Xpic, e.word & 0x3FFF}
                              : IncomingControl{IncomingControlStream::Pic, e.word & 0x7FFFF};
}

// Generated event lists: every control the record encodes takes effect at
// exactly its event's cycle, pairs land on even word indices when aligned, and
// the record lasts exactly until `end`.
TEST(AppendReceiveEventsRecordTest, RoundTripOnGeneratedEvents) {
  std::mt19937 rng(12345);
  int encoded = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<ReceiveEvent> events;
    std::uint32_t cycle = 0;
    const int count = static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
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
    Words out(rng() % 2, 0x40A00000);  // even or odd starting length
    const std::size_t prefix = out.size();
    std::uint32_t cursor = static_cast<std::uint32_t>(prefix);
    const auto result = append_receive_events_record(out, cursor, events, end, align);
    if (!result) {
      // Only the documented reasons for tight or misaligned pairs may occur.
      const auto reason = result.error().reason();
      EXPECT_TRUE(reason == "SENDPICP instruction alignment" || reason == "empty SENDPICP interval" ||
                  reason == "plan delay order" || reason == "receive control issue interval")
          << reason;
      continue;
    }
    ++encoded;
    std::uint32_t cycles = 0;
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
      for (std::size_t i = prefix; i < out.size(); ++i) {
        if (is_send_pic_pair_word(out[i])) {
          EXPECT_EQ(i % 2, 0u);
          ++i;
        }
      }
    }
  }
  EXPECT_GT(encoded, 1000);
}

}  // namespace
}  // namespace ipu_exchange
