#include "ipu_exchange/encoding/sender_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "ipu_exchange/try.hpp"

namespace ipu_exchange::encoding {
namespace {

using K = ReceiveKind;
using Words = std::vector<std::uint32_t>;

// Sends 10 words with control 1 after a delay of 140: payload [140, 150).
constexpr ExchangeRow ten_words = {0x41800003, 0x40A0008B, 0x79200001, 0x43A00000};
// Sends 64 + 36 words from operand 0x13001 with control 1: payload [0, 100).
constexpr ExchangeRow hundred_words = {0x41800003, 0x7FE98009, 0x74600001, 0x43A00000};

constexpr ReceiveEvent pointer_at(std::uint32_t cycle) { return {cycle, 0x60000100, K::Pointer}; }
constexpr ReceiveEvent source_at(std::uint32_t cycle) { return {cycle, 0x64000007, K::Source}; }
constexpr ReceiveEvent teardown_at(std::uint32_t cycle) { return {cycle, 0x64000640, K::Teardown}; }
constexpr ReceiveEvent format_at(std::uint32_t cycle) { return {cycle, 0x60040001, K::Format}; }

struct Encoded {
  Words words;
  std::uint32_t cursor = 0;
};

std::expected<Encoded, ExchangeError> encode(const ScheduledSenderRow& row, const std::vector<ReceiveEvent>& events,
                                             std::uint32_t cursor = 0) {
  WordBuffer out;
  IPU_TRY(append_sender_message(out, cursor, row, events));
  return Encoded{{out.appended().begin(), out.appended().end()}, cursor};
}

void expect_words(const std::expected<Encoded, ExchangeError>& encoded, const Words& words, std::uint32_t cursor) {
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(encoded->words, words);
  EXPECT_EQ(encoded->cursor, cursor);
}

TEST(AppendSenderMessage, PlainPayloadsSplitIntoInitialAndOffsetSends) {
  // 64 words in the Explicit send (operand and control kept), 36 in an Offset send.
  expect_words(encode({hundred_words, 0, 100}, {}), {0x7FE98009, 0x74600001}, 100);
  // Padding from the cursor to the payload start.
  expect_words(encode({ten_words, 140, 150}, {}, 100), {0x40A00027, 0x79200001}, 150);
  // Offset sends take at most 4096 words: 64 + 4096 + 4 (the row's own
  // Offset sends are merged and re-split).
  const ExchangeRow long_row = {0x41800003, 0x7FE00002, 0x77EFC002, 0x70600002, 0x43A00000};
  expect_words(encode({long_row, 0, 4164}, {}), {0x7FE00002, 0x77EFC002, 0x70600002}, 4164);
}

TEST(AppendSenderMessage, PointerInsidePayloadRidesOnAPicSend) {
  // The PIC send issues at 144 so that the pointer takes effect at 145; it
  // carries the rest of the payload.
  expect_words(encode({ten_words, 140, 150}, {pointer_at(145)}), {0x40A0008B, 0x78600001, 0x70B80100}, 150);
  // An Xpic control: bit 13 of the value moves to bit 18, bit 19 stays clear.
  const ReceiveEvent paired_source = {145, 0x64002005, K::PairedSource};
  expect_words(encode({ten_words, 140, 150}, {paired_source}), {0x40A0008B, 0x78600001, 0x70B40005}, 150);
}

TEST(AppendSenderMessage, PairInsidePayloadBecomesASendpicpAtAnEvenIndex) {
  // 49 words go before the SENDPICP at 49: split 1 + 48 so that the SENDPICP
  // starts at word 2. Its operand is the Explicit operand 0x13001 plus the 49
  // words already sent.
  expect_words(encode({hundred_words, 0, 100}, {source_at(50), pointer_at(50)}),
               {0x78098009, 0x75E00001, 0xF6498191, 0x001C0100}, 100);
}

TEST(AppendSenderMessage, ContinuationLeavesRoomToAlignTheNextSendpicp) {
  // A PIC send at 144 for the pointer at 145, then a pair at 148. After the
  // PIC send the program has 3 words, so the PIC send stops one cycle early
  // and one plain word keeps the SENDPICP on an even index.
  const auto encoded = encode({ten_words, 140, 150}, {pointer_at(145), source_at(148), pointer_at(148)});
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(encoded->words.size(), 6u);
  EXPECT_EQ(encoded->words[2], 0x70380100u);  // PIC send of 2 words
  EXPECT_EQ(encoded->words[3] & 0xF8000000, 0x70000000u);  // one Offset word
  EXPECT_EQ(encoded->words[4] >> 28, 0xFu);  // SENDPICP at index 4
  EXPECT_EQ(encoded->cursor, 150u);
}

TEST(AppendSenderMessage, RejectsUnencodablePayloads) {
  const ExchangeRow two_explicit = {0x41800003, 0x79200001, 0x79200001, 0x43A00000};
  const ExchangeRow only_offset = {0x41800003, 0x74600001, 0x43A00000};
  const ExchangeRow at_zero = {0x41800003, 0x79200001, 0x43A00000};
  const ExchangeRow high_operand = {0x41800003, 0x7FFFFF81, 0x74600001, 0x43A00000};
  struct Case {
    std::string_view reason;
    ScheduledSenderRow row;
    std::vector<ReceiveEvent> events;
    std::uint32_t cursor = 0;
  };
  const Case cases[] = {
      {reason::plan_delay_order, {ten_words, 140, 150}, {}, 141},
      {reason::multiple_initial_sends, {two_explicit, 0, 20}, {}},
      {reason::sender_payload, {only_offset, 0, 36}, {}},
      {reason::sender_payload_horizon, {ten_words, 140, 151}, {}},
      {reason::sender_payload_horizon, {ten_words, 0xFFFFFFF8, 0xFFFFFFFF}, {}},
      {reason::send_control_at_phase_entry, {at_zero, 0, 10}, {pointer_at(0)}},
      {reason::send_control_order, {ten_words, 140, 150}, {pointer_at(140)}},
      {reason::unencodable_initial_send_control, {ten_words, 140, 150}, {pointer_at(141)}},
      {reason::send_control_beyond_payload, {ten_words, 140, 150}, {pointer_at(151)}},
      {reason::sendpicp_operand, {high_operand, 0, 100}, {source_at(50), pointer_at(50)}},
      {reason::sendpicp_pic_control, {ten_words, 140, 150}, {source_at(145), teardown_at(145)}},
      {reason::sendpicp_xpic_control, {ten_words, 140, 150}, {pointer_at(145), format_at(145)}},
      {reason::incompatible_simultaneous_receive_controls,
       {ten_words, 140, 150},
       {source_at(145), pointer_at(145), pointer_at(145)}},
      // The pair at 2 needs one word before it; with an empty program that
      // word would put the SENDPICP on an odd index.
      {reason::sendpicp_instruction_alignment, {at_zero, 0, 10}, {source_at(2), pointer_at(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto encoded = encode(c.row, c.events, c.cursor);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().reason(), c.reason);
  }
}

class EmitSenderWordsTest : public testing::Test {
 protected:
  WordBuffer out;
  std::uint32_t cursor = 0;
  SenderPayload payload{0x7FE98009, 1, 5000, 0, false};

  Words words() const { return {out.appended().begin(), out.appended().end()}; }
};

TEST_F(EmitSenderWordsTest, FirstPieceIsTheInitialSendThenOffsetSends) {
  ASSERT_TRUE(emit_sender_words(out, cursor, payload, 4200, false).has_value());
  // 64 + 4096 + 40.
  EXPECT_EQ(words(), (Words{0x7FE98009, 0x77EFC001, 0x74E00001}));
  EXPECT_EQ(cursor, 4200u);
  EXPECT_EQ(payload.remaining, 800u);
  EXPECT_EQ(payload.sent, 4200u);
  EXPECT_TRUE(payload.started);
}

TEST_F(EmitSenderWordsTest, AlignmentSplitsTheLastPieceLargerThanOne) {
  // 65 words are two pieces (64 + 1); with one word already in the program
  // the 64 splits into 1 + 63 so that the length ends even.
  out.push_back(0x40A00000);
  ASSERT_TRUE(emit_sender_words(out, cursor, payload, 65, true).has_value());
  EXPECT_EQ(words(), (Words{0x40A00000, 0x78098009, 0x77C00001, 0x70000001}));
  EXPECT_EQ(cursor, 65u);
}

TEST_F(EmitSenderWordsTest, AlignmentCountsTheWordsKeptBeforeTheBuffer) {
  // One word kept from an earlier encoding splits the 64 as a word in the
  // buffer would; the buffer holds only the new words.
  out.reset(1);
  ASSERT_TRUE(emit_sender_words(out, cursor, payload, 65, true).has_value());
  EXPECT_EQ(words(), (Words{0x78098009, 0x77C00001, 0x70000001}));
  EXPECT_EQ(out.size(), 4u);
}

TEST_F(EmitSenderWordsTest, Failures) {
  EXPECT_EQ(emit_sender_words(out, cursor, payload, 5001, false).error().reason(), reason::sender_payload_overflow);
  EXPECT_EQ(emit_sender_words(out, cursor, payload, 0, false).error().reason(),
            reason::unencodable_initial_send_control);
  // One word that would have to be split: no piece larger than one.
  EXPECT_EQ(emit_sender_words(out, cursor, payload, 1, true).error().reason(), reason::sendpicp_instruction_alignment);
  payload.started = true;
  out.push_back(0x40A00000);
  EXPECT_EQ(emit_sender_words(out, cursor, payload, 0, true).error().reason(), reason::sendpicp_instruction_alignment);
  EXPECT_TRUE(emit_sender_words(out, cursor, payload, 0, false).has_value());
}

}  // namespace
}  // namespace ipu_exchange::encoding
