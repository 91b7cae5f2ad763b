#pragma once
// Exchange instruction words: the classes of 32-bit words that make up a
// tile's exchange program, the fields each class carries and the cycles each
// word occupies. The routes, the row timing, the program encoder and the
// decoder all read words through classify_word; nothing else classifies.
//
// Cycle counting: an encoded program's first word issues at cycle 0 (the
// phase-entry sync); each word issues when the previous one finished. The
// effect of a control word happens at the end of its occupancy.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange {

// Fixed words of the builder.
inline constexpr std::uint32_t phase_entry_sync_word = 0x41800003;  // Sync 3, first word of every row
inline constexpr std::uint32_t return_word = 0x43A00000;            // ends every row and program
inline constexpr std::uint32_t delay_base_word = 0x40A00000;        // Delay of 1 cycle
inline constexpr std::uint32_t max_delay_cycles = 0x80000;          // longest single Delay
inline constexpr std::uint32_t teardown_value = 0x640;              // XPIC value that ends a receive
inline constexpr std::uint32_t max_pic_wait = 128;
inline constexpr std::uint32_t max_xpic_wait = 4096;

// A Delay word of `cycles` cycles (1 to max_delay_cycles).
constexpr std::uint32_t delay_word(std::uint32_t cycles) { return delay_base_word + cycles - 1; }

// Classes in the order classify_word tests them.
enum class WordClass : std::uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  SendPicPair,  // SENDPICP, two words
  PicSend,
  ExplicitSend,
  OffsetSend,
  Sync,
  Unknown,
};

enum class IncomingControlStream : std::uint8_t { Pic, Xpic };

// One receive control: the Pic stream sets where incoming data is written,
// the Xpic stream selects the tile it is taken from.
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;  // 19 bits for Pic, 14 bits for Xpic

  friend constexpr bool operator==(const IncomingControl&, const IncomingControl&) = default;
};

// The fields of one classified instruction.
struct ClassifiedWord {
  WordClass word_class = WordClass::Unknown;
  std::uint8_t size = 1;       // words consumed: 2 for a SENDPICP, else 1
  std::uint32_t cycles = 0;    // cycles occupied
  std::uint32_t count = 0;     // Delay: cycles; control: wait; send: words (items) sent
  std::uint32_t operand = 0;   // sends: the raw operand field
  std::uint8_t send_control = 0;  // Explicit, Offset and SENDPICP sends: bits 0..2
  std::uint32_t value = 0;     // control: its value; Sync: the sync value; Unknown: the raw word
  // Controls carried: one for a control word or PIC send, two for a SENDPICP
  // (the Xpic one first), none otherwise.
  std::array<IncomingControl, 2> controls{};
  std::uint8_t control_count = 0;

  [[nodiscard]] constexpr bool is_send() const {
    return word_class == WordClass::SendPicPair || word_class == WordClass::PicSend ||
           word_class == WordClass::ExplicitSend || word_class == WordClass::OffsetSend;
  }
  // Explicit and Offset sends carry payload; PIC sends and SENDPICPs carry
  // controls (a PIC send's words are payload only inside an encoded program).
  [[nodiscard]] constexpr bool is_payload_send() const {
    return word_class == WordClass::ExplicitSend || word_class == WordClass::OffsetSend;
  }
  [[nodiscard]] constexpr bool has_send_control() const {
    return word_class == WordClass::SendPicPair || word_class == WordClass::ExplicitSend ||
           word_class == WordClass::OffsetSend;
  }
};

namespace detail {

constexpr ClassifiedWord control_word(WordClass word_class, IncomingControlStream stream, std::uint32_t wait,
                                      std::uint32_t value) {
  ClassifiedWord c;
  c.word_class = word_class;
  c.count = wait;
  c.cycles = wait;
  c.value = value;
  c.controls[0] = {stream, value};
  c.control_count = 1;
  return c;
}

constexpr ClassifiedWord send_word(WordClass word_class, std::uint32_t words, std::uint32_t operand,
                                   std::uint8_t control) {
  ClassifiedWord c;
  c.word_class = word_class;
  c.count = words;
  c.cycles = words;
  c.operand = operand;
  c.send_control = control;
  return c;
}

constexpr std::uint32_t send_size_field(std::uint32_t word) { return ((word >> 21) & 0x3F) + 1; }

constexpr ClassifiedWord classify_pic_send(std::uint32_t word) {
  ClassifiedWord c = send_word(WordClass::PicSend, send_size_field(word), word & 0x3FFFF, 0);
  if ((word >> 19) & 1) {
    c.controls[0] = {IncomingControlStream::Pic, word & 0x7FFFF};
  } else {
    c.controls[0] = {IncomingControlStream::Xpic, (((word >> 18) & 1) << 13) | (word & 0x1FFF)};
  }
  c.control_count = 1;
  return c;
}

constexpr ClassifiedWord classify_send_pic_pair(std::uint32_t first, std::uint32_t second) {
  ClassifiedWord c = send_word(WordClass::SendPicPair, send_size_field(first), (first >> 3) & 0x3FFFF,
                               static_cast<std::uint8_t>(first & 7));
  c.size = 2;
  c.controls[0] = {IncomingControlStream::Xpic, second >> 18};
  c.controls[1] = {IncomingControlStream::Pic, (((first >> 27) & 1) << 18) | (second & 0x3FFFF)};
  c.control_count = 2;
  return c;
}

constexpr ClassifiedWord classify_offset_send(std::uint32_t word) {
  const std::uint32_t field = ((word >> 21) & 0x3F) | (((word >> 14) & 0x3F) << 6);
  return send_word(WordClass::OffsetSend, field + 1, (word >> 3) & 0x7FF, static_cast<std::uint8_t>(word & 7));
}

}  // namespace detail

// True for the first word of a SENDPICP, which always consumes the next word.
constexpr bool is_send_pic_pair_word(std::uint32_t word) { return word >= 0xF0000000; }

// Classifies the instruction at the start of `words` (not empty), testing the
// classes strictly in WordClass order. A SENDPICP whose second word is
// missing fails with "truncated SENDPICP payload".
constexpr std::expected<ClassifiedWord, ExchangeError> classify_word(std::span<const std::uint32_t> words) {
  const std::uint32_t word = words.front();
  if (word == return_word) {
    ClassifiedWord c;
    c.word_class = WordClass::Return;
    return c;
  }
  if (word >= 0x40A00000 && word <= 0x40A7FFFF) {
    ClassifiedWord c;
    c.word_class = WordClass::Delay;
    c.count = (word & 0x7FFFF) + 1;
    c.cycles = c.count;
    return c;
  }
  if (word >= 0x64000000 && word <= 0x67FFFFFF) {
    return detail::control_word(WordClass::XpicControl, IncomingControlStream::Xpic, ((word >> 14) & 0xFFF) + 1,
                                word & 0x3FFF);
  }
  if (word >= 0x60000000 && word <= 0x63FFFFFF) {
    return detail::control_word(WordClass::PicControl, IncomingControlStream::Pic, ((word >> 19) & 0x7F) + 1,
                                word & 0x7FFFF);
  }
  if (is_send_pic_pair_word(word)) {
    if (words.size() < 2) {
      return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
    }
    return detail::classify_send_pic_pair(word, words[1]);
  }
  if ((word & 0xF8100000) == 0x70100000) {
    return detail::classify_pic_send(word);
  }
  if (word >= 0x78000000 && word <= 0x7FFFFFFF) {
    return detail::send_word(WordClass::ExplicitSend, detail::send_size_field(word), (word >> 3) & 0x3FFFF,
                             static_cast<std::uint8_t>(word & 7));
  }
  if ((word & 0xF8100000) == 0x70000000) {
    return detail::classify_offset_send(word);
  }
  ClassifiedWord c;
  if ((word & 0xFFFFFF00) == 0x41800000) {
    c.word_class = WordClass::Sync;
    c.value = word & 0xFF;
    return c;
  }
  c.value = word;
  return c;
}

// Receive event kinds, by their codes. Codes below 4 are set through the Xpic
// stream, codes 4 and above through the Pic stream.
enum class ReceiveKind : std::uint8_t {
  Source = 0,
  Teardown = 1,
  PairedSource = 2,
  PairedTeardown = 3,
  PairedPointer = 4,  // a Pointer inside a paired receive format
  Pointer = 5,
  Format = 6,
};

constexpr bool is_xpic_side(ReceiveKind kind) { return static_cast<std::uint8_t>(kind) < 4; }

// A receive control taking effect at `cycle`.
struct ReceiveEvent {
  std::uint32_t cycle = 0;
  std::uint32_t word = 0;  // the PIC or XPIC control word
  ReceiveKind kind = ReceiveKind::Source;

  friend constexpr bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// Kind of an XPIC control value: bit 13 marks the paired variants, the low
// 13 bits equal to the teardown value mark the teardowns.
constexpr ReceiveKind xpic_receive_kind(std::uint32_t value) {
  const auto paired = static_cast<std::uint8_t>(((value >> 13) & 1) << 1);
  const auto teardown = static_cast<std::uint8_t>((value & 0x1FFF) == teardown_value ? 1 : 0);
  return static_cast<ReceiveKind>(paired | teardown);
}

// Kind of a PIC control value: bit 18 set is a format change, else a pointer.
constexpr ReceiveKind pic_receive_kind(std::uint32_t value) {
  return ((value >> 18) & 1) ? ReceiveKind::Format : ReceiveKind::Pointer;
}

// Two events at one cycle are always compatible when one is a Pointer and the
// other a Source or Teardown: one SENDPICP sets both streams at once.
constexpr bool base_compatible(ReceiveKind a, ReceiveKind b) {
  const auto mux_side = [](ReceiveKind k) { return k == ReceiveKind::Source || k == ReceiveKind::Teardown; };
  return (a == ReceiveKind::Pointer && mux_side(b)) || (b == ReceiveKind::Pointer && mux_side(a));
}

// Checks that from index `from` on, every run of events (sorted by cycle) at
// one cycle is a single event or a pair the base rule admits: two controls at
// one cycle can only be issued together, as one SENDPICP.
template <class Events>
std::expected<void, ExchangeError> check_simultaneous_controls(const Events& events, std::size_t from = 0) {
  std::size_t first = from;
  while (first < events.size()) {
    std::size_t next = first + 1;
    while (next < events.size() && events[next].cycle == events[first].cycle) {
      ++next;
    }
    const std::size_t run = next - first;
    if (run > 2 || (run == 2 && !base_compatible(events[first].kind, events[first + 1].kind))) {
      return std::unexpected(ExchangeError::schedule("incompatible simultaneous receive controls"));
    }
    first = next;
  }
  return {};
}

// What append_receive_events_record reports after each group of events.
struct ReceiveGroupRecord {
  bool pair = false;          // the group was encoded as one SENDPICP
  std::uint32_t limit = 0;    // the cycle bounding the group (see below)
  std::size_t next_event = 0; // index one past the group in the events given
  std::uint32_t cursor = 0;   // cycle at which the next word issues
};

namespace detail {

template <class Out>
void append_delays(Out& out, std::uint32_t& cursor, std::uint32_t cycles) {
  while (cycles > 0) {
    const std::uint32_t step = cycles < max_delay_cycles ? cycles : max_delay_cycles;
    out.push_back(delay_word(step));
    cursor += step;
    cycles -= step;
  }
}

// The control word with its wait field set so that, issued at `cursor`, it
// takes effect at `cycle` (cursor < cycle, within the stream's longest wait).
constexpr std::uint32_t retime_control(const ClassifiedWord& control, std::uint32_t word, std::uint32_t cursor,
                                       std::uint32_t cycle) {
  const std::uint32_t field = cycle - cursor - 1;
  if (control.word_class == WordClass::PicControl) {
    return (word & 0x6007FFFF) | (field << 19);
  }
  return (word & 0x64003FFF) | (field << 14);
}

template <class Out>
std::expected<void, ExchangeError> append_single_event(Out& out, std::uint32_t& cursor, const ReceiveEvent& event) {
  if (event.cycle < cursor) {
    return std::unexpected(ExchangeError::schedule("receive event order"));
  }
  if (event.cycle == cursor) {
    return std::unexpected(ExchangeError::schedule("receive control issue interval"));
  }
  const std::uint32_t word = event.word;
  IPU_TRY_ASSIGN(const ClassifiedWord control, classify_word(std::span<const std::uint32_t>(&word, 1)));
  if (control.word_class != WordClass::PicControl && control.word_class != WordClass::XpicControl) {
    return std::unexpected(ExchangeError::schedule("receive timed event"));
  }
  const std::uint32_t longest = control.word_class == WordClass::PicControl ? max_pic_wait : max_xpic_wait;
  if (event.cycle - cursor > longest) {
    append_delays(out, cursor, event.cycle - cursor - longest);
  }
  out.push_back(retime_control(control, word, cursor, event.cycle));
  cursor = event.cycle;
  return {};
}

// Pads `gap` cycles so that a SENDPICP following the delays starts at an even
// word index; each delay takes as many cycles as possible while leaving at
// least one for every delay still to come.
template <class Out>
std::expected<void, ExchangeError> append_aligned_delays(Out& out, std::uint32_t& cursor, std::uint32_t gap) {
  if (gap == 0) {
    if (out.size() % 2 != 0) {
      return std::unexpected(ExchangeError::schedule("SENDPICP instruction alignment"));
    }
    return {};
  }
  std::uint32_t delays = (gap + max_delay_cycles - 1) / max_delay_cycles;
  if ((out.size() + delays) % 2 != 0) {
    ++delays;
  }
  if (gap < delays) {
    return std::unexpected(ExchangeError::schedule("SENDPICP instruction alignment"));
  }
  while (delays > 0) {
    const std::uint32_t most = gap - (delays - 1);
    const std::uint32_t step = most < max_delay_cycles ? most : max_delay_cycles;
    out.push_back(delay_word(step));
    cursor += step;
    gap -= step;
    --delays;
  }
  return {};
}

template <class Out>
std::expected<void, ExchangeError> append_event_pair(Out& out, std::uint32_t& cursor, const ReceiveEvent& a,
                                                     const ReceiveEvent& b, std::uint32_t limit, bool align) {
  const std::uint32_t cycle = a.cycle;
  if (cycle == 0) {
    return std::unexpected(ExchangeError::schedule("receive control at phase entry"));
  }
  if (cycle - 1 < cursor) {
    return std::unexpected(ExchangeError::schedule("plan delay order"));
  }
  const std::uint32_t gap = cycle - 1 - cursor;
  if (align) {
    IPU_TRY(append_aligned_delays(out, cursor, gap));
  } else {
    append_delays(out, cursor, gap);
  }
  if (limit < cursor) {
    return std::unexpected(ExchangeError::schedule("receive control order"));
  }
  if (limit == cursor) {
    return std::unexpected(ExchangeError::schedule("empty SENDPICP interval"));
  }
  if (is_xpic_side(a.kind) == is_xpic_side(b.kind)) {
    return std::unexpected(is_xpic_side(a.kind) ? ExchangeError::schedule("SENDPICP PIC control")
                                                : ExchangeError::schedule("SENDPICP XPIC control"));
  }
  const std::uint32_t xpic = is_xpic_side(a.kind) ? a.word : b.word;
  const std::uint32_t pic = is_xpic_side(a.kind) ? b.word : a.word;
  const std::uint32_t span = limit - cursor;
  const std::uint32_t words = span < 64 ? span : 64;
  out.push_back(0xF0000000 | (((pic >> 18) & 1) << 27) | ((words - 1) << 21));
  out.push_back((pic & 0x3FFFF) | (xpic << 18));
  cursor += words;
  return {};
}

}  // namespace detail

// Appends to `out` the words that make `events` (sorted by cycle) take effect
// at their cycles, starting with the next word issuing at `cursor`, then pads
// with Delay words up to `end`. A run of two events at one cycle becomes one
// SENDPICP issued a cycle earlier; with `align` every SENDPICP starts at an
// even index of `out`. A group's limit is the next group's cycle minus 1 (or
// `end` after the last group). `observer(ReceiveGroupRecord)` is called after
// every group. Out needs push_back(u32) and size(). Words appended before a
// failure stay in `out`; callers discard the whole output on failure.
template <class Out, class Observer>
std::expected<void, ExchangeError> append_receive_events_record(Out& out, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t end, bool align, Observer&& observer) {
  std::size_t index = 0;
  while (index < events.size()) {
    const std::uint32_t cycle = events[index].cycle;
    std::size_t next = index + 1;
    while (next < events.size() && events[next].cycle == cycle) {
      ++next;
    }
    std::uint32_t limit = end;
    if (next < events.size()) {
      limit = events[next].cycle == 0 ? 0 : events[next].cycle - 1;
    }
    const bool pair = next - index == 2;
    if (pair) {
      IPU_TRY(detail::append_event_pair(out, cursor, events[index], events[index + 1], limit, align));
    } else {
      IPU_TRY(detail::append_single_event(out, cursor, events[index]));
    }
    observer(ReceiveGroupRecord{pair, limit, next, cursor});
    index = next;
  }
  if (end < cursor) {
    return std::unexpected(ExchangeError::schedule("plan delay order"));
  }
  detail::append_delays(out, cursor, end - cursor);
  return {};
}

template <class Out>
std::expected<void, ExchangeError> append_receive_events_record(Out& out, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events,
                                                                std::uint32_t end, bool align) {
  return append_receive_events_record(out, cursor, events, end, align, [](const ReceiveGroupRecord&) {});
}

}  // namespace ipu_exchange
