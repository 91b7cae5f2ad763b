/*
 * Checks ExchangeError as a value through its public factories: the human message and debug form
 * of each variant, the numeric tag of each kind, how schedule reasons compare, and equality across
 * variants and their data. Every test is table-driven: a case pairs an error built by a factory
 * with the exact text, tag or flag expected, and a loop under SCOPED_TRACE names the failing case.
 * The tests share no state.
 */
#include "ipu_exchange/exchange_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipu_exchange {
namespace {

// One row of the form table: an error and the exact message() and debug() strings it must produce;
// the debug string also serves as the trace label.
struct FormCase {
  ExchangeError error;
  std::string message;
  std::string debug;
};

// Both ends of each numeric range are pinned. Count 0 and count 4149 give the same "outside
// 1..=4148" text with only the number changed. Addresses 0 and 0xFFFFFFFF check the hex formatting
// at its extremes.
TEST(ExchangeError, MessagesAndDebugFormsOfEveryVariant) {
  const std::vector<FormCase> cases = {
      {ExchangeError::validation_budget_exceeded(), "exchange incremental-encoding work budget exhausted",
       "ValidationBudgetExceeded"},
      {ExchangeError::tile(7), "logical tile 7 is out of range", "Tile(7)"},
      {ExchangeError::tile(65535), "logical tile 65535 is out of range", "Tile(65535)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule(reason::sender_delay), "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::plan_offset_range(5000, 4095),
       "exchange event offset 5000 cycles from the phase-entry sync exceeds the encodable maximum of 4095 cycles",
       "PlanOffsetRange { cycles: 5000, maximum: 4095 }"},
      // Hexadecimal in lower case without leading zeros; decimal in the debug form.
      {ExchangeError::address(0x4C006), "tile address 0x4c006 is not encodable", "Address(311302)"},
      {ExchangeError::address(0x4C004), "tile address 0x4c004 is not encodable", "Address(311300)"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::address(0xFFFFFFFF), "tile address 0xffffffff is not encodable", "Address(4294967295)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const FormCase& c : cases) {
    // Tracing by the debug form names the failing row even when the message comparison is the one
    // that fails.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ExchangeError, DebugFormEscapesTheReason) {
  EXPECT_EQ(ExchangeError::schedule("a \"quoted\" \\ reason").debug(), R"(Schedule("a \"quoted\" \\ reason"))");
}

// The underlying integer of each kind is pinned, so reordering the Kind enumerators fails this
// test. The payload values passed to the factories are arbitrary, because only kind() is read.
TEST(ExchangeError, TagsFollowTheDeclarationOrder) {
  using Kind = ExchangeError::Kind;
  const std::vector<std::pair<ExchangeError, int>> cases = {
      {ExchangeError::validation_budget_exceeded(), 0},
      {ExchangeError::tile(1), 1},
      {ExchangeError::duplicate_tile(), 2},
      {ExchangeError::count(1), 3},
      {ExchangeError::receiver_set(), 4},
      {ExchangeError::schedule(reason::send_control), 5},
      {ExchangeError::plan_offset_range(1, 2), 6},
      {ExchangeError::address(4), 7},
      {ExchangeError::host_packet(), 8},
  };
  for (const auto& [error, tag] : cases) {
    SCOPED_TRACE(error.debug());
    EXPECT_EQ(static_cast<int>(error.kind()), tag);
  }
  // Besides the integers, one kind is compared against its named enumerator.
  EXPECT_EQ(ExchangeError::tile(9).kind(), Kind::Tile);
}

// Distinct arrays with equal text: a reason compares by its characters, not
// by where it is stored.
constexpr char alignment_here[] = "SENDPICP instruction alignment";
constexpr char alignment_there[] = "SENDPICP instruction alignment";

// here and there are built from separate arrays with equal text, so equality passing shows that
// reasons compare by text. is_schedule and reason() also match the library constant with that
// text. A different reason fails both equality and is_schedule.
TEST(ExchangeError, ScheduleReasonsCompareByText) {
  const ExchangeError here = ExchangeError::schedule(alignment_here);
  const ExchangeError there = ExchangeError::schedule(alignment_there);
  EXPECT_EQ(here, there);
  EXPECT_TRUE(here.is_schedule(reason::sendpicp_instruction_alignment));
  EXPECT_EQ(here.reason(), reason::sendpicp_instruction_alignment);
  EXPECT_NE(here, ExchangeError::schedule(reason::sender_payload));
  EXPECT_FALSE(ExchangeError::schedule(reason::sender_payload).is_schedule(reason::sendpicp_instruction_alignment));
}

// Each pair is compared in both orders, so equality must be symmetric. Pairs that carry the same
// number under different variants must compare unequal.
TEST(ExchangeError, EqualityComparesVariantAndData) {
  struct Case {
    ExchangeError a;
    ExchangeError b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {ExchangeError::tile(7), ExchangeError::tile(7), true},
      {ExchangeError::tile(7), ExchangeError::tile(8), false},
      // Same number, different variant.
      {ExchangeError::tile(7), ExchangeError::count(7), false},
      {ExchangeError::count(4149), ExchangeError::address(4149), false},
      {ExchangeError::plan_offset_range(5000, 4095), ExchangeError::plan_offset_range(5000, 4095), true},
      {ExchangeError::plan_offset_range(5000, 4095), ExchangeError::plan_offset_range(5000, 4096), false},
      {ExchangeError::plan_offset_range(5000, 4095), ExchangeError::plan_offset_range(5001, 4095), false},
      {ExchangeError::receiver_set(), ExchangeError::receiver_set(), true},
      {ExchangeError::receiver_set(), ExchangeError::duplicate_tile(), false},
      {ExchangeError::host_packet(), ExchangeError::validation_budget_exceeded(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.debug() + " vs " + c.b.debug());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

}  // namespace
}  // namespace ipu_exchange
