#include "ipu_exchange/phase_program_builder.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "ipu_exchange/diagnostic/tile_program_validation.hpp"
#include "ipu_exchange/row_timing.hpp"
#include "ipu_exchange/saturating.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange {
namespace {

constexpr std::uint32_t max_cycle = std::numeric_limits<std::uint32_t>::max();

// What a tile is to the transfer being appended.
constexpr std::uint8_t staged_role = 1;    // its schedule changes
constexpr std::uint8_t receiver_role = 2;  // it is among the receivers
constexpr std::uint8_t seen_role = 4;      // its receive has been planned

// One transfer as the scheduler describes it to the builder.
struct Transfer {
  std::uint16_t sender;
  std::span<const std::uint16_t> reserved_tiles;
  std::span<const std::uint16_t> receivers;
  const TimedRoute& route;
  std::uint32_t items;
};

constexpr std::uint32_t saturating_next(std::uint32_t a) { return saturating_add(a, 1); }

std::expected<void, ExchangeError> check_receiver_rows(const Transfer& transfer) {
  if (transfer.receivers.size() != transfer.route.route().receiver_rows.size()) {
    return std::unexpected(ExchangeError::schedule(reason::receiver_row_count));
  }
  return {};
}

std::expected<void, ExchangeError> check_tile(std::span<const TileProgramSchedule> schedules, std::uint16_t tile) {
  if (tile >= schedules.size()) {
    return std::unexpected(ExchangeError::tile(tile));
  }
  return {};
}

// Whether a new event n of window W may take effect at the cycle of an
// existing event e of the receiver's schedule. Beyond the base rule, the
// events that placing W supersedes (a pending paired format end that W
// continues, and the teardown of a receive that W directly follows) are
// compatible with anything, since the placement removes them.
bool compatible(const ReceiveEvent& n, const ReceiveEvent& e, const std::optional<ReceiveState>& state,
                const ReceiveWindowTimes& window, bool row_paired) {
  if (base_compatible(n.kind, e.kind)) {
    return true;
  }
  if (!state) {
    return false;
  }
  if (state->pending_format_end && window.continues_format && e.kind == ReceiveKind::Format &&
      e.cycle == *state->pending_format_end) {
    return true;
  }
  if (window.stream_start != state->stream_end || e.cycle != state->stream_end) {
    return false;
  }
  if (!state->paired && !row_paired) {
    return e.kind == ReceiveKind::Teardown;
  }
  return state->paired && row_paired && window.continues_format && e.kind == ReceiveKind::PairedTeardown;
}

// A loopback receive shares its tile with the new send. A control on the
// send's second cycle would have to ride on the send's first word, which must
// be the plain initial send, so the program cannot be encoded; and since the
// receive's controls move with the send from offset to offset, no later
// offset helps. (A control on the first cycle is set before the send starts.)
std::expected<void, ExchangeError> check_loopback(const ScheduledReceiverWindow& window,
                                                  std::uint32_t send_payload_start) {
  const std::uint32_t second = saturating_next(send_payload_start);
  if (std::ranges::any_of(window.events, [second](const ReceiveEvent& e) { return e.cycle == second; })) {
    return std::unexpected(ExchangeError::schedule(reason::unencodable_initial_send_control));
  }
  return {};
}

// The first element of [from, end) whose key is not below `key`, for a
// sorted sequence and a key no smaller than the previous one asked: the
// window's events come in cycle order and lie close together, so a few steps
// forward usually find it without a search over the whole chunked list.
template <class It, class Projection>
It advance_to(It from, It end, std::uint32_t key, Projection projection) {
  constexpr int linear_steps = 8;
  for (int step = 0; step < linear_steps; ++step, ++from) {
    if (from == end || std::invoke(projection, *from) >= key) {
      return from;
    }
  }
  return std::ranges::lower_bound(from, end, key, {}, projection);
}

// A forward cursor over one of a tile's chunked lists (receive events by
// cycle, sends by payload start) that reads the elements where they lie, a
// block at a time: each step of an iterator of the chunked list looks its
// block up again, and a window's events are looked for among the tile's
// events and sends at every offset an offset search tries.
template <class T, std::uint32_t T::* Key>
class ChunkWalker {
 public:
  ChunkWalker(const encoding::Chunks<T>& list, std::size_t index) : list_(&list) { seek(index); }

  [[nodiscard]] bool done() const { return index_ >= list_->size(); }
  [[nodiscard]] const T* operator->() const { return at_; }
  [[nodiscard]] const T& operator*() const { return *at_; }

  // Steps to the next element (not when done).
  void next() {
    ++index_;
    if (++at_ == block_end_) {
      seek(index_);
    }
  }

  // Moves to the first element from here on whose key is not below `key`,
  // for keys asked in increasing order: a few steps, then a search over the
  // rest.
  void advance_to(std::uint32_t key) {
    constexpr int linear_steps = 8;
    for (int step = 0; step < linear_steps; ++step) {
      if (done() || at_->*Key >= key) {
        return;
      }
      next();
    }
    const auto rest = list_->begin() + static_cast<std::ptrdiff_t>(index_);
    seek(std::ranges::lower_bound(rest, list_->end(), key, {}, Key).index());
  }

  // Past the last element.
  void finish() { seek(list_->size()); }

 private:
  static constexpr std::size_t block_size = encoding::Chunks<T>::block_size;

  void seek(std::size_t index) {
    index_ = index;
    if (done()) {
      at_ = nullptr;
      block_end_ = nullptr;
      return;
    }
    const std::size_t block = index / block_size;
    const T* data = list_->block_data(block);
    at_ = data + index % block_size;
    block_end_ = data + std::min(block_size, list_->size() - block * block_size);
  }

  const encoding::Chunks<T>* list_;
  std::size_t index_ = 0;
  const T* at_ = nullptr;
  const T* block_end_ = nullptr;
};

using EventWalker = ChunkWalker<ReceiveEvent, &ReceiveEvent::cycle>;
using SendWalker = ChunkWalker<ScheduledSenderRow, &ScheduledSenderRow::payload_start>;

// The first of the tile's sends (not all ending by `s`) whose payload ends
// after `s`. Payloads never overlap, so sends sorted by start are sorted by
// end too. Searched from the last send back, doubling the steps: the answer
// mostly lies among the last few, and each step of a bisection of the whole
// list is likely a cache miss.
encoding::Chunks<ScheduledSenderRow>::const_iterator first_send_ending_after(
    const encoding::Chunks<ScheduledSenderRow>& rows, std::uint32_t s) {
  auto end = rows.end();
  for (std::ptrdiff_t step = 1;; step *= 2) {
    const auto probe = end - rows.begin() > step ? end - step : rows.begin();
    if (probe->payload_end <= s) {
      return std::ranges::upper_bound(probe + 1, end, s, {}, &ScheduledSenderRow::payload_end);
    }
    if (probe == rows.begin()) {
      return probe;
    }
    end = probe;
  }
}

// True when cycle is the first or second cycle of a send of the tile: a send
// must start with a plain initial send word, so no receive control may take
// effect there. Moves the row cursor on to the rows that can hold cycle.
bool on_send_start(SendWalker& row, std::uint32_t cycle) {
  row.advance_to(saturating_sub(cycle, 1));
  return !row.done() && (row->payload_start == cycle || saturating_next(row->payload_start) == cycle);
}

// The index of the first receive event of a tile at or after a cycle, for
// cycles asked in increasing order (an offset search moving up): the first
// question searches from the end of the list, each later one steps forward
// from the previous answer instead of searching again.
class EventCursor {
 public:
  explicit EventCursor(const TileProgramSchedule& tile) : tile_(tile) {}

  std::size_t first_at(std::uint32_t cycle) {
    const auto& events = tile_.receive_events();
    if (tile_.events_before(cycle)) {
      index_ = events.size();
    } else if (!started_) {
      index_ = tile_.first_event_at(cycle);
    } else {
      index_ = static_cast<std::size_t>(
          advance_to(events.begin() + static_cast<std::ptrdiff_t>(index_), events.end(), cycle, &ReceiveEvent::cycle) -
          events.begin());
    }
    started_ = true;
    return index_;
  }

  // True when some receive event takes effect at a cycle from first to last
  // inclusive.
  bool any_within(std::uint32_t first, std::uint32_t last) {
    const std::size_t i = first_at(first);
    return i < tile_.receive_events().size() && tile_.receive_events()[i].cycle <= last;
  }

 private:
  const TileProgramSchedule& tile_;
  std::size_t index_ = 0;
  bool started_ = false;
};

// Whether the window of a receiver row meets the tile's events or send
// starts, asked at increasing offsets. The window's events are read from the
// row's shape, moved by the offset, rather than built at every offset; and
// since they all move up with the offset, the cursors into the tile's events
// and sends only move forward from one question to the next.
class WindowConflicts {
 public:
  WindowConflicts(const TileProgramSchedule& tile, const ReceiveWindowShape& shape)
      : tile_(tile), shape_(shape), events_(tile), row_floor_(tile.sender_rows(), 0) {}

  // For the window at `offset`, whose times (as receive_window_times answers
  // them on the tile) are `times`.
  bool at(std::uint32_t offset, const ReceiveWindowTimes& times) {
    // The events a window drops: a pointer or a format start that merely
    // repeats the tile's current setting.
    const std::uint8_t dropped = static_cast<std::uint8_t>((times.keeps_pointer ? shape_.pointer_events : 0) |
                                                           (times.continues_format ? shape_.format_event : 0));
    const std::size_t count = shape_.events.size();
    std::size_t k = 0;
    while (k < count && (dropped & (1u << k)) != 0) {
      ++k;
    }
    if (k == count) {
      return false;
    }
    // Every window event is at or after the shape's earliest one moved by
    // the offset, which only grows from question to question.
    const std::uint32_t floor = shape_.earliest + offset;
    EventWalker event(tile_.receive_events(), events_.first_at(floor));
    if (tile_.sends_start_before(saturating_sub(floor, 1))) {
      row_floor_.finish();
    } else {
      row_floor_.advance_to(saturating_sub(floor, 1));
    }
    if (event.done() && row_floor_.done()) {
      return false;
    }
    SendWalker row_cursor = row_floor_;
    for (; k < count; ++k) {
      if ((dropped & (1u << k)) != 0) {
        continue;
      }
      ReceiveEvent n = shape_.events[k];
      n.cycle += offset;
      event.advance_to(n.cycle);
      for (EventWalker e = event; !e.done() && e->cycle == n.cycle; e.next()) {
        if (!compatible(n, *e, tile_.receive_state(), times, shape_.paired)) {
          return true;
        }
      }
      if (on_send_start(row_cursor, n.cycle)) {
        return true;
      }
    }
    return false;
  }

 private:
  const TileProgramSchedule& tile_;
  const ReceiveWindowShape& shape_;
  EventCursor events_;
  SendWalker row_floor_;
};

// True when every event of the row's window at offset (whatever the tile's
// state drops) comes after every receive event of the tile and more than
// one cycle after the start of every send of the tile, so that the window
// cannot conflict with the tile. Said conservatively: false when unsure.
bool window_past_tile(const TileProgramSchedule& tile, const ReceiveWindowShape& shape, std::uint32_t offset) {
  if (shape.events.empty()) {
    return true;
  }
  std::uint32_t first = 0;
  if (__builtin_add_overflow(shape.earliest, offset, &first)) {
    return false;
  }
  return tile.events_before(first) && tile.sends_start_before(saturating_sub(first, 1));
}

// The last offset, from c on, up to which receive_window_times(shape, offset,
// state) answers as it does at c, where it succeeds: no cycle of the window
// overflows yet, and whether the window continues the tile's paired format
// stays as it is at c (it holds at one offset at most), so the same controls
// are dropped and checked. Every cycle of the row lies within its latest,
// and the window's teardown at the stream end.
std::uint32_t last_same_window_times(const ReceiveWindowShape& shape, const std::optional<ReceiveState>& state,
                                     std::uint32_t c) {
  constexpr std::uint64_t top = max_cycle;
  if (!shape.anchor || !shape.pointer) {
    return c;
  }
  const std::uint64_t stream = std::uint64_t{*shape.anchor} + shape.items;
  const std::uint64_t payload = std::uint64_t{*shape.pointer} + shape.items;
  const std::uint64_t latest = std::max({std::uint64_t{shape.latest}, std::uint64_t{shape.earliest}, stream, payload});
  if (latest > top) {
    return c;
  }
  std::uint64_t last = top - latest;
  if (shape.format_value && state && state->format && state->pending_format_end &&
      *state->format == *shape.format_value) {
    if (!shape.format_start) {
      return c;
    }
    // Below `last` the format start moved by an offset cannot wrap.
    if (*state->pending_format_end >= *shape.format_start) {
      const std::uint64_t continues_at = *state->pending_format_end - *shape.format_start;
      if (continues_at == c) {
        return c;
      }
      if (continues_at > c) {
        last = std::min(last, continues_at - 1);
      }
    }
  }
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(last, c));
}

// The earliest-offset search: passes over the sender, the reserved tiles and
// the receivers, each raising the candidate offset, until a pass leaves it
// where it started.
class OffsetSearch {
 public:
  OffsetSearch(std::span<const TileProgramSchedule> schedules, const Transfer& transfer)
      : schedules_(schedules), transfer_(transfer), receiver_answers_(std::move(spare_answers())) {
    receiver_answers_.clear();
  }
  OffsetSearch(const OffsetSearch&) = delete;
  OffsetSearch& operator=(const OffsetSearch&) = delete;
  // The answers' storage goes back for the next search: a search is made for
  // every transfer at every step of a placement, mostly of one receiver.
  ~OffsetSearch() { spare_answers() = std::move(receiver_answers_); }

  std::expected<std::uint32_t, ExchangeError> fixed_point(std::uint32_t start) {
    if (!lead_) {
      IPU_TRY(check_receiver_rows(transfer_));
      IPU_TRY(check_tile(schedules_, transfer_.sender));
      IPU_TRY_ASSIGN(const SenderRowTiming timing, transfer_.route.sender_at(0));
      lead_ = timing.payload_start;
      tail_ = timing.payload_end;
    }
    for (;;) {
      IPU_TRY_ASSIGN(const std::uint32_t c, pass(start));
      if (c == start) {
        return start;
      }
      start = c;
    }
  }

 private:
  // The sender and receiver stages each answer the smallest candidate at or
  // after their input that satisfies them, so every input between an earlier
  // input and its answer has the same answer. Later passes (the one that
  // confirms the fixed point, and those after an alignment retry) reuse it.
  //
  // A receiver whose window lies past everything on its tile at `to` stays
  // past it at every later input, so those inputs are their own answers, up
  // to the last input at which the window's times keep the errors and the
  // shape they had at `to` (found when first needed). An alignment retry
  // moves the candidate one cycle on and asks every receiver again; most of
  // a wide multicast's receivers are answered this way without reading
  // their tile.
  struct Answer {
    std::uint32_t from = 1;
    std::uint32_t to = 0;  // empty until set
    bool past = false;     // the window lay past its tile at `to`
    bool own_known = false;
    std::uint32_t own_until = 0;  // once known: inputs past `to` up to this answer themselves
    [[nodiscard]] bool covers(std::uint32_t c) const { return from <= c && c <= to; }
  };

  static constexpr std::size_t prefetch_distance = 4;

  // The storage of the answers of the last search ended on this thread (a
  // search nested in another would start from empty storage).
  static std::vector<Answer>& spare_answers() {
    thread_local std::vector<Answer> spare;
    return spare;
  }

  std::expected<std::uint32_t, ExchangeError> pass(std::uint32_t start) {
    std::uint32_t c = start;
    if (!sender_answer_.covers(c)) {
      IPU_TRY_ASSIGN(const std::uint32_t next, sender_candidate(c));
      sender_answer_ = {c, next};
    }
    IPU_TRY_ASSIGN(c, reserved_candidate(sender_answer_.to));
    for (std::size_t i = 0; i < transfer_.receivers.size(); ++i) {
      // A transfer to many tiles reads a schedule per receiver, each likely
      // out of the cache: start loading a few receivers ahead.
      if (i + prefetch_distance < transfer_.receivers.size()) {
        const std::uint16_t ahead = transfer_.receivers[i + prefetch_distance];
        if (ahead < schedules_.size()) {
          schedules_[ahead].prefetch();
        }
      }
      if (receiver_answers_.size() > i) {
        Answer& known = receiver_answers_[i];
        if (known.covers(c)) {
          c = known.to;
          continue;
        }
        if (answers_itself(i, known, c)) {
          continue;
        }
      }
      IPU_TRY_ASSIGN(const std::uint32_t next, receiver_candidate(i, c));
      // The first pass answers the receivers in order: an unknown answer is
      // the next one to add.
      const Answer answer{c, next, past_tile_};
      if (i < receiver_answers_.size()) {
        receiver_answers_[i] = answer;
      } else {
        receiver_answers_.push_back(answer);
      }
      c = next;
    }
    return c;
  }

  // Moves the candidate past every send of the sender tile that its payload
  // would overlap, and off receive controls on its first two cycles.
  std::expected<std::uint32_t, ExchangeError> sender_candidate(std::uint32_t start) const {
    const TileProgramSchedule& tile = schedules_[transfer_.sender];
    const auto& rows = tile.sender_rows();
    std::uint32_t c = std::max(start, saturating_sub(tile.reservation(), *lead_));
    // Skip the payload starts an earlier search found blocked (c + lead
    // cannot overflow there: those starts were reached).
    const std::uint32_t length = tail_ - *lead_;
    if (c <= max_cycle - *lead_) {
      if (const auto past = tile.blocked_send_end(c + *lead_, length)) {
        c = *past - *lead_;
      }
    }
    const std::uint32_t first = c;
    EventCursor events(tile);
    for (;;) {
      if (c > max_cycle - *lead_ || c > max_cycle - tail_) {
        return std::unexpected(ExchangeError::schedule(reason::send_offset_overflow));
      }
      const std::uint32_t s = c + *lead_;
      const std::uint32_t e = c + tail_;
      // The first row ending after s is the first one that can overlap.
      const auto row = tile.sends_end_by(s) ? rows.end() : first_send_ending_after(rows, s);
      if (row != std::ranges::end(rows) && row->payload_start < e) {
        if (row->payload_end < *lead_) {
          return std::unexpected(ExchangeError::schedule(reason::send_offset_order));
        }
        c = row->payload_end - *lead_;
        continue;
      }
      if (!tile.events_before(s) && events.any_within(s, saturating_next(s))) {
        if (c == max_cycle) {
          return std::unexpected(ExchangeError::schedule(reason::send_offset_overflow));
        }
        ++c;
        continue;
      }
      // Every start from the first candidate's up to this one was blocked.
      tile.note_blocked_sends(first + *lead_, c + *lead_, length);
      return c;
    }
  }

  // A reserved tile's earlier sends and reservation must be over before the
  // transfer starts.
  std::expected<std::uint32_t, ExchangeError> reserved_candidate(std::uint32_t c) const {
    for (const std::uint16_t t : transfer_.reserved_tiles) {
      IPU_TRY(check_tile(schedules_, t));
      const TileProgramSchedule& tile = schedules_[t];
      c = std::max(c, tile.reservation());
      if (!tile.sender_rows().empty()) {
        c = std::max(c, tile.sender_rows().back().payload_end);
      }
    }
    return c;
  }

  // Whether input c, past the receiver's known answer, is its own answer.
  // A window that met its tile's events at `to` without conflict keeps
  // clear of them while no event of it reaches the next tile event or send
  // start: up to there every later input answers itself too (a loopback
  // receive is left out, its check depends on the send).
  bool answers_itself(std::size_t i, Answer& known, std::uint32_t c) const {
    if (c <= known.to) {
      return false;
    }
    const std::uint16_t r = transfer_.receivers[i];
    if (!known.past && r == transfer_.sender) {
      return false;
    }
    if (!known.own_known) {
      const ReceiveWindowShape& shape = transfer_.route.receiver_shape(i, transfer_.items);
      const TileProgramSchedule& tile = schedules_[r];
      known.own_until = last_same_window_times(shape, tile.receive_state(), known.to);
      if (!known.past) {
        known.own_until = std::min(known.own_until, last_clear_offset(tile, shape, known.to));
      }
      known.own_known = true;
    }
    return c <= known.own_until;
  }

  // The last offset from `offset` on up to which no event of the shape
  // (dropped or not) moved by the offsets after `offset` lands on a cycle of
  // a tile event or on the first or second cycle of a tile send. Said
  // conservatively: `offset` itself when unsure.
  static std::uint32_t last_clear_offset(const TileProgramSchedule& tile, const ReceiveWindowShape& shape,
                                         std::uint32_t offset) {
    std::uint64_t last = max_cycle;
    const auto& events = tile.receive_events();
    const auto& rows = tile.sender_rows();
    // The shape's events come in cycle order: the cursors only move forward.
    EventCursor next_event(tile);
    auto row = rows.begin();
    for (const ReceiveEvent& event : shape.events) {
      const std::uint64_t cycle = std::uint64_t{event.cycle} + offset;
      if (cycle >= max_cycle) {
        return offset;
      }
      const auto n = static_cast<std::uint32_t>(cycle);
      // The event reaches the next tile event's cycle after moving by its
      // distance.
      if (!tile.events_before(n + 1)) {
        last = std::min(last, std::uint64_t{offset} + (events[next_event.first_at(n + 1)].cycle - n) - 1);
      }
      // A send starting at s is met on s and s + 1: from the first send
      // starting at n or later, after moving by max(1, s - n).
      if (!tile.sends_start_before(n)) {
        row = advance_to(row, rows.end(), n, &ScheduledSenderRow::payload_start);
        if (row != rows.end()) {
          last = std::min(last, std::uint64_t{offset} + std::max<std::uint32_t>(1, row->payload_start - n) - 1);
        }
      }
      if (last <= offset) {
        return offset;
      }
    }
    return static_cast<std::uint32_t>(last);
  }

  // Also sets past_tile_: whether the window lies past its tile at the
  // offset returned.
  std::expected<std::uint32_t, ExchangeError> receiver_candidate(std::size_t i, std::uint32_t c) {
    past_tile_ = false;
    const std::uint16_t r = transfer_.receivers[i];
    IPU_TRY(check_tile(schedules_, r));
    IPU_TRY_ASSIGN(const ReceiveRowTiming& row, transfer_.route.receiver(i));
    const TileProgramSchedule& tile = schedules_[r];
    IPU_TRY_ASSIGN(c, after_previous_receive(tile, row, c));
    const ReceiveWindowShape& shape = transfer_.route.receiver_shape(i, transfer_.items);
    if (r != transfer_.sender && window_past_tile(tile, shape, c)) {
      // No event of the window can meet the tile's: only the window's own
      // errors can stop it, and its events need not be built.
      IPU_TRY(receive_window_times(shape, c, tile.receive_state()));
      past_tile_ = true;
      return c;
    }
    WindowConflicts conflicts(tile, shape);
    for (;;) {
      IPU_TRY_ASSIGN(const ReceiveWindowTimes times, receive_window_times(shape, c, tile.receive_state()));
      if (!conflicts.at(c, times)) {
        if (r == transfer_.sender) {
          IPU_TRY_ASSIGN(const ScheduledReceiverWindow window,
                         scheduled_receive_window(shape, c, tile.receive_state()));
          IPU_TRY(check_loopback(window, saturating_add(c, *lead_)));
        }
        return c;
      }
      if (c == max_cycle) {
        return std::unexpected(ExchangeError::schedule(reason::receive_offset_overflow));
      }
      ++c;
    }
  }

  // The new receive's stream and payload must start no earlier than the
  // tile's previous receive ended them.
  static std::expected<std::uint32_t, ExchangeError> after_previous_receive(const TileProgramSchedule& tile,
                                                                            const ReceiveRowTiming& row,
                                                                            std::uint32_t c) {
    const std::optional<ReceiveState>& state = tile.receive_state();
    if (!state) {
      return c;
    }
    const std::optional<std::uint32_t> source = row.source ? row.source : row.format_start;
    if (!source) {
      return std::unexpected(ExchangeError::schedule(reason::receive_source_timing));
    }
    c = std::max(c, saturating_sub(state->stream_end, *source));
    if (!state->paired && row.format_start) {
      c = std::max(c, saturating_sub(state->payload_end, *row.format_start));
    }
    if (!row.pointer) {
      return std::unexpected(ExchangeError::schedule(reason::receive_pointer_event));
    }
    return std::max(c, saturating_sub(state->payload_end, *row.pointer));
  }

  std::span<const TileProgramSchedule> schedules_;
  const Transfer& transfer_;
  bool past_tile_ = false;
  std::optional<std::uint32_t> lead_;
  std::uint32_t tail_ = 0;
  Answer sender_answer_;
  std::vector<Answer> receiver_answers_;
};

// Work of one encodability check: the size of every involved schedule (the
// sender, then each receiver, a loopback receiver counted again).
std::expected<std::uint64_t, ExchangeError> check_work(std::span<const TileProgramSchedule> schedules,
                                                       const Transfer& transfer) {
  const auto size = [&](std::uint16_t tile) -> std::uint64_t {
    const TileProgramSchedule& s = schedules[tile];
    return std::uint64_t{s.sender_rows().size()} + s.receive_events().size() + 1;
  };
  std::uint64_t work = size(transfer.sender);
  for (const std::uint16_t r : transfer.receivers) {
    IPU_TRY(check_tile(schedules, r));
    const std::uint64_t more = size(r);
    work = work > std::numeric_limits<std::uint64_t>::max() - more ? std::numeric_limits<std::uint64_t>::max()
                                                                   : work + more;
  }
  return work;
}

// Takes work units from the shared counter, or fails and leaves it as it was.
std::expected<void, ExchangeError> spend_budget(std::atomic<std::uint64_t>* budget, std::uint64_t work) {
  if (budget == nullptr) {
    return {};
  }
  std::uint64_t remaining = budget->load(std::memory_order_relaxed);
  do {
    if (remaining < work) {
      return std::unexpected(ExchangeError::validation_budget_exceeded());
    }
  } while (!budget->compare_exchange_weak(remaining, remaining - work, std::memory_order_relaxed));
  return {};
}

// Encodes the sender's schedule with the send placed (into sender_pending),
// then each receiver's with its receive placed (into pending[i]), without
// copying the schedules. A receive on the sender itself (loopback) is tried
// on sender_trial, a copy of the sender's schedule with the send placed,
// made for it and given the send's encoding. The current schedules are
// encoded first, so that their encodings are cached and the trials resume
// from them. The encodings stay pending: most checks of an alignment retry
// fail part-way through the receivers; `tried` counts the receivers whose
// trial has begun.
std::expected<void, ExchangeError> encodable_at(std::span<const TileProgramSchedule> schedules,
                                                const Transfer& transfer, std::uint32_t offset,
                                                TileProgramSchedule& sender_trial,
                                                encoding::PendingEncoding& sender_pending,
                                                std::span<encoding::PendingEncoding> pending, std::size_t& tried) {
  const TileProgramSchedule& sender = schedules[transfer.sender];
  (void)sender.encoded();
  IPU_TRY_ASSIGN(const SenderRowTiming send, transfer.route.sender_at(offset));
  const ExchangeRow& sender_row = transfer.route.route().sender_row;
  IPU_TRY(sender.encode_send_trial(sender_row, send, sender_pending));
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    tried = i + 1;
    const std::uint16_t r = transfer.receivers[i];
    const TileProgramSchedule* current = &sender_trial;
    if (r != transfer.sender) {
      IPU_TRY(check_tile(schedules, r));
      current = &schedules[r];
      (void)current->encoded();
    } else {
      // The send was just planned and encoded on this very content: placing
      // it cannot fail, and the encoding is the one already made.
      sender_trial = sender;
      IPU_TRY(sender_trial.append_timed_sender(sender_row, send));
      sender_trial.fill_encoding(encoding::PendingEncoding(sender_pending));
    }
    IPU_TRY_ASSIGN(const ReceiveRowTiming& row, transfer.route.receiver(i));
    IPU_TRY(current->encode_receive_trial(row, transfer.route.receiver_shape(i, transfer.items), offset, pending[i]));
  }
  return {};
}

// Starts `timing` over with the send's cycles and empty receiver tables,
// which keep their storage.
void start_timing(PhaseTransferTiming& timing, const SenderRowTiming& send, std::size_t receivers) {
  timing.receive_payload_starts.clear();
  timing.receive_payload_ends.clear();
  timing.receive_ends.clear();
  timing.receive_payload_starts.reserve(receivers);
  timing.receive_payload_ends.reserve(receivers);
  timing.receive_ends.reserve(receivers);
  timing.send_payload_start = send.payload_start;
  timing.send_payload_end = send.payload_end;
  timing.send_end = send.end;
  timing.end = send.end;
}

template <class Window>
void add_receive_timing(PhaseTransferTiming& timing, const Window& window) {
  timing.receive_payload_starts.push_back(window.payload_start);
  timing.receive_payload_ends.push_back(window.payload_end);
  timing.receive_ends.push_back(window.end);
  timing.end = std::max(timing.end, window.end);
}

// Marks of what each tile is to the transfer being planned, kept between
// placements (a phase has up to 1,472 tiles and most placements touch two);
// cleared again for the transfer's tiles however planning ends.
class TileRoles {
 public:
  TileRoles(std::vector<std::uint8_t>& marks, std::size_t tile_count, const Transfer& transfer)
      : marks_(marks), transfer_(transfer) {
    marks_.resize(tile_count, 0);
  }
  TileRoles(const TileRoles&) = delete;
  TileRoles& operator=(const TileRoles&) = delete;
  ~TileRoles() {
    const auto clear = [&](std::uint16_t tile) {
      if (tile < marks_.size()) {
        marks_[tile] = 0;
      }
    };
    clear(transfer_.sender);
    std::ranges::for_each(transfer_.reserved_tiles, clear);
    std::ranges::for_each(transfer_.receivers, clear);
  }
  std::uint8_t& operator[](std::uint16_t tile) { return marks_[tile]; }
  [[nodiscard]] std::size_t size() const { return marks_.size(); }

 private:
  std::vector<std::uint8_t>& marks_;
  const Transfer& transfer_;
};

// A transfer whose every tile's part has been checked: placing it cannot
// fail. Receives are in receiver order, the loopback one among them.
struct PlannedTransfer {
  PhaseTransferTiming& timing;
  TileProgramSchedule::PlannedSend send;
  std::uint32_t send_end = 0;
  std::vector<std::pair<std::uint16_t, TileProgramSchedule::PlannedReceive>>& receives;
};

// Runs every check of placing the transfer, in the order in which placing
// it part by part would meet them (the send, the reserved tiles, then each
// receive), without changing anything. The timing is read from the planned
// windows: they are those of transfer_timing_at.
std::expected<PlannedTransfer, ExchangeError> plan_transfer(
    std::span<const TileProgramSchedule> schedules, const Transfer& transfer, std::uint32_t offset,
    std::vector<std::uint8_t>& marks,
    std::vector<std::pair<std::uint16_t, TileProgramSchedule::PlannedReceive>>& receives, PhaseTransferTiming& timing) {
  IPU_TRY(check_receiver_rows(transfer));
  IPU_TRY(check_tile(schedules, transfer.sender));
  IPU_TRY_ASSIGN(const SenderRowTiming send, transfer.route.sender_at(offset));
  start_timing(timing, send, transfer.receivers.size());
  PlannedTransfer planned{timing, {}, send.end, receives};
  receives.clear();
  receives.reserve(transfer.receivers.size());

  TileRoles roles(marks, schedules.size(), transfer);
  for (const std::uint16_t r : transfer.receivers) {
    IPU_TRY(check_tile(schedules, r));
    roles[r] |= receiver_role;
  }

  roles[transfer.sender] |= staged_role;
  IPU_TRY_ASSIGN(planned.send, schedules[transfer.sender].plan_sender(transfer.route.route().sender_row, send));

  for (const std::uint16_t t : transfer.reserved_tiles) {
    if (t < roles.size() && (roles[t] & (staged_role | receiver_role)) != 0) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    IPU_TRY(check_tile(schedules, t));
    roles[t] |= staged_role;
  }

  for (std::size_t i = 0; i < transfer.receivers.size(); ++i) {
    const std::uint16_t r = transfer.receivers[i];
    if ((roles[r] & seen_role) != 0) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    roles[r] |= seen_role;
    const std::expected<ReceiveRowTiming, ExchangeError>& row = transfer.route.receiver(i);
    if (r != transfer.sender) {
      if ((roles[r] & staged_role) != 0) {
        return std::unexpected(ExchangeError::duplicate_tile());
      }
      roles[r] |= staged_role;
    }
    IPU_TRY(row);
    schedules[r].prefetch_receive_tail();
    // Planned in place: a plan is some 180 bytes, made for every receiver.
    auto& [tile, receive] = receives.emplace_back();
    tile = r;
    IPU_TRY(schedules[r].plan_receiver(*row, transfer.route.receiver_shape(i, transfer.items), offset, receive));
    if (r == transfer.sender) {
      IPU_TRY(check_loopback(receive.window, send.payload_start));
    }
    add_receive_timing(planned.timing, receive.window);
  }
  return planned;
}

// Places a planned transfer: the send, the reserved tiles' wait for it, then
// every receive.
void place_transfer(std::span<TileProgramSchedule> schedules, const Transfer& transfer,
                    const PlannedTransfer& planned) {
  schedules[transfer.sender].place_sender(planned.send);
  for (const std::uint16_t t : transfer.reserved_tiles) {
    TileProgramSchedule& tile = schedules[t];
    // A filled cache becomes the base, so the raised horizon re-encodes
    // incrementally.
    tile.prepare_for_change();
    tile.raise_reservation(planned.send_end);
    tile.raise_horizon(planned.send_end);
  }
  for (const auto& [tile, receive] : planned.receives) {
    schedules[tile].place_receiver(receive);
  }
}

}  // namespace

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : schedules_(tile_count) {}

PhaseProgramBuilder::PhaseProgramBuilder(const PhaseProgramBuilder& other)
    : schedules_(other.schedules_), placements_(other.placements_), validation_budget_(other.validation_budget_) {}

PhaseProgramBuilder& PhaseProgramBuilder::operator=(const PhaseProgramBuilder& other) {
  PhaseProgramBuilder copy(other);
  *this = std::move(copy);
  return *this;
}

bool PhaseProgramBuilder::CheckedTrials::matches(std::uint64_t now, std::uint16_t sender_tile,
                                                 std::span<const std::uint16_t> reserved,
                                                 std::span<const std::uint16_t> receiver_tiles,
                                                 const ExchangeRoute& checked_route, std::uint32_t item_count,
                                                 std::uint32_t at) const {
  return held && placements == now && sender == sender_tile && items == item_count && offset == at &&
         std::ranges::equal(reserved_tiles, reserved) && std::ranges::equal(receivers, receiver_tiles) &&
         route == checked_route;
}

void PhaseProgramBuilder::CheckedTrials::forget() {
  if (!held) {
    return;
  }
  held = false;
  sender_trial.release_prefix();
  for (encoding::PendingEncoding& trial : receiver_trials) {
    trial.release_prefix();
  }
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  validation_budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) const& {
  return PhaseProgramBuilder(*this).with_validation_budget(budget);
}

std::optional<std::uint64_t> PhaseProgramBuilder::validation_budget() const {
  if (!validation_budget_) {
    return std::nullopt;
  }
  return validation_budget_->load(std::memory_order_relaxed);
}

std::uint32_t PhaseProgramBuilder::event_cycles() const {
  std::uint32_t cycles = 0;
  for (const TileProgramSchedule& schedule : schedules_) {
    cycles = std::max(cycles, schedule.horizon());
  }
  return cycles;
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const ExchangeRoute& route, std::uint32_t offset,
    std::uint32_t items) const {
  return transfer_timing_at(sender, receivers, TimedRoute(route), offset, items);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::transfer_timing_at(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, const TimedRoute& route, std::uint32_t offset,
    std::uint32_t items) const {
  PhaseTransferTiming timing;
  IPU_TRY(transfer_timing_at(sender, receivers, route, offset, items, timing));
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_at(std::uint16_t sender,
                                                                           std::span<const std::uint16_t> receivers,
                                                                           const TimedRoute& route,
                                                                           std::uint32_t offset, std::uint32_t items,
                                                                           PhaseTransferTiming& timing) const {
  if (receivers.size() != route.route().receiver_rows.size()) {
    return std::unexpected(ExchangeError::schedule(reason::receiver_row_count));
  }
  IPU_TRY(check_tile(schedules_, sender));
  IPU_TRY_ASSIGN(const SenderRowTiming send, route.sender_at(offset));
  start_timing(timing, send, receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    IPU_TRY(check_tile(schedules_, receivers[i]));
    IPU_TRY(route.receiver(i));
    // The timing needs the window's cycles, not its events.
    IPU_TRY_ASSIGN(const ReceiveWindowTimes window, receive_window_times(route.receiver_shape(i, items), offset,
                                                                         schedules_[receivers[i]].receive_state()));
    add_receive_timing(timing, window);
  }
  return {};
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const ExchangeRoute& route, std::uint32_t offset, std::uint32_t items) {
  return append_transfer_at(sender, reserved_tiles, receivers, TimedRoute(route), offset, items);
}

std::expected<PhaseTransferTiming, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const TimedRoute& route, std::uint32_t offset, std::uint32_t items) {
  PhaseTransferTiming timing;
  IPU_TRY(append_transfer_at(sender, reserved_tiles, receivers, route, offset, items, timing));
  return timing;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const TimedRoute& route, std::uint32_t offset, std::uint32_t items, PhaseTransferTiming& timing) {
  const Transfer transfer{sender, reserved_tiles, receivers, route, items};
  auto planned = plan_transfer(schedules_, transfer, offset, tile_marks_, planned_receives_, timing);
  if (!planned) {
    // Any failure of the timing itself takes precedence, as if the timing
    // had been computed before anything was checked.
    IPU_TRY(transfer_timing_at(sender, receivers, route, offset, items));
    return std::unexpected(planned.error());
  }
  place_transfer(schedules_, transfer, *planned);
  // After a successful check of this very placement, the changed tiles get
  // the encodings of the check's trials, which hold exactly their new
  // content: the sender's (its loopback trial when it receives too) and each
  // other receiver's.
  if (checked_.matches(placements_, sender, reserved_tiles, receivers, route.route(), items, offset)) {
    schedules_[sender].adopt_encoding(std::move(checked_.sender_trial));
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      schedules_[receivers[i]].adopt_encoding(std::move(checked_.receiver_trials[i]));
    }
  }
  checked_.forget();
  ++placements_;
  return {};
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const ExchangeRoute& route, std::uint32_t items, std::uint32_t min_offset) const {
  return earliest_transfer_offset(sender, reserved_tiles, receivers, TimedRoute(route), items, min_offset);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const TimedRoute& route, std::uint32_t items, std::uint32_t min_offset) const {
  const Transfer transfer{sender, reserved_tiles, receivers, route, items};
  OffsetSearch search(schedules_, transfer);
  std::uint32_t start = min_offset;
  for (;;) {
    IPU_TRY_ASSIGN(start, search.fixed_point(start));
    IPU_TRY_ASSIGN(const std::uint64_t work, check_work(schedules_, transfer));
    IPU_TRY(spend_budget(validation_budget_.get(), work));
    if (checked_.matches(placements_, sender, reserved_tiles, receivers, route.route(), items, start)) {
      return start;  // nothing changed since this very check succeeded
    }
    // The trials go when the check ends: their rows and events would hold on
    // to blocks that the placement then writes.
    if (pending_encodings_.size() < receivers.size()) {
      pending_encodings_.resize(receivers.size());
    }
    const std::span<encoding::PendingEncoding> pending(pending_encodings_.data(), receivers.size());
    // Every trial encoding is let go of when its check ends, so a check
    // finds them all empty: only the leading `held` ones (those tried, or
    // after a success those an earlier check kept) can hold encodings. A
    // wide multicast's checks mostly fail after a few of its receivers.
    struct TrialsDone {
      encoding::PendingEncoding& sender;
      std::span<encoding::PendingEncoding> pending;
      std::size_t held = 0;
      ~TrialsDone() {
        sender.release_prefix();
        for (encoding::PendingEncoding& p : pending.first(held)) {
          p.release_prefix();
        }
      }
    };
    TrialsDone done{sender_pending_, pending};
    TileProgramSchedule sender_trial;
    const auto encodable = encodable_at(schedules_, transfer, start, sender_trial, sender_pending_, pending, done.held);
    if (encodable) {
      // Only the trials' pending encodings are kept, for the placement to
      // adopt.
      checked_.held = true;
      checked_.placements = placements_;
      checked_.sender = sender;
      checked_.reserved_tiles.assign(reserved_tiles.begin(), reserved_tiles.end());
      checked_.receivers.assign(receivers.begin(), receivers.end());
      checked_.route = route.route();
      checked_.items = items;
      checked_.offset = start;
      // The trials move over; whatever an earlier check left comes back
      // for the trials' cleanup, with its storage.
      std::swap(checked_.sender_trial, sender_pending_);
      checked_.receiver_trials.resize(receivers.size());
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        std::swap(checked_.receiver_trials[i], pending[i]);
      }
      done.held = receivers.size();
      return start;
    }
    if (!encodable.error().is_schedule(reason::sendpicp_instruction_alignment)) {
      return std::unexpected(encodable.error());
    }
    // The placement needs a SENDPICP on an odd word; a cycle later may not.
    if (start == max_cycle) {
      return std::unexpected(ExchangeError::schedule(reason::receive_offset_overflow));
    }
    ++start;
  }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::charge_repeated_check(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const TimedRoute& route, std::uint32_t items) const {
  const Transfer transfer{sender, reserved_tiles, receivers, route, items};
  IPU_TRY_ASSIGN(const std::uint64_t work, check_work(schedules_, transfer));
  return spend_budget(validation_budget_.get(), work);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const ExchangeRoute& route, std::uint32_t items, std::uint32_t min_offset) const {
  return earliest_transfer_offset_deferred(sender, reserved_tiles, receivers, TimedRoute(route), items, min_offset);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
    const TimedRoute& route, std::uint32_t items, std::uint32_t min_offset) const {
  const Transfer transfer{sender, reserved_tiles, receivers, route, items};
  OffsetSearch search(schedules_, transfer);
  return search.fixed_point(min_offset);
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const {
  PhasePrograms result;
  result.cycles = event_cycles();
  result.tile_cycles.reserve(schedules_.size());
  result.programs.reserve(schedules_.size());
  for (const TileProgramSchedule& schedule : schedules_) {
    result.tile_cycles.push_back(schedule.horizon());
  }
  diagnostic::TileProgramChecker checker;
  for (std::size_t k = 0; k < schedules_.size(); ++k) {
    const TileProgramSchedule& schedule = schedules_[k];
    if (schedule.horizon() == 0) {
      result.programs.emplace_back();
      continue;
    }
    // Not cached: the checkpoints would outlive the phase's programs unread.
    IPU_TRY_ASSIGN(std::vector<std::uint32_t> words, schedule.program_words());
    IPU_TRY(checker.check(static_cast<std::uint16_t>(k), schedule, words));
    result.programs.emplace_back(std::move(words));
  }
  return result;
}

}  // namespace ipu_exchange
