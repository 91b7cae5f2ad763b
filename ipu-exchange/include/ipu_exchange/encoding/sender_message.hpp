#pragma once
// Encoding of one send together with the receive controls that fall inside
// its payload.
//
// While a tile sends, it cannot issue plain control words, so a receive
// control due during a payload rides on the send itself: the payload is split
// so that a PIC send (one control) or a SENDPICP (a Pic and an Xpic control
// at once) issues one cycle before the control must take effect. The first
// piece of every payload is the row's Explicit send, which carries the
// source operand; later pieces continue from where the previous one stopped.
//
// Failures are Schedule errors with the sender-message reasons of
// schedule_reasons.hpp, plus plan_delay_order, sendpicp_pic_control,
// sendpicp_xpic_control, sendpicp_instruction_alignment and
// incompatible_simultaneous_receive_controls.
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_exchange/encoding/word_buffer.hpp"
#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/receive_event_words.hpp"
#include "ipu_exchange/row_timing.hpp"

namespace ipu_exchange::encoding {

// The progress through one payload while it is split into send words.
struct SenderPayload {
  std::uint32_t initial_send = 0;  // the row's Explicit send word
  std::uint8_t send_control = 0;   // its control, repeated on every Offset send
  std::uint32_t remaining = 0;     // words still to send
  std::uint32_t sent = 0;          // words sent so far
  bool started = false;            // the Explicit send has been emitted
};

// Emits `count` payload words as send instructions issuing from `cursor`: the
// Explicit send first (at most 64 words), then Offset sends of at most 4096.
// With `align`, the words are split so that the program length is even
// afterwards (a SENDPICP follows).
[[nodiscard]] std::expected<void, ExchangeError> emit_sender_words(WordBuffer& out, std::uint32_t& cursor,
                                                                   SenderPayload& payload, std::uint32_t count,
                                                                   bool align);

// Encodes `row` from its payload_start (padding with delays from `cursor`)
// to its payload_end, with `events` (sorted by cycle, inside the payload)
// carried on its send words.
[[nodiscard]] std::expected<void, ExchangeError> append_sender_message(WordBuffer& out, std::uint32_t& cursor,
                                                                       const ScheduledSenderRow& row,
                                                                       std::span<const ReceiveEvent> events);

}  // namespace ipu_exchange::encoding
