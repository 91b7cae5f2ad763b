// Instruction words: the class and fields classify_word reads from each
// word, the controls words carry, the word builders read back through the
// classifier, and the kinds of receive controls.
#include "ipu_exchange/instruction_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace ipu_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Fails the current test with the classifier's error message when a word sequence does not decode,
// and returns a default ClassifiedWord so that the caller's field checks still run and report.
ClassifiedWord classify(const Words& words) {
  auto result = classify_word(words);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(ClassifiedWord{});
}

// One row of expected classifier output; the fields after the words follow the members of
// ClassifiedWord that the loop below compares.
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

// The Delay rows show that the count is the low field plus one: 0x8B (139) reads as 140, and
// 0x7FFFF reads as 0x80000. A word with bit 19 also set is Unknown, and an Unknown word echoes its
// raw bits in value. Return and Sync carry no count, and Sync values above 255 turn the word
// Unknown.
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
    // Tags each failure with the first word in hex, since several rows share a class.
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

// The fields of one instruction, as given to its builder and as classify_word
// must read them back.
struct Fields {
  WordClass word_class = WordClass::Unknown;
  // pic_send_word gets this together with value as one IncomingControl; the other builders ignore
  // it.
  IncomingControlStream stream = IncomingControlStream::Pic;  // PIC sends only
  std::uint32_t count = 0;
  std::uint32_t operand = 0;
  std::uint32_t send_control = 0;
  std::uint32_t value = 0;
  std::uint32_t xpic = 0;  // SENDPICP only
  std::uint32_t pic = 0;   // SENDPICP only
};

// Dispatches on the class to the matching builder; a SENDPICP yields two words and every other
// class yields one.
Words build(const Fields& f) {
  switch (f.word_class) {
    case WordClass::Return:
      return {return_word};
    case WordClass::Delay:
      return {delay_word(f.count)};
    case WordClass::XpicControl:
      return {xpic_control_word(f.count, f.value)};
    case WordClass::PicControl:
      return {pic_control_word(f.count, f.value)};
    case WordClass::SendPicPair: {
      const auto pair = send_pic_pair_words(f.count, f.xpic, f.pic, f.operand, f.send_control);
      return {pair[0], pair[1]};
    }
    case WordClass::PicSend:
      return {pic_send_word(f.count, {f.stream, f.value})};
    case WordClass::ExplicitSend:
      return {explicit_send_word(f.count, f.operand, f.send_control)};
    case WordClass::OffsetSend:
      return {offset_send_word(f.count, f.operand, f.send_control)};
    case WordClass::Sync:
      return {sync_word(f.value)};
    // No range below uses Unknown, so this empty result is never classified.
    case WordClass::Unknown:
      break;
  }
  return {};
}

// Derives the expected read-back from the fields that were built, not from a table, so one check
// serves every drawn value.
void expect_fields(const ClassifiedWord& w, const Fields& f) {
  using S = IncomingControlStream;
  EXPECT_EQ(w.word_class, f.word_class);
  EXPECT_EQ(w.size, f.word_class == WordClass::SendPicPair ? 2 : 1);
  // Return and Sync take no count, so the classifier must report 0 there, whatever was drawn.
  const bool counted = f.word_class != WordClass::Return && f.word_class != WordClass::Sync;
  EXPECT_EQ(w.count, counted ? f.count : 0);
  // Every class built here spends exactly its count in cycles.
  EXPECT_EQ(w.cycles, w.count);
  // The send control is compared only where the classified word says it has one; elsewhere it must
  // be 0.
  EXPECT_EQ(w.send_control, w.has_send_control() ? f.send_control : 0);
  switch (f.word_class) {
    case WordClass::XpicControl:
    case WordClass::PicControl: {
      const S stream = f.word_class == WordClass::PicControl ? S::Pic : S::Xpic;
      EXPECT_EQ(w.value, f.value);
      // ASSERT leaves this function on a mismatch, so controls[0] is never read when the count is
      // off.
      ASSERT_EQ(w.control_count, 1);
      EXPECT_EQ(w.controls[0], (IncomingControl{stream, f.value}));
      break;
    }
    case WordClass::PicSend:
      // The operand is the word's low 18 bits: the Pic value's, or the
      // Xpic value's without bit 13, which sits at bit 18.
      EXPECT_EQ(w.operand, f.stream == S::Pic ? f.value & 0x3FFFF : f.value & 0x1FFF);
      ASSERT_EQ(w.control_count, 1);
      EXPECT_EQ(w.controls[0], (IncomingControl{f.stream, f.value}));
      break;
    case WordClass::SendPicPair:
      EXPECT_EQ(w.operand, f.operand);
      ASSERT_EQ(w.control_count, 2);
      EXPECT_EQ(w.controls[0], (IncomingControl{S::Xpic, f.xpic}));
      EXPECT_EQ(w.controls[1], (IncomingControl{S::Pic, f.pic}));
      break;
    case WordClass::ExplicitSend:
    case WordClass::OffsetSend:
      EXPECT_EQ(w.operand, f.operand);
      EXPECT_EQ(w.control_count, 0);
      break;
    case WordClass::Sync:
      EXPECT_EQ(w.value, f.value);
      break;
    // Reached by Delay and Return, which carry no controls.
    default:
      EXPECT_EQ(w.control_count, 0);
      break;
  }
}

// Every class with the range of each of its fields (a limit of 0 leaves the
// field at 0): the round trip runs at both ends of every range and on drawn
// values in between.
TEST(WordBuilderTest, ClassifyReadsBackWhatEveryBuilderWrote) {
  using S = IncomingControlStream;
  // Count bounds are inclusive; every other limit is exclusive, so a field runs over 0 to limit -
  // 1.
  struct Ranges {
    const char* name;
    WordClass word_class;
    S stream;
    std::uint32_t min_count, max_count;
    std::uint32_t operand_limit, send_control_limit, value_limit, xpic_limit, pic_limit;
  };
  const std::vector<Ranges> classes{
      {"Return", WordClass::Return, S::Pic, 0, 0, 0, 0, 0, 0, 0},
      {"Delay", WordClass::Delay, S::Pic, 1, max_delay_cycles, 0, 0, 0, 0, 0},
      {"Xpic control", WordClass::XpicControl, S::Xpic, 1, max_xpic_wait, 0, 0, 1U << 14, 0, 0},
      {"Pic control", WordClass::PicControl, S::Pic, 1, max_pic_wait, 0, 0, 1U << 19, 0, 0},
      {"SENDPICP", WordClass::SendPicPair, S::Pic, 1, 64, 1U << 18, 8, 0, 1U << 14, 1U << 19},
      {"PIC send on Pic", WordClass::PicSend, S::Pic, 1, 64, 0, 0, 1U << 19, 0, 0},
      {"PIC send on Xpic", WordClass::PicSend, S::Xpic, 1, 64, 0, 0, 1U << 14, 0, 0},
      {"explicit send", WordClass::ExplicitSend, S::Pic, 1, 64, 1U << 18, 8, 0, 0, 0},
      {"offset send", WordClass::OffsetSend, S::Pic, 1, 4096, 1U << 11, 8, 0, 0, 0},
      {"Sync", WordClass::Sync, S::Pic, 0, 0, 0, 0, 256, 0, 0},
  };
  // A fixed seed makes a failing draw reproducible.
  std::mt19937 rng(2024);
  // Returns 0 for a limit of 0, which keeps an unused field at 0.
  const auto draw = [&rng](std::uint32_t limit) {
    return limit == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, limit - 1)(rng);
  };
  // The top value of a range, for example 0x3FFF for the Xpic limit of 1 << 14.
  const auto last = [](std::uint32_t limit) { return limit == 0 ? 0 : limit - 1; };
  for (const Ranges& r : classes) {
    SCOPED_TRACE(r.name);
    // The first entry holds the minimum count with every field at 0, and the second holds the
    // maximum count with every field at its top value.
    std::vector<Fields> fields{
        {r.word_class, r.stream, r.min_count, 0, 0, 0, 0, 0},
        {r.word_class, r.stream, r.max_count, last(r.operand_limit), last(r.send_control_limit), last(r.value_limit),
         last(r.xpic_limit), last(r.pic_limit)},
    };
    // Five hundred uniformly drawn cases per class, on top of the two edge cases.
    for (int i = 0; i < 500; ++i) {
      fields.push_back({r.word_class, r.stream,
                        std::uniform_int_distribution<std::uint32_t>(r.min_count, r.max_count)(rng),
                        draw(r.operand_limit), draw(r.send_control_limit), draw(r.value_limit), draw(r.xpic_limit),
                        draw(r.pic_limit)});
    }
    for (const Fields& f : fields) {
      const Words words = build(f);
      // The trace prints the built word in hex, so that a failing draw can be turned into a
      // ClassCase row.
      SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << words.at(0) << " count 0x" << f.count << " operand 0x"
                                      << f.operand << " value 0x" << f.value);
      expect_fields(classify(words), f);
    }
  }
  // The phase entry sync is the Sync word with value 3.
  EXPECT_EQ(sync_word(3), phase_entry_sync_word);
}

TEST(ClassifyWordTest, CarriedControls) {
  using S = IncomingControlStream;
  // Both controls come out of one pair, Xpic first and Pic second, matching the order that
  // expect_fields requires.
  const ClassifiedWord pair = classify({0xF7E08000, 0x00154000});
  ASSERT_EQ(pair.control_count, 2);
  EXPECT_EQ(pair.controls[0], (IncomingControl{S::Xpic, 5}));
  EXPECT_EQ(pair.controls[1], (IncomingControl{S::Pic, 81920}));

  // Bit 27 of a SENDPICP's first word is bit 18 of the Pic value.
  const ClassifiedWord format_pair = classify({0xF8000000, 0x00000001});
  EXPECT_EQ(format_pair.controls[1], (IncomingControl{S::Pic, 0x40001}));

  // PIC sends: bit 19 picks the stream; on Xpic, bit 18 becomes value bit 13.
  EXPECT_EQ(classify({0x70180005}).controls[0], (IncomingControl{S::Pic, 5}));
  // On the Pic stream, bit 18 of the word stays bit 18 of the value, so 0x1C0001 gives 0x40001.
  EXPECT_EQ(classify({0x701C0001}).controls[0], (IncomingControl{S::Pic, 0x40001}));
  // With bit 19 clear the stream is Xpic, and bit 18 moves down to bit 13: 0x40640 gives 0x2640.
  EXPECT_EQ(classify({0x70140640}).controls[0], (IncomingControl{S::Xpic, 0x2640}));

  EXPECT_EQ(classify({0x641C0000}).controls[0], (IncomingControl{S::Xpic, 0}));
  EXPECT_EQ(classify({0x61994000}).controls[0], (IncomingControl{S::Pic, 0x14000}));
  // Explicit sends carry no incoming control.
  EXPECT_EQ(classify({0x79200001}).control_count, 0);
}

// A SENDPICP first word with no second word must fail with the truncation reason instead of
// reading past the end.
TEST(ClassifyWordTest, TruncatedSendPicPair) {
  const Words words = {0xF0000000};
  const auto result = classify_word(words);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExchangeError::schedule(reason::truncated_sendpicp_payload));
}

TEST(ReceiveKindTest, KindsFromControlValues) {
  EXPECT_EQ(xpic_receive_kind(0x0005), ReceiveKind::Source);
  EXPECT_EQ(xpic_receive_kind(0x0640), ReceiveKind::Teardown);
  // Setting bit 13 turns Source into PairedSource and Teardown into PairedTeardown, for example
  // 0x0005 into 0x2005.
  EXPECT_EQ(xpic_receive_kind(0x2005), ReceiveKind::PairedSource);
  EXPECT_EQ(xpic_receive_kind(0x2640), ReceiveKind::PairedTeardown);
  EXPECT_EQ(pic_receive_kind(0x14000), ReceiveKind::Pointer);
  // With bit 18 set, a Pic value is a Format rather than a Pointer.
  EXPECT_EQ(pic_receive_kind(0x40001), ReceiveKind::Format);
  // In the true cases a Pic-stream kind meets an Xpic-stream kind, in either argument order. Two
  // kinds from one stream, or a paired kind with a plain one, are refused.
  EXPECT_TRUE(base_compatible(ReceiveKind::Pointer, ReceiveKind::Teardown));
  EXPECT_TRUE(base_compatible(ReceiveKind::Source, ReceiveKind::Pointer));
  EXPECT_FALSE(base_compatible(ReceiveKind::Source, ReceiveKind::Teardown));
  EXPECT_FALSE(base_compatible(ReceiveKind::Pointer, ReceiveKind::Pointer));
  EXPECT_FALSE(base_compatible(ReceiveKind::PairedPointer, ReceiveKind::Source));
}

}  // namespace
}  // namespace ipu_exchange
