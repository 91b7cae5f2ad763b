#pragma once
// The reasons of Schedule errors (ExchangeError::schedule): every text the
// exchange library can fail with, named once here. Raising sites, the
// alignment retry and the tests use these names; other headers name the
// reasons their functions fail with rather than copy the texts.
#include <string_view>

namespace ipu_exchange {

// A reason text of a Schedule error. The constructor is consteval, so a reason
// can only be made from text known at compile time, never built at run time.
class ScheduleReason {
 public:
  consteval ScheduleReason(const char* text) : text_(text) {}  // NOLINT: implicit on purpose
  [[nodiscard]] constexpr std::string_view text() const { return text_; }
  // A reason reads as its text wherever text is compared (is_schedule, tests).
  constexpr operator std::string_view() const { return text_; }  // NOLINT: implicit on purpose

 private:
  std::string_view text_;
};

namespace reason {

// Reading and writing instruction words and receive-event records (instruction_words.hpp).
inline constexpr ScheduleReason truncated_sendpicp_payload = "truncated SENDPICP payload";
inline constexpr ScheduleReason incompatible_simultaneous_receive_controls =
    "incompatible simultaneous receive controls";
inline constexpr ScheduleReason receive_event_order = "receive event order";
inline constexpr ScheduleReason receive_control_issue_interval = "receive control issue interval";
inline constexpr ScheduleReason receive_timed_event = "receive timed event";
inline constexpr ScheduleReason receive_control_at_phase_entry = "receive control at phase entry";
inline constexpr ScheduleReason receive_control_order = "receive control order";
inline constexpr ScheduleReason empty_sendpicp_interval = "empty SENDPICP interval";
inline constexpr ScheduleReason sendpicp_instruction_alignment = "SENDPICP instruction alignment";
inline constexpr ScheduleReason plan_delay_order = "plan delay order";
inline constexpr ScheduleReason sendpicp_pic_control = "SENDPICP PIC control";
inline constexpr ScheduleReason sendpicp_xpic_control = "SENDPICP XPIC control";

// Sender messages (encoding/sender_message.hpp).
inline constexpr ScheduleReason multiple_initial_sends = "multiple initial sends";
inline constexpr ScheduleReason initial_send_size = "initial send size";
inline constexpr ScheduleReason unencodable_initial_send_control = "unencodable initial send control";
inline constexpr ScheduleReason sender_payload = "sender payload";
inline constexpr ScheduleReason sender_payload_overflow = "sender payload overflow";
inline constexpr ScheduleReason sender_payload_horizon = "sender payload horizon";
inline constexpr ScheduleReason send_control_order = "send control order";
inline constexpr ScheduleReason send_control_at_phase_entry = "send control at phase entry";
inline constexpr ScheduleReason send_control_beyond_payload = "send control beyond payload";
inline constexpr ScheduleReason empty_receive_control_continuation = "empty receive-control continuation";
inline constexpr ScheduleReason sendpicp_source_overflow = "SENDPICP source overflow";
inline constexpr ScheduleReason sendpicp_operand = "SENDPICP operand";

// Routes (exchange_route.hpp).
inline constexpr ScheduleReason send_control = "send control";
inline constexpr ScheduleReason sender_delay = "sender delay";
inline constexpr ScheduleReason multicast_start_cycle = "multicast start cycle";
inline constexpr ScheduleReason multicast_receive_cycle = "multicast receive cycle";
inline constexpr ScheduleReason paired_source_timing = "paired source timing";
inline constexpr ScheduleReason paired_receive_coincident_controls = "paired receive coincident controls";
inline constexpr ScheduleReason paired_receive_horizon_overflow = "paired receive horizon overflow";
inline constexpr ScheduleReason paired_receive_row_capacity = "paired receive row capacity";
inline constexpr ScheduleReason point_receiver_patch_index = "point receiver patch index";

// Row timing (row_timing.hpp) and timed routes (timed_route.hpp).
inline constexpr ScheduleReason sender_row_entry = "sender row entry";
inline constexpr ScheduleReason sender_row_return = "sender row return";
inline constexpr ScheduleReason sender_event_horizon_overflow = "sender event horizon overflow";
inline constexpr ScheduleReason receive_row_entry = "receive row entry";
inline constexpr ScheduleReason receive_row_return = "receive row return";
inline constexpr ScheduleReason multiple_receive_sources = "multiple receive sources";
inline constexpr ScheduleReason multiple_receive_teardowns = "multiple receive teardowns";
inline constexpr ScheduleReason multiple_receive_pointers = "multiple receive pointers";
inline constexpr ScheduleReason multiple_paired_format_starts = "multiple paired format starts";
inline constexpr ScheduleReason multiple_paired_format_ends = "multiple paired format ends";
inline constexpr ScheduleReason incomplete_ordinary_receive_mux = "incomplete ordinary receive mux";
inline constexpr ScheduleReason incomplete_paired_receive_format = "incomplete paired receive format";
inline constexpr ScheduleReason paired_receive_format_value = "paired receive format value";
inline constexpr ScheduleReason receive_source_timing = "receive source timing";
inline constexpr ScheduleReason receive_source_timing_overflow = "receive source timing overflow";
inline constexpr ScheduleReason receive_payload_timing_overflow = "receive payload timing overflow";
inline constexpr ScheduleReason receive_event_horizon_overflow = "receive event horizon overflow";
inline constexpr ScheduleReason receive_offset_overflow = "receive offset overflow";
inline constexpr ScheduleReason receive_pointer_event = "receive pointer event";

// The tile program schedule (tile_program_schedule.hpp).
inline constexpr ScheduleReason overlapping_outgoing_messages = "overlapping outgoing messages";
inline constexpr ScheduleReason overlapping_receive_streams = "overlapping receive streams";
inline constexpr ScheduleReason receive_address_overflow = "receive address overflow";

// The phase program builder (phase_program_builder.hpp).
inline constexpr ScheduleReason receiver_row_count = "receiver row count";
inline constexpr ScheduleReason send_offset_order = "send offset order";
inline constexpr ScheduleReason send_offset_overflow = "send offset overflow";

// Decoding and validating encoded programs (diagnostic/).
inline constexpr ScheduleReason diagnostic_row_address_overflow = "diagnostic row address overflow";
inline constexpr ScheduleReason diagnostic_event_horizon_overflow = "diagnostic event horizon overflow";
inline constexpr ScheduleReason unknown_encoded_exchange_instruction = "unknown encoded exchange instruction";
inline constexpr ScheduleReason unexpected_encoded_outgoing_interval = "unexpected encoded outgoing interval";
inline constexpr ScheduleReason encoded_sender_interval_mismatch = "encoded sender interval mismatch";
inline constexpr ScheduleReason encoded_incoming_control_mismatch = "encoded incoming-control mismatch";
inline constexpr ScheduleReason encoded_tile_horizon_mismatch = "encoded tile horizon mismatch";

}  // namespace reason
}  // namespace ipu_exchange
