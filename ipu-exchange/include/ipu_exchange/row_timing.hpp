#pragma once
// Exchange timing: when the rows of a route occupy the exchange.
//
// A sender row is read back into the interval during which its payload goes
// out; a receiver row into its timed receive events and landmarks (source
// select, teardown, write pointer, paired format). A receiver row placed at a
// cycle offset on a tile becomes a scheduled receive window whose events are
// adjusted to what the tile remembers of its previous receive. The tile
// program schedule and the phase program builder detect overlaps and choose
// offsets with these timings. Every cycle addition is checked; an overflow is
// a Schedule error, never a wrapped value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/exchange_row.hpp"
#include "ipu_exchange/instruction_words.hpp"

namespace ipu_exchange {

struct SenderRowTiming {
  std::uint32_t payload_start = 0;  // the first Explicit or Offset send issues
  std::uint32_t payload_end = 0;    // the last Explicit or Offset send finishes
  std::uint32_t end = 0;            // the last instruction before the Return finishes

  friend constexpr bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// A sender row placed on a tile: its payload interval in absolute cycles.
struct ScheduledSenderRow {
  ExchangeRow row{};
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;

  friend constexpr bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// The receive events of one row. A row has at most seven instruction words
// between its Sync and its Return and each yields at most one event (a
// SENDPICP yields two from two words), so the list lives inline: the builder
// times rows for every candidate offset and must not allocate for it. The
// slots past size() are left unwritten: a list is made for every receiver
// row timed, shaped and placed, and clearing all eight slots first cost as
// much as filling the few a row has. Nothing reads them (comparison and
// iteration stop at size()).
class RowReceiveEvents {
 public:
  static constexpr std::size_t capacity = 8;

  constexpr RowReceiveEvents() {}  // NOLINT: the slots stay unwritten
  constexpr RowReceiveEvents(const RowReceiveEvents&) = default;
  constexpr RowReceiveEvents& operator=(const RowReceiveEvents&) = default;

  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr bool empty() const { return size_ == 0; }
  [[nodiscard]] constexpr const ReceiveEvent& operator[](std::size_t i) const { return slots_.events[i]; }
  [[nodiscard]] constexpr ReceiveEvent& operator[](std::size_t i) { return slots_.events[i]; }
  [[nodiscard]] constexpr const ReceiveEvent* begin() const { return slots_.events.data(); }
  [[nodiscard]] constexpr const ReceiveEvent* end() const { return slots_.events.data() + size_; }
  [[nodiscard]] constexpr ReceiveEvent* begin() { return slots_.events.data(); }
  [[nodiscard]] constexpr ReceiveEvent* end() { return slots_.events.data() + size_; }
  [[nodiscard]] constexpr std::span<const ReceiveEvent> span() const { return {slots_.events.data(), size_}; }

  // The caller keeps to the capacity (rows cannot exceed it).
  constexpr void push_back(const ReceiveEvent& event) { slots_.events[size_++] = event; }
  constexpr void clear() { size_ = 0; }

  // Becomes the events of `from` but those whose bit is set in `dropped`,
  // each moved by `offset` cycles (the caller knows the sums do not wrap).
  // The slots are copied whole (a few wide moves) and the cycles moved in
  // place; only a list that drops events is compacted, event by event.
  constexpr void assign_moved(const RowReceiveEvents& from, std::uint32_t offset, std::uint8_t dropped) {
    slots_ = from.slots_;
    const std::size_t size = from.size_;
    if (dropped == 0) {
      for (std::size_t i = 0; i < size; ++i) {
        slots_.events[i].cycle += offset;
      }
      size_ = static_cast<std::uint8_t>(size);
      return;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < size; ++i) {
      if ((dropped & (1u << i)) == 0) {
        ReceiveEvent event = slots_.events[i];
        event.cycle += offset;
        slots_.events[count++] = event;
      }
    }
    size_ = static_cast<std::uint8_t>(count);
  }

  friend constexpr bool operator==(const RowReceiveEvents& a, const RowReceiveEvents& b) {
    if (a.size_ != b.size_) {
      return false;
    }
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) {
        return false;
      }
    }
    return true;
  }

 private:
  // A union, so that the array's elements are not set to their defaults.
  union Slots {
    constexpr Slots() {}  // NOLINT: left unwritten on purpose
    std::array<ReceiveEvent, capacity> events;
  };
  Slots slots_;
  std::uint8_t size_ = 0;
};

// A receiver row read into events and landmarks, in cycles relative to the
// base it was timed from.
struct ReceiveRowTiming {
  RowReceiveEvents events;                   // one per receive control, in row order
  std::optional<std::uint32_t> teardown;      // Teardown or PairedTeardown
  std::optional<std::uint32_t> source;        // Source or PairedSource
  std::optional<std::uint32_t> format_start;  // Format with value 1 or 2
  std::optional<std::uint32_t> format_end;    // Format with value 0
  std::optional<std::uint32_t> pointer;       // Pointer or PairedPointer
  std::optional<std::uint32_t> address;       // byte address of the pointer; present exactly with it
  std::uint32_t end = 0;                      // the last instruction before the Return finishes
  bool paired = false;                        // the row holds a paired receive format

  friend constexpr bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// What a tile remembers of its latest receive.
struct ReceiveState {
  std::optional<std::uint32_t> format;              // value (1 or 2) of the paired format it started
  std::optional<std::uint32_t> pending_format_end;  // absolute cycle of its format end
  std::optional<std::uint32_t> end_address;         // byte address just after the data it wrote
  std::uint32_t stream_end = 0;
  std::uint32_t payload_end = 0;
  bool paired = false;

  friend constexpr bool operator==(const ReceiveState&, const ReceiveState&) = default;
};

// A receiver row placed at an offset on a tile, in absolute cycles.
struct ScheduledReceiverWindow {
  RowReceiveEvents events;  // moved to the offset, adjusted to the tile's history, sorted by cycle
  std::optional<std::uint32_t> address;
  std::uint32_t stream_start = 0;  // source (or format start) of the row
  std::uint32_t stream_end = 0;    // stream_start + items
  std::uint32_t payload_start = 0;  // the write pointer takes effect
  std::uint32_t payload_end = 0;    // payload_start + items
  std::uint32_t end = 0;            // max(stream_end, payload_end, end of the row)
  bool continues_format = false;    // the row's paired format goes on from the tile's pending one
};

// The payload interval and end of a sender row whose Sync is at `offset`.
// Reasons (schedule_reasons.hpp): sender_row_entry, sender_row_return,
// sender_payload, sender_event_horizon_overflow.
[[nodiscard]] std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const ExchangeRow& row,
                                                                              std::uint32_t offset);

// The events and landmarks of a receiver row whose Sync is at `base`.
// Reasons (schedule_reasons.hpp): receive_row_entry, receive_row_return,
// receive_event_horizon_overflow, the multiple_* reasons,
// paired_receive_format_value, incomplete_paired_receive_format,
// incomplete_ordinary_receive_mux.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ExchangeRow& row,
                                                                                std::uint32_t base);

// The timing moved by `offset`: every event, every present landmark and the
// end (the address stays). Reason: receive_offset_overflow.
[[nodiscard]] std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& timing, std::uint32_t offset);

// The window of a receiver row (timed from 0) placed at `offset`, taking
// `items` items, on a tile whose latest receive is `state`. Reasons:
// receive_offset_overflow, receive_source_timing,
// receive_source_timing_overflow, receive_pointer_event,
// receive_payload_timing_overflow, incompatible_simultaneous_receive_controls.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t items,
    const std::optional<ReceiveState>& state);

// What the window of a receiver row taking a given number of items owes to
// the row alone. The builder asks for the windows of one row at many
// offsets and on tiles in several states; the row's events sorted by cycle,
// its latest cycle and the simultaneous-control check of each choice of
// dropped events do not change with either, so they are worked out once.
struct ReceiveWindowShape {
  // The row's events with the teardown moved to anchor + items, sorted by
  // cycle relative to the offset (meaningful when the stream end does not
  // overflow, the only case in which a window is built from them).
  RowReceiveEvents events;
  std::uint8_t pointer_events = 0;  // bit i: events[i] is a Pointer
  std::uint8_t format_event = 0;    // bit i: events[i] starts the paired format
  // Whether the simultaneous-control check passes, by dropped events:
  // index 1 when the Pointers are dropped, plus 2 when the format start is.
  std::array<bool, 4> controls_compatible{};
  std::optional<std::uint32_t> anchor;        // source, else format start
  std::optional<std::uint32_t> pointer;
  std::optional<std::uint32_t> format_start;
  std::optional<std::uint32_t> format_value;  // of the format start event, when found
  std::optional<std::uint32_t> address;
  std::uint32_t latest = 0;  // the row's largest cycle
  std::uint32_t earliest = 0;  // events[0]'s cycle, when there are events
  std::uint32_t end = 0;
  std::uint32_t items = 0;
  // Whether the window has its anchor and pointer and none of its cycles
  // overflows at every offset up to last_plain_offset, so that only the
  // simultaneous-control check can fail there.
  std::uint32_t last_plain_offset = 0;
  bool has_plain_offsets = false;
  bool paired = false;

  friend constexpr bool operator==(const ReceiveWindowShape&, const ReceiveWindowShape&) = default;
};

[[nodiscard]] ReceiveWindowShape receive_window_shape(const ReceiveRowTiming& timing, std::uint32_t items);

// The receiver rows of one multicast mostly differ only in where their
// pointer writes: the low 18 bits (address / 4) of the one word that sets the
// pointer, a Pic control or the second word of a SENDPICP. Nothing else in a
// row's timing or window shape depends on those bits, so a row that differs
// from a timed one only there takes the timed one's results with the field
// put in (with_pointer_field) instead of being read and shaped again.
inline constexpr std::uint32_t pointer_field_mask = 0x3FFFF;

// The index of the row word whose low 18 bits set the pointer: the first
// Pic control or SENDPICP that sets one, walking the row as a tile runs it.
// Absent when none does before the Return (or the walk fails).
[[nodiscard]] std::optional<std::size_t> pointer_field_word(const ExchangeRow& row);

// The timing, or window shape, of a row timed successfully with one pointer,
// for the row that differs from it only in the pointer's field, which holds
// `field` (18 bits).
[[nodiscard]] ReceiveRowTiming with_pointer_field(ReceiveRowTiming timing, std::uint32_t field);
[[nodiscard]] ReceiveWindowShape with_pointer_field(ReceiveWindowShape shape, std::uint32_t field);

// Equals scheduled_receive_window(timing, offset, items, state) for the
// shape of timing with items, error included.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveWindowShape& shape, std::uint32_t offset, const std::optional<ReceiveState>& state);
// The same window written into `window` (unspecified on failure), for a
// caller that keeps it in place: a window is some 130 bytes, built for every
// receiver of every placement.
[[nodiscard]] std::expected<void, ExchangeError> fill_receive_window(const ReceiveWindowShape& shape,
                                                                     std::uint32_t offset,
                                                                     const std::optional<ReceiveState>& state,
                                                                     ScheduledReceiverWindow& window);

// The cycles of that window without its events, and which of the row's
// settings the tile's state makes it drop; the errors are the window's, in
// the same order. For callers that need the window's times, or only whether
// it can be built.
struct ReceiveWindowTimes {
  std::uint32_t stream_start = 0;
  std::uint32_t stream_end = 0;
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t end = 0;
  bool continues_format = false;
  bool keeps_pointer = false;
};
[[nodiscard]] std::expected<ReceiveWindowTimes, ExchangeError> receive_window_times(
    const ReceiveWindowShape& shape, std::uint32_t offset, const std::optional<ReceiveState>& state);

}  // namespace ipu_exchange
