#include "ipu_exchange/encoding/sender_message.hpp"

#include <algorithm>
#include <limits>

#include "ipu_exchange/try.hpp"

namespace ipu_exchange::encoding {
namespace {

constexpr std::uint32_t max_initial_send = 64;
constexpr std::uint32_t max_offset_send = 4096;
constexpr std::uint32_t max_carrying_send = 64;  // PIC sends and SENDPICPs
constexpr std::uint32_t max_operand = 0x3FFFF;

std::unexpected<ExchangeError> fail(ScheduleReason reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// The Explicit send, its control and the payload size of a sender row.
std::expected<SenderPayload, ExchangeError> read_payload(const ExchangeRow& row) {
  SenderPayload payload;
  bool found = false;
  std::size_t index = 0;
  while (index < row.size()) {
    const auto classified = classify_word(std::span<const std::uint32_t>(row).subspan(index));
    if (!classified || classified->word_class == WordClass::Return) {
      break;
    }
    if (classified->word_class == WordClass::ExplicitSend) {
      if (found) {
        return fail(reason::multiple_initial_sends);
      }
      found = true;
      payload.initial_send = row[index];
      payload.send_control = classified->send_control;
    }
    if (classified->is_payload_send() &&
        __builtin_add_overflow(payload.remaining, classified->count, &payload.remaining)) {
      return fail(reason::sender_payload_overflow);
    }
    index += classified->size;
  }
  if (!found) {
    return fail(reason::sender_payload);
  }
  return payload;
}

// The sizes of the send words for n payload words: the first limited by the
// Explicit send (if not yet emitted) or an Offset send, then full Offset
// sends, then the rest.
struct Pieces {
  std::uint32_t first = 0;
  std::uint32_t full = 0;
  std::uint32_t tail = 0;

  [[nodiscard]] std::uint64_t count() const { return 1 + std::uint64_t{full} + (tail > 0 ? 1 : 0); }
  [[nodiscard]] std::uint32_t size(std::uint64_t i) const {
    if (i == 0) {
      return first;
    }
    return i <= full ? max_offset_send : tail;
  }
};

Pieces plan_pieces(std::uint32_t n, bool started) {
  Pieces pieces;
  pieces.first = std::min(n, started ? max_offset_send : max_initial_send);
  const std::uint32_t rest = n - pieces.first;
  pieces.full = rest / max_offset_send;
  pieces.tail = rest % max_offset_send;
  return pieces;
}

// Index of the last piece larger than one word, which is split to fix the
// parity of the program length.
std::optional<std::uint64_t> last_splittable(const Pieces& pieces) {
  for (std::uint64_t i = pieces.count(); i-- > 0;) {
    if (pieces.size(i) > 1) {
      return i;
    }
  }
  return std::nullopt;
}

std::expected<void, ExchangeError> emit_piece(WordBuffer& out, std::uint32_t& cursor, SenderPayload& payload,
                                              std::uint32_t words) {
  if (!payload.started) {
    if (words < 1 || words > max_initial_send) {
      return fail(reason::initial_send_size);
    }
    out.push_back((payload.initial_send & 0x781FFFFF) | ((words - 1) << 21));
    payload.started = true;
  } else {
    out.push_back(offset_send_word(words, 0, payload.send_control));
  }
  cursor += words;
  payload.remaining -= words;
  payload.sent += words;
  return {};
}

struct Run {
  std::size_t first = 0;
  std::size_t size = 0;
};

Run run_at(std::span<const ReceiveEvent> events, std::size_t first) {
  std::size_t next = first + 1;
  while (next < events.size() && events[next].cycle == events[first].cycle) {
    ++next;
  }
  return {first, next - first};
}

// Cycles the carrying send may cover: up to one before the next run takes
// effect, or to the payload end. A SENDPICP must start on an even word index,
// so when the next run is a pair and the parity is wrong, one cycle is left
// for a one-word send in between.
std::expected<std::uint32_t, ExchangeError> continuation(std::span<const ReceiveEvent> events, const Run& run,
                                                         std::uint32_t cursor, std::uint32_t payload_end,
                                                         std::size_t program_length) {
  const std::size_t next = run.first + run.size;
  std::uint32_t x = payload_end;
  if (next < events.size()) {
    x = events[next].cycle == 0 ? 0 : events[next].cycle - 1;
  }
  if (x < cursor) {
    return fail(reason::send_control_order);
  }
  x -= cursor;
  if (next < events.size() && run_at(events, next).size == 2 && x > 1 && (program_length + run.size) % 2 != 0) {
    x -= 1;
  }
  return x;
}

// The PIC send carrying the event's control: the value field of its Pic or
// Xpic control word.
std::uint32_t pic_send_word(std::uint32_t words, const ReceiveEvent& event) {
  const IncomingControl control = is_xpic_side(event.kind)
                                      ? IncomingControl{IncomingControlStream::Xpic, event.word & 0x3FFF}
                                      : IncomingControl{IncomingControlStream::Pic, event.word & 0x7FFFF};
  return ipu_exchange::pic_send_word(words, control);
}

std::expected<void, ExchangeError> append_send_pic_pair(WordBuffer& out, const SenderPayload& payload,
                                                        std::uint32_t words, const ReceiveEvent& a,
                                                        const ReceiveEvent& b) {
  std::uint32_t operand = 0;
  if (__builtin_add_overflow(payload.sent, (payload.initial_send >> 3) & max_operand, &operand)) {
    return fail(reason::sendpicp_source_overflow);
  }
  if (operand > max_operand) {
    return fail(reason::sendpicp_operand);
  }
  if (is_xpic_side(a.kind) == is_xpic_side(b.kind)) {
    return fail(is_xpic_side(a.kind) ? reason::sendpicp_pic_control : reason::sendpicp_xpic_control);
  }
  const std::uint32_t xpic = is_xpic_side(a.kind) ? a.word : b.word;
  const std::uint32_t pic = is_xpic_side(a.kind) ? b.word : a.word;
  const auto pair = send_pic_pair_words(words, xpic & 0x3FFF, pic & 0x7FFFF, operand, payload.send_control);
  out.push_back(pair[0], pair[1]);
  return {};
}

// Sends payload words up to one cycle before the run, then the send word that
// carries the run's controls into effect at the run's cycle.
std::expected<void, ExchangeError> append_carried_run(WordBuffer& out, std::uint32_t& cursor, SenderPayload& payload,
                                                      std::span<const ReceiveEvent> events, const Run& run,
                                                      std::uint32_t payload_end) {
  if (run.size > 2) {
    return fail(reason::incompatible_simultaneous_receive_controls);
  }
  const std::uint32_t cycle = events[run.first].cycle;
  if (cycle == 0) {
    return fail(reason::send_control_at_phase_entry);
  }
  if (cycle - 1 < cursor) {
    return fail(reason::send_control_order);
  }
  if (cycle - cursor - 1 >= payload.remaining) {
    return fail(reason::send_control_beyond_payload);
  }
  const bool pair = run.size == 2;
  IPU_TRY(emit_sender_words(out, cursor, payload, cycle - cursor - 1, pair));
  IPU_TRY_ASSIGN(const std::uint32_t room, continuation(events, run, cursor, payload_end, out.size()));
  const std::uint32_t words = std::min({room, payload.remaining, max_carrying_send});
  if (words == 0) {
    return fail(reason::empty_receive_control_continuation);
  }
  if (pair) {
    IPU_TRY(append_send_pic_pair(out, payload, words, events[run.first], events[run.first + 1]));
  } else {
    out.push_back(pic_send_word(words, events[run.first]));
  }
  cursor += words;
  payload.remaining -= words;
  payload.sent += words;
  return {};
}

}  // namespace

std::expected<void, ExchangeError> emit_sender_words(WordBuffer& out, std::uint32_t& cursor, SenderPayload& payload,
                                                     std::uint32_t count, bool align) {
  if (count > payload.remaining) {
    return fail(reason::sender_payload_overflow);
  }
  if (count == 0) {
    if (!payload.started) {
      return fail(reason::unencodable_initial_send_control);
    }
    if (align && out.size() % 2 != 0) {
      return fail(reason::sendpicp_instruction_alignment);
    }
    return {};
  }
  const Pieces pieces = plan_pieces(count, payload.started);
  std::optional<std::uint64_t> split;
  if (align && (out.size() + pieces.count()) % 2 != 0) {
    split = last_splittable(pieces);
    if (!split) {
      return fail(reason::sendpicp_instruction_alignment);
    }
  }
  for (std::uint64_t i = 0; i < pieces.count(); ++i) {
    const std::uint32_t size = pieces.size(i);
    if (split == i) {
      IPU_TRY(emit_piece(out, cursor, payload, 1));
      IPU_TRY(emit_piece(out, cursor, payload, size - 1));
    } else {
      IPU_TRY(emit_piece(out, cursor, payload, size));
    }
  }
  if (align && out.size() % 2 != 0) {
    return fail(reason::sendpicp_instruction_alignment);
  }
  return {};
}

std::expected<void, ExchangeError> append_sender_message(WordBuffer& out, std::uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events) {
  if (row.payload_start < cursor) {
    return fail(reason::plan_delay_order);
  }
  detail::append_delays(out, cursor, row.payload_start - cursor);
  IPU_TRY_ASSIGN(SenderPayload payload, read_payload(row.row));
  if (payload.remaining > std::numeric_limits<std::uint32_t>::max() - cursor) {
    return fail(reason::sender_payload_horizon);  // the payload cannot end within the cycle range
  }
  for (std::size_t first = 0; first < events.size();) {
    const Run run = run_at(events, first);
    IPU_TRY(append_carried_run(out, cursor, payload, events, run, row.payload_end));
    first += run.size;
  }
  // Whatever is left goes out as the initial send (if no control forced it
  // out already) followed by Offset sends.
  IPU_TRY(emit_sender_words(out, cursor, payload, payload.remaining, false));
  if (cursor != row.payload_end) {
    return fail(reason::sender_payload_horizon);
  }
  return {};
}

}  // namespace ipu_exchange::encoding
