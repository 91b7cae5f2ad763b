#pragma once
// Exchange instruction words: the classes of 32-bit words that make up a
// tile's exchange program, the fields each class carries and the cycles each
// word occupies. The routes, the row timing, the program encoder and the
// decoder all read words through classify_word; nothing else classifies.
// The word builders beside it write each class from the same fields, and
// receive_event_words.hpp turns timed receive events into words.
//
// Cycle counting: an encoded program's first word issues at cycle 0 (the
// phase-entry sync); each word issues when the previous one finished. The
// effect of a control word happens at the end of its occupancy.
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_exchange/exchange_error.hpp"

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

// An offset send's size, split over two fields.
constexpr std::uint32_t offset_send_size(std::uint32_t word) {
  return (((word >> 21) & 0x3F) | (((word >> 14) & 0x3F) << 6)) + 1;
}

constexpr ClassifiedWord classify_offset_send(std::uint32_t word) {
  return send_word(WordClass::OffsetSend, offset_send_size(word), (word >> 3) & 0x7FF,
                   static_cast<std::uint8_t>(word & 7));
}

}  // namespace detail

// The classes receiver rows are mostly made of, tested and read field by
// field as classify_word tests and reads them. Rows are timed by the
// thousand, and the row timing reads these words through them directly
// instead of building a whole classification.
constexpr bool is_delay_word(std::uint32_t word) {
  return word >= delay_base_word && word < delay_base_word + max_delay_cycles;
}
constexpr bool is_xpic_control_word(std::uint32_t word) { return word >= 0x64000000 && word <= 0x67FFFFFF; }
constexpr bool is_pic_control_word(std::uint32_t word) { return word >= 0x60000000 && word <= 0x63FFFFFF; }
constexpr std::uint32_t delay_word_cycles(std::uint32_t word) { return (word & 0x7FFFF) + 1; }
constexpr std::uint32_t xpic_control_wait(std::uint32_t word) { return ((word >> 14) & 0xFFF) + 1; }
constexpr std::uint32_t xpic_control_value(std::uint32_t word) { return word & 0x3FFF; }
constexpr std::uint32_t pic_control_wait(std::uint32_t word) { return ((word >> 19) & 0x7F) + 1; }
constexpr std::uint32_t pic_control_value(std::uint32_t word) { return word & 0x7FFFF; }

// Likewise the payload sends that sender rows are mostly made of (and their
// lengths, the cycles they take), which the sender-row timing reads directly.
constexpr bool is_explicit_send_word(std::uint32_t word) { return word >= 0x78000000 && word <= 0x7FFFFFFF; }
constexpr bool is_offset_send_word(std::uint32_t word) { return (word & 0xF8100000) == 0x70000000; }
constexpr std::uint32_t explicit_send_length(std::uint32_t word) { return detail::send_size_field(word); }
constexpr std::uint32_t offset_send_length(std::uint32_t word) { return detail::offset_send_size(word); }

// True for the first word of a SENDPICP, which always consumes the next word.
constexpr bool is_send_pic_pair_word(std::uint32_t word) { return word >= 0xF0000000; }

// Classifies the instruction at the start of `words` (not empty), testing the
// classes strictly in WordClass order. A SENDPICP whose second word is
// missing fails with reason::truncated_sendpicp_payload.
constexpr std::expected<ClassifiedWord, ExchangeError> classify_word(std::span<const std::uint32_t> words) {
  const std::uint32_t word = words.front();
  if (word == return_word) {
    ClassifiedWord c;
    c.word_class = WordClass::Return;
    return c;
  }
  if (is_delay_word(word)) {
    ClassifiedWord c;
    c.word_class = WordClass::Delay;
    c.count = delay_word_cycles(word);
    c.cycles = c.count;
    return c;
  }
  if (is_xpic_control_word(word)) {
    return detail::control_word(WordClass::XpicControl, IncomingControlStream::Xpic, xpic_control_wait(word),
                                xpic_control_value(word));
  }
  if (is_pic_control_word(word)) {
    return detail::control_word(WordClass::PicControl, IncomingControlStream::Pic, pic_control_wait(word),
                                pic_control_value(word));
  }
  if (is_send_pic_pair_word(word)) {
    if (words.size() < 2) {
      return std::unexpected(ExchangeError::schedule(reason::truncated_sendpicp_payload));
    }
    return detail::classify_send_pic_pair(word, words[1]);
  }
  if ((word & 0xF8100000) == 0x70100000) {
    return detail::classify_pic_send(word);
  }
  if (is_explicit_send_word(word)) {
    return detail::send_word(WordClass::ExplicitSend, explicit_send_length(word), (word >> 3) & 0x3FFFF,
                             static_cast<std::uint8_t>(word & 7));
  }
  if (is_offset_send_word(word)) {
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

// Word builders, the inverse of classify_word field by field: classifying
// what a builder returns gives back the fields it was given. Fields must lie
// in the ranges noted (those the classifier reads); nothing is checked here.

// Sync with `value` (0 to 255).
constexpr std::uint32_t sync_word(std::uint32_t value) { return 0x41800000 | value; }

// An Xpic control taking effect after `wait` cycles (1 to max_xpic_wait) with
// a 14-bit value.
constexpr std::uint32_t xpic_control_word(std::uint32_t wait, std::uint32_t value) {
  return 0x64000000 | ((wait - 1) << 14) | value;
}

// A Pic control taking effect after `wait` cycles (1 to max_pic_wait) with a
// 19-bit value.
constexpr std::uint32_t pic_control_word(std::uint32_t wait, std::uint32_t value) {
  return 0x60000000 | ((wait - 1) << 19) | value;
}

// A send of `words` words (1 to 64) whose word carries one receive control:
// a 19-bit Pic value or a 14-bit Xpic value. Its operand is the value's low
// 18 bits (Pic) or its word's low 18 bits (Xpic).
constexpr std::uint32_t pic_send_word(std::uint32_t words, IncomingControl control) {
  const std::uint32_t size = (words - 1) << 21;
  if (control.stream == IncomingControlStream::Pic) {
    return 0x70180000 | size | control.value;
  }
  return 0x70100000 | size | (((control.value >> 13) & 1) << 18) | (control.value & 0x1FFF);
}

// An explicit send of `words` words (1 to 64) with an 18-bit operand and a
// send control (0 to 7).
constexpr std::uint32_t explicit_send_word(std::uint32_t words, std::uint32_t operand, std::uint32_t send_control) {
  return 0x78000000 | ((words - 1) << 21) | (operand << 3) | send_control;
}

// An offset send of `words` words (1 to 4096) with an 11-bit operand and a
// send control (0 to 7): the size's low 6 bits sit above the operand's top,
// its high 6 bits inside the operand's field width.
constexpr std::uint32_t offset_send_word(std::uint32_t words, std::uint32_t operand, std::uint32_t send_control) {
  const std::uint32_t field = words - 1;
  return 0x70000000 | ((field & 0x3F) << 21) | ((field >> 6) << 14) | (operand << 3) | send_control;
}

// A SENDPICP of `words` words (1 to 64) setting the Xpic value (14 bits) and
// the Pic value (19 bits) at once; bit 18 of the Pic value travels in the
// first word. The operand (18 bits) and the send control (0 to 7) are 0 in
// every program the builder writes.
constexpr std::array<std::uint32_t, 2> send_pic_pair_words(std::uint32_t words, std::uint32_t xpic, std::uint32_t pic,
                                                           std::uint32_t operand = 0, std::uint32_t send_control = 0) {
  return {0xF0000000 | (((pic >> 18) & 1) << 27) | ((words - 1) << 21) | (operand << 3) | send_control,
          (pic & 0x3FFFF) | (xpic << 18)};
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
      return std::unexpected(ExchangeError::schedule(reason::incompatible_simultaneous_receive_controls));
    }
    first = next;
  }
  return {};
}

}  // namespace ipu_exchange
