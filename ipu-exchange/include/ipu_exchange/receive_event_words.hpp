#pragma once
// Receive-event records: the words that make a tile's receive events (sorted
// by cycle) take effect at their cycles, with Delay words between them and a
// SENDPICP for two events at one cycle. Routes write receiver rows with it,
// and the program encoder a tile's whole receive side.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange {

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

// Always inlined: it runs for nearly every receive event an encoder writes,
// and g++ otherwise leaves it out of line in some of the encoder's
// instantiations (a fifth more instructions in a final encoding).
template <class Out>
[[gnu::always_inline]] inline std::expected<void, ExchangeError> append_single_event(Out& out, std::uint32_t& cursor,
                                                                                     const ReceiveEvent& event) {
  if (event.cycle < cursor) {
    return std::unexpected(ExchangeError::schedule(reason::receive_event_order));
  }
  if (event.cycle == cursor) {
    return std::unexpected(ExchangeError::schedule(reason::receive_control_issue_interval));
  }
  const std::uint32_t word = event.word;
  IPU_TRY_ASSIGN(const ClassifiedWord control, classify_word(std::span<const std::uint32_t>(&word, 1)));
  if (control.word_class != WordClass::PicControl && control.word_class != WordClass::XpicControl) {
    return std::unexpected(ExchangeError::schedule(reason::receive_timed_event));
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
      return std::unexpected(ExchangeError::schedule(reason::sendpicp_instruction_alignment));
    }
    return {};
  }
  std::uint32_t delays = (gap + max_delay_cycles - 1) / max_delay_cycles;
  if ((out.size() + delays) % 2 != 0) {
    ++delays;
  }
  if (gap < delays) {
    return std::unexpected(ExchangeError::schedule(reason::sendpicp_instruction_alignment));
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
    return std::unexpected(ExchangeError::schedule(reason::receive_control_at_phase_entry));
  }
  if (cycle - 1 < cursor) {
    return std::unexpected(ExchangeError::schedule(reason::plan_delay_order));
  }
  const std::uint32_t gap = cycle - 1 - cursor;
  if (align) {
    IPU_TRY(append_aligned_delays(out, cursor, gap));
  } else {
    append_delays(out, cursor, gap);
  }
  if (limit < cursor) {
    return std::unexpected(ExchangeError::schedule(reason::receive_control_order));
  }
  if (limit == cursor) {
    return std::unexpected(ExchangeError::schedule(reason::empty_sendpicp_interval));
  }
  if (is_xpic_side(a.kind) == is_xpic_side(b.kind)) {
    return std::unexpected(is_xpic_side(a.kind) ? ExchangeError::schedule(reason::sendpicp_pic_control)
                                                : ExchangeError::schedule(reason::sendpicp_xpic_control));
  }
  const std::uint32_t xpic = is_xpic_side(a.kind) ? a.word : b.word;
  const std::uint32_t pic = is_xpic_side(a.kind) ? b.word : a.word;
  const std::uint32_t span = limit - cursor;
  const std::uint32_t words = span < 64 ? span : 64;
  const auto pair = send_pic_pair_words(words, xpic & 0x3FFF, pic & 0x7FFFF);
  out.push_back(pair[0]);
  out.push_back(pair[1]);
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
                                                                std::span<const ReceiveEvent> events, std::uint32_t end,
                                                                bool align, Observer&& observer) {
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
    return std::unexpected(ExchangeError::schedule(reason::plan_delay_order));
  }
  detail::append_delays(out, cursor, end - cursor);
  return {};
}

template <class Out>
std::expected<void, ExchangeError> append_receive_events_record(Out& out, std::uint32_t& cursor,
                                                                std::span<const ReceiveEvent> events, std::uint32_t end,
                                                                bool align) {
  return append_receive_events_record(out, cursor, events, end, align, [](const ReceiveGroupRecord&) {});
}

}  // namespace ipu_exchange
