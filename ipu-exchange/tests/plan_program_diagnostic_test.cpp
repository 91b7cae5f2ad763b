/*
 * Checks that diagnose_plan_program turns plan words into decoded instructions, each with its
 * operation, optional address, word index and start and end cycles, plus the program's total
 * cycles and word count, and that render() prints one line per instruction. A table covers single
 * instructions, and further tests cover an empty program, a sequence, addresses from a base,
 * SENDPICP taking two words, the largest cycle total, agreement with plan_program_cycles and each
 * failure reason. The send and diagnose helpers build expected values and unwrap results.
 */
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ipu_exchange::diagnostic {
namespace {

using Words = std::vector<std::uint32_t>;
using S = IncomingControlStream;

// Builds the expected SendOperation, copying each control into the next control slot and counting
// it; the callers here pass at most two controls.
SendOperation send(SendEncoding encoding, std::uint32_t words, std::uint32_t operand,
                   std::optional<std::uint8_t> control, std::vector<IncomingControl> controls = {}) {
  SendOperation s;
  s.encoding = encoding;
  s.words = words;
  s.raw_operand = operand;
  s.send_control = control;
  for (const IncomingControl& c : controls) {
    s.control_slots[s.control_count++] = c;
  }
  return s;
}

// A failed diagnosis is reported with its message, and a default diagnostic is returned so the
// test continues and its later checks fail visibly.
PlanProgramDiagnostic diagnose(const Words& words, std::optional<std::uint32_t> base = std::nullopt) {
  auto result = diagnose_plan_program(words, base);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(PlanProgramDiagnostic{});
}

// One instruction per case: its words, what it decodes to, the cycles it
// occupies and the line the tile dump prints for it.
struct InstructionCase {
  Words words;
  PlanOperation operation;
  // Equals the instruction's end cycle, since a lone instruction starts at cycle 0.
  std::uint32_t cycles;
  std::string line;
};

// The cases show that a delay lasts one more cycle than its low field (0x8B gives 140 and 0x7FFFF
// gives 524288). A Sync takes the low byte, so setting bit 8 (0x41800100) makes the word Unknown,
// which prints in decimal. A send lasts as many cycles as it has words.
TEST(DiagnosePlanProgramTest, WordsDecodedFieldsAndRenderedText) {
  const std::vector<InstructionCase> cases = {
      {{0x40A0008B}, DelayOperation{}, 140, "word+0 cycles=0..140 Delay\n"},
      {{0x40A7FFFF}, DelayOperation{}, 524288, "word+0 cycles=0..524288 Delay\n"},
      {{0x41800003}, SyncOperation{3}, 0, "word+0 cycles=0..0 Sync(3)\n"},
      {{0x418000FF}, SyncOperation{255}, 0, "word+0 cycles=0..0 Sync(255)\n"},
      {{1234}, UnknownOperation{1234}, 0, "word+0 cycles=0..0 Unknown(1234)\n"},
      {{0x41800100}, UnknownOperation{0x41800100}, 0, "word+0 cycles=0..0 Unknown(1098907904)\n"},
      {{0x43A00000}, ReturnOperation{}, 0, "word+0 cycles=0..0 Return\n"},
      {{0x640BC640},
       IncomingControl{S::Xpic, 1600},
       48,
       "word+0 cycles=0..48 IncomingControl(IncomingControl { stream: Xpic, value: 1600 })\n"},
      {{0x61994000},
       IncomingControl{S::Pic, 81920},
       52,
       "word+0 cycles=0..52 IncomingControl(IncomingControl { stream: Pic, value: 81920 })\n"},
      {{0x79200001},
       send(SendEncoding::Explicit, 10, 0, 1),
       10,
       "word+0 cycles=0..10 Send { encoding: Explicit, words: 10, raw_operand: 0, send_control: Some(1), "
       "controls: [] }\n"},
      {{0x78098005},
       send(SendEncoding::Explicit, 1, 0x13000, 5),
       1,
       "word+0 cycles=0..1 Send { encoding: Explicit, words: 1, raw_operand: 77824, send_control: Some(5), "
       "controls: [] }\n"},
      {{0x74600003},
       send(SendEncoding::Offset, 36, 0, 3),
       36,
       "word+0 cycles=0..36 Send { encoding: Offset, words: 36, raw_operand: 0, send_control: Some(3), "
       "controls: [] }\n"},
      {{0x77EFC7FA},
       send(SendEncoding::Offset, 4096, 0xFF, 2),
       4096,
       "word+0 cycles=0..4096 Send { encoding: Offset, words: 4096, raw_operand: 255, send_control: Some(2), "
       "controls: [] }\n"},
      {{0x70180005},
       send(SendEncoding::Pic, 1, 5, std::nullopt, {{S::Pic, 5}}),
       1,
       "word+0 cycles=0..1 Send { encoding: Pic, words: 1, raw_operand: 5, send_control: None, "
       "controls: [IncomingControl { stream: Pic, value: 5 }] }\n"},
      // Bit 19 clear: an Xpic control whose bit 13 comes from bit 18 of the word.
      {{0x70140640},
       send(SendEncoding::Pic, 1, 0x640, std::nullopt, {{S::Xpic, 0x2640}}),
       1,
       "word+0 cycles=0..1 Send { encoding: Pic, words: 1, raw_operand: 1600, send_control: None, "
       "controls: [IncomingControl { stream: Xpic, value: 9792 }] }\n"},
      {{0xF7E08000, 0x00154000},
       send(SendEncoding::PicPair, 64, 4096, 0, {{S::Xpic, 5}, {S::Pic, 81920}}),
       64,
       "word+0 cycles=0..64 Send { encoding: PicPair, words: 64, raw_operand: 4096, send_control: Some(0), "
       "controls: [IncomingControl { stream: Xpic, value: 5 }, IncomingControl { stream: Pic, value: 81920 }] }\n"},
      // Bit 27 of the first word is bit 18 of the Pic value (a format change).
      {{0xF8000000, 0x00000001},
       send(SendEncoding::PicPair, 1, 0, 0, {{S::Xpic, 0}, {S::Pic, 0x40001}}),
       1,
       "word+0 cycles=0..1 Send { encoding: PicPair, words: 1, raw_operand: 0, send_control: Some(0), "
       "controls: [IncomingControl { stream: Xpic, value: 0 }, IncomingControl { stream: Pic, value: 262145 }] }\n"},
  };
  for (const auto& c : cases) {
    // std::hex makes the failing case show its first word in hex.
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.words[0]);
    const PlanProgramDiagnostic d = diagnose(c.words);
    ASSERT_EQ(d.instructions.size(), 1u);
    // The expected value is wrapped in parentheses because its braces hold commas that would
    // otherwise split the macro arguments. With no base, the address is nullopt and the word index
    // and start cycle are both 0.
    EXPECT_EQ(d.instructions[0], (DecodedPlanInstruction{c.operation, std::nullopt, 0, 0, c.cycles}));
    EXPECT_EQ(d.cycles, c.cycles);
    EXPECT_EQ(d.words, c.words.size());
    EXPECT_EQ(d.render(), c.line);
  }
}

// With no words, everything is zero and render() gives the empty string rather than a blank line.
TEST(DiagnosePlanProgramTest, EmptyProgram) {
  const PlanProgramDiagnostic d = diagnose({});
  EXPECT_TRUE(d.instructions.empty());
  EXPECT_EQ(d.cycles, 0u);
  EXPECT_EQ(d.words, 0u);
  EXPECT_EQ(d.render(), "");
}

// Cycles accumulate: the delay runs 0..140, the 10-word send runs 140..150, and Return takes no
// cycles, so it runs 150..150 and the total is 150.
TEST(DiagnosePlanProgramTest, DelaySendReturn) {
  const PlanProgramDiagnostic d = diagnose({0x40A0008B, 0x79200001, 0x43A00000});
  const std::vector<DecodedPlanInstruction> expected = {
      {DelayOperation{}, std::nullopt, 0, 0, 140},
      {send(SendEncoding::Explicit, 10, 0, 1), std::nullopt, 1, 140, 150},
      {ReturnOperation{}, std::nullopt, 2, 150, 150},
  };
  EXPECT_EQ(d.instructions, expected);
  EXPECT_EQ(d.cycles, 150u);
  EXPECT_EQ(d.words, 3u);
  EXPECT_EQ(d.render(),
            "word+0 cycles=0..140 Delay\n"
            "word+1 cycles=140..150 Send { encoding: Explicit, words: 10, raw_operand: 0, send_control: Some(1), "
            "controls: [] }\n"
            "word+2 cycles=150..150 Return\n");
}

// With a base, an instruction's address is the base plus four bytes per word index. render() then
// prints it as lowercase hex padded to at least five digits (0x00004) instead of word+N.
TEST(DiagnosePlanProgramTest, AddressesFromBase) {
  const PlanProgramDiagnostic low = diagnose({0x40A0008B, 0x43A00000}, 0);
  EXPECT_EQ(low.instructions[1].address, 4u);
  EXPECT_EQ(low.render(),
            "0x00000 cycles=0..140 Delay\n"
            "0x00004 cycles=140..140 Return\n");

  // The location keeps all its digits beyond five.
  const PlanProgramDiagnostic high = diagnose({0xF7E08000, 0x00154000, 0x43A00000}, 0xABCDE0);
  EXPECT_EQ(high.instructions[1].address, 0xABCDE8u);
  EXPECT_EQ(high.instructions[1].word, 2u);
  EXPECT_EQ(high.render().substr(0, 24), "0xabcde0 cycles=0..64 Se");
  EXPECT_NE(high.render().find("\n0xabcde8 cycles=64..64 Return\n"), std::string::npos);
}

TEST(DiagnosePlanProgramTest, SendPicPairConsumesItsSecondWord) {
  // The second word equals Return but belongs to the SENDPICP.
  const PlanProgramDiagnostic d = diagnose({0xF0000000, 0x43A00000, 0x43A00000});
  ASSERT_EQ(d.instructions.size(), 2u);
  EXPECT_EQ(d.instructions[0].operation,
            PlanOperation{send(SendEncoding::PicPair, 1, 0, 0, {{S::Xpic, 0x10E8}, {S::Pic, 0}})});
  EXPECT_EQ(d.instructions[1], (DecodedPlanInstruction{ReturnOperation{}, std::nullopt, 2, 1, 1}));
  EXPECT_EQ(d.words, 3u);
}

// 8191 delays of 524288 cycles come to 2^32 - 2^19, and a last delay of 524287 brings the total to
// exactly 0xFFFFFFFF.
TEST(DiagnosePlanProgramTest, CyclesUpToTheLargestCount) {
  Words words(8191, 0x40A7FFFF);
  words.push_back(0x40A7FFFE);
  EXPECT_EQ(diagnose(words).cycles, 0xFFFFFFFFu);
}

// plan_program_cycles gives the decoded program's cycles, or its error.
TEST(DiagnosePlanProgramTest, CyclesAloneAgreeWithTheDecodedProgram) {
  Words longest(8191, 0x40A7FFFF);
  longest.push_back(0x40A7FFFE);
  // The programs include failing ones (a lone or truncated SENDPICP, and 8192 full delays), so
  // errors are compared as well as cycle totals.
  const std::vector<Words> programs = {
      {},
      {0x40A0008B, 0x79200001, 0x43A00000},
      {0xF0000000, 0x43A00000, 0x43A00000},  // the Return-like word belongs to the SENDPICP
      {0xF7E08000, 0x00154000, 0x43A00000},
      {0x64000000, 0x61480000, 0x70180005, 0, 0x43A00000},  // controls, a PIC send, an unknown word
      longest,
      {0xF0000000},
      {0x43A00000, 0xF7E08000},
      Words(8192, 0x40A7FFFF),
  };
  for (std::size_t i = 0; i < programs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto decoded = diagnose_plan_program(programs[i]);
    const auto cycles = plan_program_cycles(programs[i]);
    // The cycles-only call must succeed exactly when the full decode does.
    ASSERT_EQ(cycles.has_value(), decoded.has_value());
    if (decoded) {
      EXPECT_EQ(*cycles, decoded->cycles);
    } else {
      EXPECT_EQ(cycles.error(), decoded.error());
    }
  }
}

struct FailureCase {
  std::string name;
  Words words;
  // The address base; nullopt leaves instructions without addresses.
  std::optional<std::uint32_t> base;
  // Compared with is_schedule, so each failure must be a schedule error with this reason.
  std::string_view reason;
};

// 8192 full delays total 2^32 cycles, one more than 32 bits hold. With base 0xFFFFFFFC, the second
// word's address would be 0x100000000, so it fails even though the first word fits.
TEST(DiagnosePlanProgramTest, Failures) {
  const std::vector<FailureCase> cases = {
      {"lone SENDPICP word", {0xF0000000}, std::nullopt, reason::truncated_sendpicp_payload},
      {"SENDPICP missing its last word", {0x43A00000, 0xF7E08000}, std::nullopt, reason::truncated_sendpicp_payload},
      {"cycles pass 32 bits", Words(8192, 0x40A7FFFF), std::nullopt, reason::diagnostic_event_horizon_overflow},
      {"address of the second word", {0x43A00000, 0x43A00000}, 0xFFFFFFFC, reason::diagnostic_row_address_overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = diagnose_plan_program(c.words, c.base);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is_schedule(c.reason)) << result.error().message();
  }
  // The last word that fits still decodes.
  EXPECT_EQ(diagnose({0x43A00000}, 0xFFFFFFFC).instructions[0].address, 0xFFFFFFFCu);
}

}  // namespace
}  // namespace ipu_exchange::diagnostic
