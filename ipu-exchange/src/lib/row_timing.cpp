#include "ipu_exchange/row_timing.hpp"

#include <algorithm>

#include "ipu_exchange/try.hpp"

namespace ipu_exchange {
namespace {

std::expected<std::uint32_t, ExchangeError> add_cycles(std::uint32_t a, std::uint32_t b, ScheduleReason overflow) {
  std::uint32_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return std::unexpected(ExchangeError::schedule(overflow));
  }
  return sum;
}

std::expected<std::optional<std::uint32_t>, ExchangeError> add_cycles(std::optional<std::uint32_t> a, std::uint32_t b,
                                                                      ScheduleReason overflow) {
  if (!a) {
    return std::nullopt;
  }
  IPU_TRY_ASSIGN(const std::uint32_t sum, add_cycles(*a, b, overflow));
  return sum;
}

// Moves the cursor past one instruction of a receiver row and records the
// events it yields; false when a cycle overflows.
bool append_word_events(ReceiveRowTiming& timing, const ClassifiedWord& word, std::uint32_t first_word,
                        std::uint32_t& cursor) {
  if (word.word_class == WordClass::SendPicPair) {
    std::uint32_t cycle = 0;
    if (__builtin_add_overflow(cursor, 1, &cycle)) {
      return false;
    }
    const std::uint32_t xpic = xpic_control_word(1, word.controls[0].value);
    const std::uint32_t pic = pic_control_word(1, word.controls[1].value);
    timing.events.push_back({cycle, xpic, xpic_receive_kind(word.controls[0].value)});
    timing.events.push_back({cycle, pic, pic_receive_kind(word.controls[1].value)});
  }
  if (__builtin_add_overflow(cursor, word.cycles, &cursor)) {
    return false;
  }
  if (word.word_class == WordClass::PicControl) {
    timing.events.push_back({cursor, first_word, pic_receive_kind(word.value)});
  } else if (word.word_class == WordClass::XpicControl) {
    timing.events.push_back({cursor, first_word, xpic_receive_kind(word.value)});
  }
  return true;
}

std::expected<void, ExchangeError> set_landmark(std::optional<std::uint32_t>& landmark, std::uint32_t cycle,
                                                ScheduleReason repeated) {
  if (landmark) {
    return std::unexpected(ExchangeError::schedule(repeated));
  }
  landmark = cycle;
  return {};
}

std::expected<void, ExchangeError> record_landmark(ReceiveRowTiming& timing, const ReceiveEvent& event) {
  switch (event.kind) {
    case ReceiveKind::Source:
    case ReceiveKind::PairedSource:
      return set_landmark(timing.source, event.cycle, reason::multiple_receive_sources);
    case ReceiveKind::Teardown:
    case ReceiveKind::PairedTeardown:
      return set_landmark(timing.teardown, event.cycle, reason::multiple_receive_teardowns);
    case ReceiveKind::Pointer:
    case ReceiveKind::PairedPointer:
      IPU_TRY(set_landmark(timing.pointer, event.cycle, reason::multiple_receive_pointers));
      timing.address = (event.word << 2) & 0xFFFFC;
      return {};
    case ReceiveKind::Format: {
      const std::uint32_t value = event.word & 0x3FFFF;
      if (value == 1 || value == 2) {
        return set_landmark(timing.format_start, event.cycle, reason::multiple_paired_format_starts);
      }
      if (value == 0) {
        return set_landmark(timing.format_end, event.cycle, reason::multiple_paired_format_ends);
      }
      return std::unexpected(ExchangeError::schedule(reason::paired_receive_format_value));
    }
  }
  return {};
}

// A paired format turns the row's pointer into a paired pointer; an ordinary
// receive needs both ends of its mux selection.
std::expected<void, ExchangeError> check_receive_kind(ReceiveRowTiming& timing) {
  if (timing.format_start) {
    if (!timing.format_end) {
      return std::unexpected(ExchangeError::schedule(reason::incomplete_paired_receive_format));
    }
    for (ReceiveEvent& event : timing.events) {
      if (event.kind == ReceiveKind::Pointer) {
        event.kind = ReceiveKind::PairedPointer;
      }
    }
    timing.paired = true;
    return {};
  }
  for (const ReceiveEvent& event : timing.events) {
    if (event.kind == ReceiveKind::PairedSource || event.kind == ReceiveKind::PairedTeardown) {
      return std::unexpected(ExchangeError::schedule(reason::incomplete_paired_receive_format));
    }
  }
  if (!timing.source || !timing.teardown) {
    return std::unexpected(ExchangeError::schedule(reason::incomplete_ordinary_receive_mux));
  }
  timing.paired = false;
  return {};
}

bool is_format_start(const ReceiveEvent& event, std::uint32_t cycle) {
  const std::uint32_t value = event.word & 0x3FFFF;
  return event.kind == ReceiveKind::Format && event.cycle == cycle && (value == 1 || value == 2);
}

// check_simultaneous_controls on the events (sorted by cycle) but those
// whose bit is set in `dropped`, without building the list of the others.
bool controls_compatible_without(const RowReceiveEvents& events, std::uint8_t dropped) {
  const ReceiveEvent* previous = nullptr;
  std::size_t run = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if ((dropped & (1u << i)) != 0) {
      continue;
    }
    const ReceiveEvent& event = events[i];
    if (previous != nullptr && previous->cycle == event.cycle) {
      if (++run > 2 || !base_compatible(previous->kind, event.kind)) {
        return false;
      }
    } else {
      run = 1;
    }
    previous = &event;
  }
  return true;
}

}  // namespace

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const ExchangeRow& row, std::uint32_t offset) {
  if (row[0] != phase_entry_sync_word) {
    return std::unexpected(ExchangeError::schedule(reason::sender_row_entry));
  }
  // Read as the walk goes, like a receiver row: a cycle overflow is reported
  // once the Return has been found.
  std::uint32_t cursor = offset;
  std::optional<std::uint32_t> payload_start;
  std::uint32_t payload_end = 0;
  bool overflow = false;
  std::size_t index = 1;
  for (;;) {
    if (index >= row.size()) {
      return std::unexpected(ExchangeError::schedule(reason::sender_row_return));
    }
    // The words sender rows are mostly made of (the Return, Delays and
    // payload sends) are read directly, without building a whole
    // classification; any other word goes through classify_word.
    const std::uint32_t word = row[index];
    if (word == return_word) {
      break;
    }
    std::uint32_t cycles = 0;
    bool payload = true;
    std::size_t size = 1;
    if (is_delay_word(word)) {
      cycles = delay_word_cycles(word);
      payload = false;
    } else if (is_explicit_send_word(word)) {
      cycles = explicit_send_length(word);
    } else if (is_offset_send_word(word)) {
      cycles = offset_send_length(word);
    } else {
      const auto classified = classify_word(std::span<const std::uint32_t>(row).subspan(index));
      if (!classified) {
        return std::unexpected(ExchangeError::schedule(reason::sender_row_return));  // a cut-off SENDPICP
      }
      cycles = classified->cycles;
      payload = classified->is_payload_send();
      size = classified->size;
    }
    if (!overflow) {
      if (payload && !payload_start) {
        payload_start = cursor;
      }
      overflow = __builtin_add_overflow(cursor, cycles, &cursor);
      if (payload) {
        payload_end = cursor;
      }
    }
    index += size;
  }
  if (overflow) {
    return std::unexpected(ExchangeError::schedule(reason::sender_event_horizon_overflow));
  }
  if (!payload_start) {
    return std::unexpected(ExchangeError::schedule(reason::sender_payload));
  }
  return SenderRowTiming{*payload_start, payload_end, cursor};
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ExchangeRow& row, std::uint32_t base) {
  if (row[0] != phase_entry_sync_word) {
    return std::unexpected(ExchangeError::schedule(reason::receive_row_entry));
  }
  // One walk reads the events as it goes (receivers are timed by the
  // thousand, and copying every word out first cost as much again); a cycle
  // overflow is reported only once the walk has found the Return, as a
  // missing Return is the fault found first.
  ReceiveRowTiming timing;
  std::uint32_t cursor = base;
  bool overflow = false;
  std::size_t index = 1;
  for (;;) {
    if (index >= row.size()) {
      return std::unexpected(ExchangeError::schedule(reason::receive_row_return));
    }
    // The words receiver rows are mostly made of (the Return, Delays and
    // the two kinds of control) are read directly, without building a whole
    // classification; any other word goes through classify_word.
    const std::uint32_t word = row[index];
    if (word == return_word) {
      break;
    }
    const bool delay = is_delay_word(word);
    const bool xpic = is_xpic_control_word(word);
    const bool pic = is_pic_control_word(word);
    if (!delay && !xpic && !pic) {
      const auto classified = classify_word(std::span<const std::uint32_t>(row).subspan(index));
      if (!classified) {
        return std::unexpected(ExchangeError::schedule(reason::receive_row_return));  // a cut-off SENDPICP
      }
      overflow = overflow || !append_word_events(timing, *classified, word, cursor);
      index += classified->size;
      continue;
    }
    const std::uint32_t cycles =
        delay ? delay_word_cycles(word) : (xpic ? xpic_control_wait(word) : pic_control_wait(word));
    if (!overflow) {
      overflow = __builtin_add_overflow(cursor, cycles, &cursor);
      if (!overflow && !delay) {
        timing.events.push_back(
            {cursor, word,
             xpic ? xpic_receive_kind(xpic_control_value(word)) : pic_receive_kind(pic_control_value(word))});
      }
    }
    ++index;
  }
  if (overflow) {
    return std::unexpected(ExchangeError::schedule(reason::receive_event_horizon_overflow));
  }
  timing.end = cursor;
  for (const ReceiveEvent& event : timing.events) {
    IPU_TRY(record_landmark(timing, event));
  }
  IPU_TRY(check_receive_kind(timing));
  return timing;
}

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(const ReceiveRowTiming& timing,
                                                                            std::uint32_t offset) {
  constexpr ScheduleReason overflow = reason::receive_offset_overflow;
  ReceiveRowTiming moved = timing;
  for (ReceiveEvent& event : moved.events) {
    IPU_TRY_ASSIGN(event.cycle, add_cycles(event.cycle, offset, overflow));
  }
  IPU_TRY_ASSIGN(moved.teardown, add_cycles(timing.teardown, offset, overflow));
  IPU_TRY_ASSIGN(moved.source, add_cycles(timing.source, offset, overflow));
  IPU_TRY_ASSIGN(moved.format_start, add_cycles(timing.format_start, offset, overflow));
  IPU_TRY_ASSIGN(moved.format_end, add_cycles(timing.format_end, offset, overflow));
  IPU_TRY_ASSIGN(moved.pointer, add_cycles(timing.pointer, offset, overflow));
  IPU_TRY_ASSIGN(moved.end, add_cycles(timing.end, offset, overflow));
  return moved;
}

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t items,
    const std::optional<ReceiveState>& state) {
  return scheduled_receive_window(receive_window_shape(timing, items), offset, state);
}

ReceiveWindowShape receive_window_shape(const ReceiveRowTiming& timing, std::uint32_t items) {
  ReceiveWindowShape shape;
  shape.anchor = timing.source ? timing.source : timing.format_start;
  shape.pointer = timing.pointer;
  shape.format_start = timing.format_start;
  shape.address = timing.address;
  shape.end = timing.end;
  shape.items = items;
  shape.paired = timing.paired;
  std::uint32_t latest =
      std::max({timing.end, timing.teardown.value_or(0), timing.source.value_or(0), timing.format_start.value_or(0),
                timing.format_end.value_or(0), timing.pointer.value_or(0)});

  // Every cycle moves by the same offset, so sorting before the move gives
  // the order (ties included) that sorting after it would: each event goes
  // after every event of its cycle or earlier, in one pass of insertions
  // over the copied list. The teardown may wrap: then no window is built
  // from the events.
  const std::uint32_t teardown_cycle = shape.anchor.value_or(0) + items;
  RowReceiveEvents& events = shape.events;
  events = timing.events;
  const std::size_t count = events.size();
  for (std::size_t i = 0; i < count; ++i) {
    ReceiveEvent event = events[i];
    latest = std::max(latest, event.cycle);
    if (event.kind == ReceiveKind::Teardown) {
      event.cycle = teardown_cycle;
    }
    std::size_t j = i;
    for (; j > 0 && events[j - 1].cycle > event.cycle; --j) {
      events[j] = events[j - 1];
    }
    events[j] = event;
  }
  shape.latest = latest;
  if (shape.anchor && shape.pointer) {
    constexpr std::int64_t top = 0xFFFFFFFF;
    const std::int64_t reach =
        std::max({std::int64_t{latest}, std::int64_t{*shape.anchor} + items, std::int64_t{*shape.pointer} + items});
    if (reach <= top) {
      shape.last_plain_offset = static_cast<std::uint32_t>(top - reach);
      shape.has_plain_offsets = true;
    }
  }
  // The format start keeps its cycle, as do the others matching it, and the
  // sort keeps their row order: the first one sorted is the row's first.
  // Events at distinct cycles never meet, whichever are dropped: most rows
  // set each control at a cycle of its own.
  std::uint8_t pointer_events = 0;
  std::uint8_t format_event = 0;
  bool shared_cycle = false;
  for (std::size_t i = 0; i < count; ++i) {
    const ReceiveEvent& event = events[i];
    if (event.kind == ReceiveKind::Pointer) {
      pointer_events |= static_cast<std::uint8_t>(1u << i);
    }
    if (format_event == 0 && timing.format_start && is_format_start(event, *timing.format_start)) {
      format_event = static_cast<std::uint8_t>(1u << i);
      shape.format_value = event.word & 0x3FFFF;
    }
    shared_cycle = shared_cycle || (i > 0 && events[i - 1].cycle == event.cycle);
  }
  shape.pointer_events = pointer_events;
  shape.format_event = format_event;
  shape.earliest = count == 0 ? 0 : events[0].cycle;
  auto& compatible = shape.controls_compatible;
  if (!shared_cycle) {
    compatible = {true, true, true, true};
    return shape;
  }
  // A choice that drops nothing more than a smaller one has its verdict.
  compatible[0] = controls_compatible_without(shape.events, 0);
  compatible[1] =
      shape.pointer_events == 0 ? compatible[0] : controls_compatible_without(shape.events, shape.pointer_events);
  compatible[2] =
      shape.format_event == 0 ? compatible[0] : controls_compatible_without(shape.events, shape.format_event);
  if (shape.pointer_events == 0) {
    compatible[3] = compatible[2];
  } else if (shape.format_event == 0) {
    compatible[3] = compatible[1];
  } else {
    compatible[3] =
        controls_compatible_without(shape.events, static_cast<std::uint8_t>(shape.pointer_events | shape.format_event));
  }
  return shape;
}

std::optional<std::size_t> pointer_field_word(const ExchangeRow& row) {
  std::size_t index = 1;
  while (index < row.size()) {
    const auto classified = classify_word(std::span<const std::uint32_t>(row).subspan(index));
    if (!classified || classified->word_class == WordClass::Return) {
      return std::nullopt;
    }
    if (classified->word_class == WordClass::PicControl &&
        pic_receive_kind(classified->value) == ReceiveKind::Pointer) {
      return index;
    }
    if (classified->word_class == WordClass::SendPicPair &&
        pic_receive_kind(classified->controls[1].value) == ReceiveKind::Pointer) {
      return index + 1;  // the Pic value's low 18 bits ride in the second word
    }
    index += classified->size;
  }
  return std::nullopt;
}

namespace {

bool is_pointer(ReceiveKind kind) { return kind == ReceiveKind::Pointer || kind == ReceiveKind::PairedPointer; }

void put_pointer_field(RowReceiveEvents& events, std::optional<std::uint32_t>& address, std::uint32_t field) {
  for (ReceiveEvent& event : events) {
    if (is_pointer(event.kind)) {
      event.word = (event.word & ~pointer_field_mask) | field;
    }
  }
  if (address) {
    address = field << 2;
  }
}

}  // namespace

ReceiveRowTiming with_pointer_field(ReceiveRowTiming timing, std::uint32_t field) {
  put_pointer_field(timing.events, timing.address, field);
  return timing;
}

ReceiveWindowShape with_pointer_field(ReceiveWindowShape shape, std::uint32_t field) {
  put_pointer_field(shape.events, shape.address, field);
  return shape;
}

std::expected<ReceiveWindowTimes, ExchangeError> receive_window_times(const ReceiveWindowShape& shape,
                                                                      std::uint32_t offset,
                                                                      const std::optional<ReceiveState>& state) {
  // Up to the last plain offset no landmark is missing and no cycle
  // overflows: the checks of each are left out.
  const bool plain = shape.has_plain_offsets && offset <= shape.last_plain_offset;
  ReceiveWindowTimes times;
  if (plain) {
    times.stream_start = *shape.anchor + offset;
    times.stream_end = times.stream_start + shape.items;
  } else {
    // Moving the latest of the row's cycles is the one move that can
    // overflow.
    IPU_TRY(add_cycles(shape.latest, offset, reason::receive_offset_overflow));
    if (!shape.anchor) {
      return std::unexpected(ExchangeError::schedule(reason::receive_source_timing));
    }
    times.stream_start = *shape.anchor + offset;
    IPU_TRY_ASSIGN(times.stream_end,
                   add_cycles(times.stream_start, shape.items, reason::receive_source_timing_overflow));
  }
  if (shape.format_value && state && state->format && state->pending_format_end) {
    times.continues_format =
        *state->format == *shape.format_value && *state->pending_format_end == *shape.format_start + offset;
  }
  // The new receive writes exactly where the previous ordinary one stopped,
  // so its write pointer need not be set again.
  times.keeps_pointer = state && !shape.paired && !state->paired && shape.address == state->end_address;
  if (plain) {
    times.payload_start = *shape.pointer + offset;
    times.payload_end = times.payload_start + shape.items;
  } else {
    if (!shape.pointer) {
      return std::unexpected(ExchangeError::schedule(reason::receive_pointer_event));
    }
    times.payload_start = *shape.pointer + offset;
    IPU_TRY_ASSIGN(times.payload_end,
                   add_cycles(times.payload_start, shape.items, reason::receive_payload_timing_overflow));
  }
  times.end = std::max({times.stream_end, times.payload_end, shape.end + offset});
  const std::size_t variant = (times.keeps_pointer ? 1 : 0) + (times.continues_format ? 2 : 0);
  if (!shape.controls_compatible[variant]) {
    return std::unexpected(ExchangeError::schedule(reason::incompatible_simultaneous_receive_controls));
  }
  return times;
}

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveWindowShape& shape, std::uint32_t offset, const std::optional<ReceiveState>& state) {
  ScheduledReceiverWindow window;
  IPU_TRY(fill_receive_window(shape, offset, state, window));
  return window;
}

std::expected<void, ExchangeError> fill_receive_window(const ReceiveWindowShape& shape, std::uint32_t offset,
                                                       const std::optional<ReceiveState>& state,
                                                       ScheduledReceiverWindow& window) {
  IPU_TRY_ASSIGN(const ReceiveWindowTimes times, receive_window_times(shape, offset, state));
  window.address = shape.address;
  window.stream_start = times.stream_start;
  window.stream_end = times.stream_end;
  window.payload_start = times.payload_start;
  window.payload_end = times.payload_end;
  window.end = times.end;
  window.continues_format = times.continues_format;
  // The stream is torn down when its last item has passed (the shape's
  // teardown is there already); a pointer or a format start that merely
  // repeats the tile's current setting is dropped.
  const std::uint8_t dropped = static_cast<std::uint8_t>((times.keeps_pointer ? shape.pointer_events : 0) |
                                                         (times.continues_format ? shape.format_event : 0));
  window.events.assign_moved(shape.events, offset, dropped);
  return {};
}

}  // namespace ipu_exchange
