/*
 * Tests validate_tile_program and TileProgramChecker, which compare a tile's encoded instruction
 * words against its scheduled content: the horizon, the incoming receive events and the sender
 * payload rows. A table of cases changes one fixture tile at a time, and both the free function
 * and one reused checker must accept it or reject it with the same schedule reason. Further tests
 * cover a PIC send counted as payload and the empty program. They also cover the single Debug log
 * event for the first control mismatch, with the windows around it, and an encoded
 * TileProgramSchedule checked against itself. Log output is captured through a scoped receiver.
 */
#include "ipu_exchange/diagnostic/tile_program_validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/log.hpp"
#include "ipu_exchange/tile_program_schedule.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_exchange::diagnostic {
namespace {

using Words = std::vector<std::uint32_t>;

// Sets only the payload interval [payload_start, payload_end); every other field of the row keeps
// its default.
ScheduledSenderRow sender_row(std::uint32_t payload_start, std::uint32_t payload_end) {
  ScheduledSenderRow row;
  row.payload_start = payload_start;
  row.payload_end = payload_end;
  return row;
}

// One tile that sends a 46-word payload split into an Explicit and an Offset
// send, then selects a source and, with one SENDPICP, tears it down and sets
// the write pointer:
//   0..10 Delay, 10..20 Explicit, 20..56 Offset, 56..60 Xpic control (5 at 60),
//   60..62 SENDPICP (Xpic 0x640 and Pic 0x100 at 61), 62..70 Delay, Return.
struct TileFixture {
  // Keep return_word last: several cases insert before end() - 1 or overwrite back() and rely on
  // the Return staying at the end.
  Words words = {delay_word(10),
                 explicit_send_word(10, 0, 1),
                 offset_send_word(36, 0, 1),
                 xpic_control_word(4, 5),
                 0xF0200000,
                 0x19000100,
                 delay_word(8),
                 return_word};
  // The last Delay ends here (62 + 8); for a valid program the diagnostic reports this value as
  // its cycles.
  std::uint32_t horizon = 70;
  // The first argument of each control word is not compared (see the wait-bits case); the two
  // events at cycle 61 both come from the one SENDPICP.
  std::vector<ReceiveEvent> events = {
      {60, xpic_control_word(1, 5), ReceiveKind::Source},
      {61, xpic_control_word(1, teardown_value), ReceiveKind::Teardown},
      {61, pic_control_word(1, 0x100), ReceiveKind::Pointer},
  };
  // One row covers both sends because they run back to back from 10 to 56; the control-only
  // SENDPICP has no row.
  std::vector<ScheduledSenderRow> rows = {sender_row(10, 56)};

  // The default tile 7 is the number the checker is given in ChecksInOrder, and it becomes the
  // logged "tile" field.
  [[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate(std::uint16_t tile = 7) const {
    return validate_tile_program(tile, TileProgramContent{horizon, events, rows}, words);
  }
};

// A named change to a fresh fixture, plus the schedule reason that both validation paths must
// report.
struct ValidationCase {
  std::string name;
  std::function<void(TileFixture&)> change;
  std::string_view reason;  // empty: the program is valid
};

// Accepting cases come first. The rejecting cases also pin which check wins when several could
// fire: a wrong horizon is reported even with an unknown word and no events or rows.
TEST(ValidateTileProgramTest, ChecksInOrder) {
  const std::vector<ValidationCase> cases = {
      {"unchanged", [](TileFixture&) {}, ""},
      {"payload split over two rows", [](TileFixture& f) { f.rows = {sender_row(10, 20), sender_row(20, 56)}; }, ""},
      {"events at one cycle in another order", [](TileFixture& f) { std::swap(f.events[1], f.events[2]); }, ""},
      {"control wait bits are not compared", [](TileFixture& f) { f.events[0].word = xpic_control_word(77, 5); }, ""},
      {"decoding error", [](TileFixture& f) { f.words.back() = 0xF0000000; }, reason::truncated_sendpicp_payload},
      {"program ends one cycle before the horizon", [](TileFixture& f) { f.horizon = 71; },
       reason::encoded_tile_horizon_mismatch},
      {"horizon checked before anything else",
       [](TileFixture& f) {
         // Each of these four changes alone would reject the program, yet only the horizon
         // mismatch may be reported.
         f.horizon = 69;
         f.words.insert(f.words.end() - 1, 0);
         f.events.clear();
         f.rows.clear();
       },
       reason::encoded_tile_horizon_mismatch},
      {"unknown word", [](TileFixture& f) { f.words.insert(f.words.end() - 1, 0); },
       reason::unknown_encoded_exchange_instruction},
      // 8,192 of the longest Delays reach 2^32 cycles: the last one, or a
      // control after Delays one cycle short of it, runs past the range.
      {"a Delay runs past the cycle range",
       [](TileFixture& f) {
         // The program still ends with Return, so only the cycle overflow is left to reject it.
         f.words.assign(8192, delay_word(max_delay_cycles));
         f.words.push_back(return_word);
       },
       reason::diagnostic_event_horizon_overflow},
      {"a control runs past the cycle range",
       [](TileFixture& f) {
         // Events and rows stay as in the fixture, so the overflow must be reported before they
         // are compared.
         f.words.assign(8191, delay_word(max_delay_cycles));
         f.words.push_back(delay_word(max_delay_cycles - 1));
         f.words.push_back(pic_control_word(1, 5));
         f.words.push_back(return_word);
       },
       reason::diagnostic_event_horizon_overflow},
      {"control value differs", [](TileFixture& f) { f.events[2].word = pic_control_word(1, 0x101); },
       reason::encoded_incoming_control_mismatch},
      {"control one cycle early", [](TileFixture& f) { f.events[0].cycle = 59; },
       reason::encoded_incoming_control_mismatch},
      {"control on the other stream",
       [](TileFixture& f) { f.events[0] = {60, pic_control_word(1, 5), ReceiveKind::Pointer}; },
       reason::encoded_incoming_control_mismatch},
      {"event missing from the schedule", [](TileFixture& f) { f.events.pop_back(); },
       reason::encoded_incoming_control_mismatch},
      {"gap between the two sends of a payload",
       [](TileFixture& f) {
         // The one-cycle Delay moves the Offset send to 21..56 with 35 words. The payload still
         // ends at 56 and the horizon stays 70, but the single row [10, 56) now spans the idle
         // cycle 20..21.
         f.words = {delay_word(10),
                    explicit_send_word(10, 0, 1),
                    delay_word(1),
                    offset_send_word(35, 0, 1),
                    xpic_control_word(4, 5),
                    0xF0200000,
                    0x19000100,
                    delay_word(8),
                    return_word};
       },
       reason::encoded_sender_interval_mismatch},
      {"row starts before its first send", [](TileFixture& f) { f.rows = {sender_row(9, 56)}; },
       reason::encoded_sender_interval_mismatch},
      {"row starts inside its first send", [](TileFixture& f) { f.rows = {sender_row(11, 56)}; },
       reason::encoded_sender_interval_mismatch},
      {"row ends after its last send", [](TileFixture& f) { f.rows = {sender_row(10, 57)}; },
       reason::encoded_sender_interval_mismatch},
      {"row ends inside its last send", [](TileFixture& f) { f.rows = {sender_row(10, 55)}; },
       reason::encoded_sender_interval_mismatch},
      // The SENDPICP sends with control 0, so it only sets receive controls.
      {"row over a control-only send", [](TileFixture& f) { f.rows.push_back(sender_row(60, 62)); },
       reason::encoded_sender_interval_mismatch},
      {"row with an empty payload", [](TileFixture& f) { f.rows.push_back(sender_row(65, 65)); },
       reason::encoded_sender_interval_mismatch},
      {"sends without any row", [](TileFixture& f) { f.rows.clear(); }, reason::unexpected_encoded_outgoing_interval},
      {"second send outside the row", [](TileFixture& f) { f.rows = {sender_row(10, 20)}; },
       reason::unexpected_encoded_outgoing_interval},
  };
  // The checker that the phase program builder runs gives every verdict
  // too; one checker serves all cases, as it serves every tile of a phase.
  TileProgramChecker checker;
  // Each case starts from a fresh fixture, so no change carries over into a later case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileFixture fixture;
    c.change(fixture);
    const auto result = fixture.validate();
    // The same content as validate(), passed to the shared checker under the same tile number 7.
    const auto checked =
        checker.check(7, TileProgramContent{fixture.horizon, fixture.events, fixture.rows}, fixture.words);
    if (c.reason.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->cycles, fixture.horizon);
      // Every accepting case keeps the fixture's eight words, so this fixes one decoded
      // instruction count for all of them.
      EXPECT_EQ(result->instructions.size(), fixture.words.size() - 1);
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      // A rejection must be a schedule error carrying the case's reason, on both the free-function
      // path and the checker path.
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().is_schedule(c.reason)) << result.error().message();
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().is_schedule(c.reason)) << checked.error().message();
    }
  }
}

// Delay 4 is followed by the PIC send, which ends at the horizon 5, where its Pointer event takes
// effect. With no row, the send's cycle [4, 5) is unexpected outgoing data; the row added below
// makes the program valid.
TEST(ValidateTileProgramTest, PicSendCarriesPayload) {
  // A PIC send has no send control, so its cycles are outgoing payload.
  TileFixture f;
  f.words = {delay_word(4), 0x70180005, return_word};
  f.horizon = 5;
  f.events = {{5, pic_control_word(1, 5), ReceiveKind::Pointer}};
  f.rows.clear();
  EXPECT_TRUE(f.validate().error().is_schedule(reason::unexpected_encoded_outgoing_interval));
  TileProgramChecker checker;
  EXPECT_TRUE(checker.check(7, TileProgramContent{f.horizon, f.events, f.rows}, f.words)
                  .error()
                  .is_schedule(reason::unexpected_encoded_outgoing_interval));
  // A one-cycle row [4, 5), exactly over the send that follows the four-cycle Delay.
  f.rows = {sender_row(4, 5)};
  EXPECT_TRUE(f.validate().has_value());
  EXPECT_TRUE(checker.check(7, TileProgramContent{f.horizon, f.events, f.rows}, f.words).has_value());
}

TEST(ValidateTileProgramTest, EmptyProgramMatchesEmptySchedule) {
  // Zero horizon, no events, no rows and no words count as a match and decode to no instructions.
  const auto result = validate_tile_program(0, TileProgramContent{}, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->instructions.empty());
}

// Captures the events of the validation for the lifetime of the capture.
class LogCapture {
 public:
  // The message and each field are turned into std::string so that Captured owns its data; if a
  // field name repeats, the map keeps the last value.
  LogCapture()
      : guard_([this](const log::Event& event) {
          Captured captured{event.level, std::string(event.message), {}};
          for (const log::Field& field : event.fields) {
            captured.fields[std::string(field.name)] = field.value;
          }
          events.push_back(std::move(captured));
        }) {}

  struct Captured {
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  // Events in the order they arrive; tests check the count to prove that exactly one event was
  // logged.
  std::vector<Captured> events;

 private:
  // Declared after events, so events exists before the receiver is installed, and the receiver is
  // destroyed first, ending delivery before events goes away.
  log::ScopedReceiver guard_;
};

// Only the Pointer value changes, from 0x100 to 0x101, which the fields print as 256 and 257; the
// SENDPICP's Xpic 0x640 prints as 1600.
TEST(ValidateTileProgramTest, ControlMismatchIsLoggedWithItsFirstDifference) {
  LogCapture capture;
  TileFixture f;
  f.events[2].word = pic_control_word(1, 0x101);
  ASSERT_TRUE(f.validate(7).error().is_schedule(reason::encoded_incoming_control_mismatch));

  // A single mismatch yields exactly one log event, not one per differing element.
  ASSERT_EQ(capture.events.size(), 1u);
  const auto& event = capture.events[0];
  EXPECT_EQ(event.level, log::Level::Debug);
  EXPECT_EQ(event.message, "encoded incoming controls differ from the phase schedule");
  // Sorted by cycle, then Pic before Xpic: the Pointer is the second element.
  const std::map<std::string, std::string> expected = {
      {"tile", "7"},
      {"first_mismatch", "1"},
      {"actual_len", "3"},
      {"expected_len", "3"},
      {"actual", "Some((61, IncomingControl { stream: Pic, value: 256 }))"},
      {"expected", "Some((61, IncomingControl { stream: Pic, value: 257 }))"},
      {"actual_window",
       "[(60, IncomingControl { stream: Xpic, value: 5 }), (61, IncomingControl { stream: Pic, value: 256 }), "
       "(61, IncomingControl { stream: Xpic, value: 1600 })]"},
      {"expected_window",
       "[(60, IncomingControl { stream: Xpic, value: 5 }), (61, IncomingControl { stream: Pic, value: 257 }), "
       "(61, IncomingControl { stream: Xpic, value: 1600 })]"},
  };
  EXPECT_EQ(event.fields, expected);
}

// Windows run from three before the first mismatch to four after it, cut at each list's end. A
// mismatch at 6 of 10 gives [3, 10). A mismatch at 4 gives actual [1, 8) but expected [1, 4),
// because the schedule holds only four events.
TEST(ValidateTileProgramTest, LoggedWindowsAroundTheFirstDifference) {
  // Ten Xpic controls taking effect at cycles 1 to 10 with values 0 to 9.
  Words words;
  std::vector<ReceiveEvent> events;
  for (std::uint32_t i = 0; i < 10; ++i) {
    words.push_back(xpic_control_word(1, i));
    events.push_back({i + 1, xpic_control_word(1, i), ReceiveKind::Source});
  }
  words.push_back(return_word);
  // Renders index i as the log does: cycle i + 1, then the value.
  const auto element = [](std::uint32_t i, std::uint32_t value) {
    return fmt::format("({}, IncomingControl {{ stream: Xpic, value: {} }})", i + 1, value);
  };
  const auto list = [&](std::uint32_t from, std::uint32_t to) {
    std::string out = "[";
    for (std::uint32_t i = from; i < to; ++i) {
      // Joined with ", " inside brackets to match the logged list format.
      out += (i == from ? "" : ", ") + element(i, i);
    }
    return out + "]";
  };

  {
    SCOPED_TRACE("difference at index 6");
    LogCapture capture;
    std::vector<ReceiveEvent> changed = events;
    // Only the expected value at index 6 changes, so the two windows differ in that one element.
    changed[6].word = xpic_control_word(1, 60);
    EXPECT_FALSE(validate_tile_program(3, TileProgramContent{10, changed, {}}, words).has_value());
    ASSERT_EQ(capture.events.size(), 1u);
    const auto& fields = capture.events[0].fields;
    EXPECT_EQ(fields.at("first_mismatch"), "6");
    EXPECT_EQ(fields.at("actual"), "Some(" + element(6, 6) + ")");
    EXPECT_EQ(fields.at("actual_window"), list(3, 10));
    EXPECT_EQ(fields.at("expected"), "Some(" + element(6, 60) + ")");
    std::string expected_window = list(3, 10);
    expected_window.replace(expected_window.find(element(6, 6)), element(6, 6).size(), element(6, 60));
    EXPECT_EQ(fields.at("expected_window"), expected_window);
  }
  {
    SCOPED_TRACE("schedule is a prefix of the program");
    LogCapture capture;
    // The program decodes all ten controls, so the first difference sits at index 4, where the
    // schedule has nothing and prints None.
    const std::vector<ReceiveEvent> prefix(events.begin(), events.begin() + 4);
    EXPECT_FALSE(validate_tile_program(3, TileProgramContent{10, prefix, {}}, words).has_value());
    ASSERT_EQ(capture.events.size(), 1u);
    const auto& fields = capture.events[0].fields;
    EXPECT_EQ(fields.at("first_mismatch"), "4");
    EXPECT_EQ(fields.at("actual_len"), "10");
    EXPECT_EQ(fields.at("expected_len"), "4");
    EXPECT_EQ(fields.at("actual"), "Some(" + element(4, 4) + ")");
    EXPECT_EQ(fields.at("expected"), "None");
    EXPECT_EQ(fields.at("actual_window"), list(1, 8));
    EXPECT_EQ(fields.at("expected_window"), list(1, 4));
  }
}

// Neither the valid fixture nor the rejection for an unknown word logs anything; the capture must
// stay empty.
TEST(ValidateTileProgramTest, NothingIsLoggedWhenControlsAgree) {
  LogCapture capture;
  ASSERT_TRUE(TileFixture{}.validate().has_value());
  TileFixture unknown;
  unknown.words.insert(unknown.words.end() - 1, 0);
  ASSERT_FALSE(unknown.validate().has_value());
  EXPECT_TRUE(capture.events.empty());
}

// Tile 0 sends 100 words to tile 5 (one payload, two send words) and takes
// 10 words from tile 9 at `receive_offset`; its program lasts until cycle 5000.
TileProgramSchedule placed_tile(std::uint32_t receive_offset) {
  const Topology& topology = Topology::c600();
  TileProgramSchedule tile;
  // Both routes must build; the EXPECTs record failures without stopping the helper.
  const auto outgoing = point_to_point(topology, 0, 5, 100);
  const auto incoming = point_to_point(topology, 9, 0, 10);
  EXPECT_TRUE(outgoing.has_value() && incoming.has_value());
  // The receiver row is finalized against the physical tile of sender 9.
  const auto receiver_row = finalize_point_receiver(incoming->receiver, topology.physical(9));
  EXPECT_TRUE(receiver_row.has_value());
  EXPECT_TRUE(tile.append_sender_at(outgoing->sender_row, 0).has_value());
  EXPECT_TRUE(tile.append_receiver_at(*receiver_row, receive_offset, 10).has_value());
  // Raises the tile's horizon to 5000, the value this file's header comment gives as the end of
  // the program.
  tile.raise_horizon(5000);
  return tile;
}

Words encoded_words(const TileProgramSchedule& tile) {
  const auto encoded = tile.encoded();
  EXPECT_TRUE(encoded.has_value()) << encoded.error().message();
  // On failure, a nonfatal failure is recorded and no words are returned, so the caller's later
  // checks fail instead of crashing.
  return encoded ? Words((*encoded)->words.begin(), (*encoded)->words.end()) : Words{};
}

// The schedule itself is passed as the content. Only sends with a nonzero send_control are counted
// as payload, so the two send words must add up to the 100 words sent.
TEST(ValidateTileProgramTest, EncodedScheduleValidatesAgainstItself) {
  const TileProgramSchedule tile = placed_tile(300);
  const Words words = encoded_words(tile);
  const auto result = validate_tile_program(0, tile, words);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->cycles, 5000u);
  std::uint32_t payload_words = 0;
  for (const DecodedPlanInstruction& instruction : result->instructions) {
    if (const auto* send = std::get_if<SendOperation>(&instruction.operation); send && send->send_control != 0) {
      payload_words += send->words;
    }
  }
  EXPECT_EQ(payload_words, 100u);

  // The same horizon and send, but the receive one cycle later.
  EXPECT_TRUE(
      validate_tile_program(0, placed_tile(301), words).error().is_schedule(reason::encoded_incoming_control_mismatch));
  // A copy with a horizon one cycle longer, checked against the words encoded for 5000.
  TileProgramSchedule longer = tile;
  longer.raise_horizon(5001);
  EXPECT_TRUE(validate_tile_program(0, longer, words).error().is_schedule(reason::encoded_tile_horizon_mismatch));

  // One checker serves all three schedules and must give the same verdicts as the free function
  // above.
  TileProgramChecker checker;
  EXPECT_TRUE(checker.check(0, tile, words).has_value());
  EXPECT_TRUE(checker.check(0, placed_tile(301), words).error().is_schedule(reason::encoded_incoming_control_mismatch));
  EXPECT_TRUE(checker.check(0, longer, words).error().is_schedule(reason::encoded_tile_horizon_mismatch));
}

}  // namespace
}  // namespace ipu_exchange::diagnostic
