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

std::uint32_t offset_send_word(std::uint32_t words, std::uint8_t control) {
  const std::uint32_t m = words - 1;
  return 0x70000000 | ((m & 0x3F) << 21) | ((m >> 6) << 14) | control;
}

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
        return fail("multiple initial sends");
      }
      found = true;
      payload.initial_send = row[index];
      payload.send_control = classified->send_control;
    }
    if (classified->is_payload_send() &&
        __builtin_add_overflow(payload.remaining, classified->count, &payload.remaining)) {
      return fail("sender payload overflow");
    }
    index += classified->size;
  }
  if (!found) {
    return fail("sender payload");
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

std::expected<void, ExchangeError> emit_piece(Chunks<std::uint32_t>& out, std::uint32_t& cursor,
                                              SenderPayload& payload, std::uint32_t words) {
  if (!payload.started) {
    if (words < 1 || words > max_initial_send) {
      return fail("initial send size");
    }
    out.push_back((payload.initial_send & 0x781FFFFF) | ((words - 1) << 21));
    payload.started = true;
  } else {
    out.push_back(offset_send_word(words, payload.send_control));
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
    return fail("send control order");
  }
  x -= cursor;
  if (next < events.size() && run_at(events, next).size == 2 && x > 1 && (program_length + run.size) % 2 != 0) {
    x -= 1;
  }
  return x;
}

std::uint32_t pic_send_word(std::uint32_t words, const ReceiveEvent& event) {
  const std::uint32_t z = event.word;
  std::uint32_t word = 0x70100000 | ((words - 1) << 21);
  if (!is_xpic_side(event.kind)) {
    return word | (1u << 19) | (((z >> 18) & 1) << 18) | (z & 0x3FFFF);
  }
  return word | (((z >> 13) & 1) << 18) | (z & 0x1FFF);
}

std::expected<void, ExchangeError> append_send_pic_pair(Chunks<std::uint32_t>& out, const SenderPayload& payload,
                                                        std::uint32_t words, const ReceiveEvent& a,
                                                        const ReceiveEvent& b) {
  std::uint32_t operand = 0;
  if (__builtin_add_overflow(payload.sent, (payload.initial_send >> 3) & max_operand, &operand)) {
    return fail("SENDPICP source overflow");
  }
  if (operand > max_operand) {
    return fail("SENDPICP operand");
  }
  if (is_xpic_side(a.kind) == is_xpic_side(b.kind)) {
    return fail(is_xpic_side(a.kind) ? ScheduleReason("SENDPICP PIC control")
                                     : ScheduleReason("SENDPICP XPIC control"));
  }
  const std::uint32_t xpic = is_xpic_side(a.kind) ? a.word : b.word;
  const std::uint32_t pic = is_xpic_side(a.kind) ? b.word : a.word;
  out.push_back(0xF0000000 | payload.send_control | (operand << 3) | ((words - 1) << 21) | (((pic >> 18) & 1) << 27),
                (pic & 0x3FFFF) | (xpic << 18));
  return {};
}

// Sends payload words up to one cycle before the run, then the send word that
// carries the run's controls into effect at the run's cycle.
std::expected<void, ExchangeError> append_carried_run(Chunks<std::uint32_t>& out, std::uint32_t& cursor,
                                                      SenderPayload& payload, std::span<const ReceiveEvent> events,
                                                      const Run& run, std::uint32_t payload_end) {
  if (run.size > 2) {
    return fail("incompatible simultaneous receive controls");
  }
  const std::uint32_t cycle = events[run.first].cycle;
  if (cycle == 0) {
    return fail("send control at phase entry");
  }
  if (cycle - 1 < cursor) {
    return fail("send control order");
  }
  if (cycle - cursor - 1 >= payload.remaining) {
    return fail("send control beyond payload");
  }
  const bool pair = run.size == 2;
  IPU_TRY(emit_sender_words(out, cursor, payload, cycle - cursor - 1, pair));
  IPU_TRY_ASSIGN(const std::uint32_t room, continuation(events, run, cursor, payload_end, out.size()));
  const std::uint32_t words = std::min({room, payload.remaining, max_carrying_send});
  if (words == 0) {
    return fail("empty receive-control continuation");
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

std::expected<void, ExchangeError> emit_sender_words(Chunks<std::uint32_t>& out, std::uint32_t& cursor,
                                                   SenderPayload& payload, std::uint32_t count, bool align) {
  if (count > payload.remaining) {
    return fail("sender payload overflow");
  }
  if (count == 0) {
    if (!payload.started) {
      return fail("unencodable initial send control");
    }
    if (align && out.size() % 2 != 0) {
      return fail("SENDPICP instruction alignment");
    }
    return {};
  }
  const Pieces pieces = plan_pieces(count, payload.started);
  std::optional<std::uint64_t> split;
  if (align && (out.size() + pieces.count()) % 2 != 0) {
    split = last_splittable(pieces);
    if (!split) {
      return fail("SENDPICP instruction alignment");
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
    return fail("SENDPICP instruction alignment");
  }
  return {};
}

std::expected<void, ExchangeError> append_sender_message(Chunks<std::uint32_t>& out, std::uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         std::span<const ReceiveEvent> events) {
  if (row.payload_start < cursor) {
    return fail("plan delay order");
  }
  detail::append_delays(out, cursor, row.payload_start - cursor);
  IPU_TRY_ASSIGN(SenderPayload payload, read_payload(row.row));
  if (payload.remaining > std::numeric_limits<std::uint32_t>::max() - cursor) {
    return fail("sender payload horizon");  // the payload cannot end within the cycle range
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
    return fail("sender payload horizon");
  }
  return {};
}

}  // namespace ipu_exchange::encoding
