#include "ipu_exchange/tile_program_schedule.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "ipu_exchange/saturating.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange {

// A fill-once cell: the first successful encoding of one content is stored
// and every schedule sharing the cell sees it. The encoding lives in the
// cell itself, so that a trial encoding costs one allocation rather than
// two. Filling claims the cell with a compare-and-swap first, so a cell is
// never filled twice even if two holders encode at once; a holder that loses
// the race keeps its own equal encoding.
struct TileProgramSchedule::EncodingCell {
  enum State : std::uint8_t { Empty, Filling, Filled };
  std::atomic<State> state{Empty};
  std::optional<encoding::EncodedSchedule> value;

  EncodingCell() = default;
  EncodingCell(const EncodingCell&) = delete;
  EncodingCell& operator=(const EncodingCell&) = delete;
  ~EncodingCell() = default;

  [[nodiscard]] const encoding::EncodedSchedule* filled() const {
    return state.load(std::memory_order_acquire) == Filled ? &*value : nullptr;
  }
  // Moves `encoding` in unless the cell is taken (it is left alone then);
  // the stored encoding, or nullptr while another holder is filling it.
  const encoding::EncodedSchedule* fill(encoding::EncodedSchedule& encoding) {
    State expected = Empty;
    if (!state.compare_exchange_strong(expected, Filling, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return filled();
    }
    value.emplace(std::move(encoding));
    state.store(Filled, std::memory_order_release);
    return &*value;
  }
};

namespace {

// Index of the first event for which `before(event)` is false, for a
// predicate that holds for a leading run of the events. The search goes a
// block at a time: it first finds the last block whose first event holds
// (new receives and sends land near the end, so it starts there and doubles
// its steps back), then searches inside that block's contiguous storage.
// Each step of an element-wise search over the list would go through the
// block references, each likely out of the cache.
template <class Before>
std::size_t first_event_not(const encoding::Chunks<ReceiveEvent>& events, Before before) {
  constexpr std::size_t block_size = encoding::Chunks<ReceiveEvent>::block_size;
  const auto opens_before = [&](std::size_t b) { return before(*events.block_data(b)); };
  // Blocks from `high` on open with an event that fails `before`; `low` is
  // the first block not known to open with one that holds it.
  std::size_t low = 0;
  std::size_t high = events.block_count();
  for (std::size_t step = 1; high > step; step *= 2) {
    if (opens_before(high - step)) {
      low = high - step + 1;
      break;
    }
    high -= step;
  }
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (opens_before(middle)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0) {
    return 0;  // no event holds (or there are none)
  }
  // The boundary lies in block low - 1, after its first event. It too is
  // searched from its end back, doubling the steps: the boundary mostly lies
  // among the last few events, and a bisection of the whole block would
  // touch a cache line at every step.
  const std::size_t block = low - 1;
  const ReceiveEvent* first = events.block_data(block);
  std::size_t end = std::min(block_size, events.size() - block * block_size);  // events from `end` on fail
  for (std::size_t step = 1;; step *= 2) {
    const std::size_t probe = end > step ? end - step : 0;
    if (before(first[probe])) {
      return block * block_size +
             static_cast<std::size_t>(std::partition_point(first + probe + 1, first + end, before) - first);
    }
    end = probe;
  }
}

// Index of the first event whose cycle is at or after `cycle`.
std::size_t first_index_at(const encoding::Chunks<ReceiveEvent>& events, std::uint32_t cycle) {
  return first_event_not(events, [cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
}

// Index of the first event whose cycle is after `cycle`.
std::size_t first_index_after(const encoding::Chunks<ReceiveEvent>& events, std::uint32_t cycle) {
  return first_event_not(events, [cycle](const ReceiveEvent& e) { return e.cycle <= cycle; });
}

std::expected<std::optional<std::uint32_t>, ExchangeError> receive_end_address(const ScheduledReceiverWindow& window,
                                                                               const ReceiveRowTiming& timing,
                                                                               std::uint32_t items) {
  if (!window.address) {
    return std::nullopt;
  }
  const std::uint64_t end = std::uint64_t{*window.address} + (timing.paired ? 8u : 4u) * std::uint64_t{items};
  if (end > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule(reason::receive_address_overflow));
  }
  return static_cast<std::uint32_t>(end);
}

// Low 18 bits of the row's format start event: the format the tile is left in.
std::optional<std::uint32_t> started_format(const ReceiveRowTiming& timing) {
  if (!timing.format_start) {
    return std::nullopt;
  }
  for (const ReceiveEvent& event : timing.events) {
    const std::uint32_t value = event.word & 0x3FFFF;
    if (event.kind == ReceiveKind::Format && event.cycle == *timing.format_start && value != 0) {
      return value;
    }
  }
  return std::nullopt;
}

// The previous receive's controls that a new receive replaces: the format
// end when the new receive continues the paired format, and the teardown
// when the new stream starts exactly where the old one ends. They lie at
// one or two cycles, held in `cycles` later first.
class SupersededEvents {
 public:
  SupersededEvents(const ReceiveState& state, const ScheduledReceiverWindow& window, bool paired)
      : state_(state),
        paired_(paired),
        continues_format_(window.continues_format),
        // Plain values rather than an optional: g++ 12 misreads the
        // optional's engaged flag at -O3 and warns that it may be
        // uninitialised.
        drops_format_end_(window.continues_format && state.pending_format_end.has_value()),
        format_end_(state.pending_format_end.value_or(0)),
        back_to_back_(window.stream_start == state.stream_end) {
    if (drops_format_end_) {
      cycles_[count_++] = format_end_;
    }
    if (back_to_back_ && (count_ == 0 || cycles_[0] != state.stream_end)) {
      cycles_[count_++] = state.stream_end;
    }
    if (count_ == 2 && cycles_[0] < cycles_[1]) {
      std::swap(cycles_[0], cycles_[1]);
    }
  }

  [[nodiscard]] std::span<const std::uint32_t> cycles() const { return std::span(cycles_).first(count_); }

  [[nodiscard]] bool operator()(const ReceiveEvent& e) const {
    if (drops_format_end_ && e.kind == ReceiveKind::Format && e.cycle == format_end_) {
      return true;
    }
    if (!back_to_back_ || e.cycle != state_.stream_end) {
      return false;
    }
    return (!state_.paired && !paired_ && e.kind == ReceiveKind::Teardown) ||
           (state_.paired && paired_ && continues_format_ && e.kind == ReceiveKind::PairedTeardown);
  }

 private:
  const ReceiveState& state_;
  bool paired_;
  bool continues_format_;
  bool drops_format_end_;
  std::uint32_t format_end_;
  bool back_to_back_;
  std::array<std::uint32_t, 2> cycles_{};
  std::size_t count_ = 0;
};

}  // namespace

TileProgramSchedule::TileProgramSchedule(const TileProgramSchedule& other)
    : sender_rows_(other.sender_rows_),
      receive_events_(other.receive_events_),
      encoding_(other.cell()),
      base_(other.base_),
      base_sender_rows_(other.base_sender_rows_),
      base_receive_events_(other.base_receive_events_),
      receive_state_(other.receive_state_),
      reservation_(other.reservation_),
      horizon_(other.horizon_),
      last_event_cycle_(other.last_event_cycle_),
      last_send_start_(other.last_send_start_),
      last_send_end_(other.last_send_end_),
      removed_events_(other.removed_events_),
      blocked_sends_(other.blocked_sends_) {}

TileProgramSchedule& TileProgramSchedule::operator=(const TileProgramSchedule& other) {
  TileProgramSchedule copy(other);
  *this = std::move(copy);
  return *this;
}

const std::shared_ptr<TileProgramSchedule::EncodingCell>& TileProgramSchedule::cell() const {
  if (!encoding_) {
    encoding_ = std::make_shared<EncodingCell>();
  }
  return encoding_;
}

const encoding::EncodedSchedule* TileProgramSchedule::filled_encoding() const {
  return encoding_ ? encoding_->filled() : nullptr;
}

std::shared_ptr<const encoding::EncodedSchedule> TileProgramSchedule::cached_encoding() const {
  const encoding::EncodedSchedule* value = filled_encoding();
  if (value == nullptr) {
    return nullptr;
  }
  return {encoding_, value};  // keeps the cell, and so the encoding, alive
}

std::shared_ptr<const encoding::EncodedSchedule> TileProgramSchedule::base() const {
  if (!base_) {
    return nullptr;
  }
  return {base_, &*base_->value};
}

void TileProgramSchedule::prepare_for_change() {
  if (filled_encoding() != nullptr) {
    base_ = std::move(encoding_);
    base_sender_rows_ = sender_rows_.size();
    base_receive_events_ = receive_events_.size();
    return;
  }
  if (encoding_.use_count() <= 1) {
    return;  // no cell, or an empty one of our own: still right for the changed content
  }
  // Copies keep the old cell; this schedule gets its own when next needed.
  encoding_.reset();
}

void TileProgramSchedule::adopt_encoding(encoding::PendingEncoding&& pending) {
  // The old encoding goes before the join, which then writes into the
  // blocks it shared with the trial in place.
  encoding_.reset();
  if (base_.use_count() == 1) {
    base_->value.reset();
    base_->state.store(EncodingCell::Empty, std::memory_order_relaxed);
    encoding_ = std::move(base_);
  }
  base_.reset();
  base_sender_rows_ = 0;
  base_receive_events_ = 0;
  encoding::EncodedSchedule built = std::move(pending).joined();
  (void)cell()->fill(built);
}

std::optional<std::uint32_t> TileProgramSchedule::blocked_send_end(std::uint32_t start, std::uint32_t length) const {
  const BlockedSends& b = blocked_sends_;
  if (b.removed_events == removed_events_ && length >= b.length && b.from <= start && start < b.to) {
    return b.to;
  }
  return std::nullopt;
}

void TileProgramSchedule::note_blocked_sends(std::uint32_t from, std::uint32_t to, std::uint32_t length) const {
  if (to <= from) {
    return;
  }
  BlockedSends& b = blocked_sends_;
  if (b.removed_events == removed_events_ && b.length <= length && b.from <= from && from <= b.to) {
    b.to = std::max(b.to, to);
    b.length = length;
    return;
  }
  b = {from, to, length, removed_events_};
}

void TileProgramSchedule::raise_reservation(std::uint32_t cycle) { reservation_ = std::max(reservation_, cycle); }

void TileProgramSchedule::raise_horizon(std::uint32_t cycle) {
  if (cycle > horizon_) {
    prepare_for_change();
    horizon_ = cycle;
  }
}

std::expected<void, ExchangeError> TileProgramSchedule::append_sender_at(const ExchangeRow& row, std::uint32_t offset) {
  IPU_TRY_ASSIGN(const SenderRowTiming timing, sender_row_timing(row, offset));
  return append_timed_sender(row, timing);
}

std::expected<void, ExchangeError> TileProgramSchedule::append_timed_sender(const ExchangeRow& row,
                                                                            const SenderRowTiming& timing) {
  IPU_TRY_ASSIGN(const PlannedSend send, plan_sender(row, timing));
  place_sender(send);
  return {};
}

std::expected<TileProgramSchedule::PlannedSend, ExchangeError> TileProgramSchedule::plan_sender(
    const ExchangeRow& row, const SenderRowTiming& timing) const {
  // A send mostly starts after every placed one: it goes last, after the
  // send whose end the schedule keeps, without a search of the list.
  const bool last = sends_start_before(timing.payload_start);
  const std::size_t position =
      last ? sender_rows_.size()
           : std::partition_point(sender_rows_.begin(), sender_rows_.end(), [&](const ScheduledSenderRow& r) {
               return r.payload_start < timing.payload_start;
             }).index();
  const bool meets_previous =
      position > 0 && (last ? last_send_end_ : sender_rows_[position - 1].payload_end) > timing.payload_start;
  const bool meets_next = position < sender_rows_.size() && sender_rows_[position].payload_start < timing.payload_end;
  if (meets_previous || meets_next) {
    return std::unexpected(ExchangeError::schedule(reason::overlapping_outgoing_messages));
  }
  if (!events_before(timing.payload_start) &&
      receive_events_[first_index_at(receive_events_, timing.payload_start)].cycle <=
          saturating_add(timing.payload_start, 1)) {
    return std::unexpected(ExchangeError::schedule(reason::unencodable_initial_send_control));
  }
  return PlannedSend{{row, timing.payload_start, timing.payload_end}, position, timing.end};
}

void TileProgramSchedule::place_sender(const PlannedSend& send) {
  prepare_for_change();
  base_sender_rows_ = std::min(base_sender_rows_, send.position);
  horizon_ = std::max(horizon_, send.end);
  sender_rows_.insert(send.position, send.row);
  last_send_start_ = sender_rows_.back().payload_start;
  last_send_end_ = sender_rows_.back().payload_end;
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_receiver_at(const ExchangeRow& row,
                                                                                              std::uint32_t offset,
                                                                                              std::uint32_t items) {
  IPU_TRY_ASSIGN(const ReceiveRowTiming timing, receive_row_timing(row, 0));
  return append_timed_receiver(timing, offset, items);
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_timed_receiver(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t items) {
  return append_timed_receiver(timing, receive_window_shape(timing, items), offset);
}

std::expected<ScheduledReceiverWindow, ExchangeError> TileProgramSchedule::append_timed_receiver(
    const ReceiveRowTiming& timing, const ReceiveWindowShape& shape, std::uint32_t offset) {
  IPU_TRY_ASSIGN(const PlannedReceive receive, plan_receiver(timing, shape, offset));
  place_receiver(receive);
  return receive.window;
}

std::expected<TileProgramSchedule::PlannedReceive, ExchangeError> TileProgramSchedule::plan_receiver(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t items) const {
  return plan_receiver(timing, receive_window_shape(timing, items), offset);
}

std::expected<TileProgramSchedule::PlannedReceive, ExchangeError> TileProgramSchedule::plan_receiver(
    const ReceiveRowTiming& timing, const ReceiveWindowShape& shape, std::uint32_t offset) const {
  PlannedReceive receive;
  IPU_TRY(plan_receiver(timing, shape, offset, receive));
  return receive;
}

std::expected<void, ExchangeError> TileProgramSchedule::plan_receiver(const ReceiveRowTiming& timing,
                                                                      const ReceiveWindowShape& shape,
                                                                      std::uint32_t offset,
                                                                      PlannedReceive& receive) const {
  const std::uint32_t items = shape.items;
  ScheduledReceiverWindow& window = receive.window;
  IPU_TRY(fill_receive_window(shape, offset, receive_state_, window));
  IPU_TRY_ASSIGN(const std::optional<std::uint32_t> end_address, receive_end_address(window, timing, items));
  if (receive_state_ &&
      (window.stream_start < receive_state_->stream_end || window.payload_start < receive_state_->payload_end)) {
    return std::unexpected(ExchangeError::schedule(reason::overlapping_receive_streams));
  }
  ReceiveState& next_state = receive.next_state;
  next_state.format = started_format(timing);
  // Cannot wrap: the window moved every landmark by the offset already.
  next_state.pending_format_end =
      timing.format_end ? std::optional<std::uint32_t>(offset + *timing.format_end) : std::nullopt;
  next_state.end_address = end_address;
  next_state.stream_end = window.stream_end;
  next_state.payload_end = window.payload_end;
  next_state.paired = timing.paired;
  return {};
}

std::size_t TileProgramSchedule::first_event_at(std::uint32_t cycle) const {
  return ipu_exchange::first_index_at(receive_events_, cycle);
}

void TileProgramSchedule::prefetch_receive_tail() const {
  if (receive_events_.empty()) {
    return;
  }
  // The block's header sits just before its first element.
  __builtin_prefetch(receive_events_.block_data(receive_events_.block_count() - 1), 1);
  __builtin_prefetch(&receive_events_.back(), 1);
}

void TileProgramSchedule::place_receiver(const PlannedReceive& receive) {
  prepare_for_change();
  remove_superseded(receive.window, receive.next_state.paired);
  insert_receive_events(receive.window.events);
  horizon_ = std::max(horizon_, receive.window.end);
  receive_state_ = receive.next_state;
  // Inserting events sets the last cycle; without them, a removal may have
  // taken the last event.
  if (receive.window.events.empty() && !receive_events_.empty()) {
    last_event_cycle_ = receive_events_.back().cycle;
  }
}

// Removes the previous receive's controls that the new receive replaces.
// Later positions go first so that every removed position is its index in
// the list as it was.
void TileProgramSchedule::remove_superseded(const ScheduledReceiverWindow& window, bool paired) {
  if (!receive_state_) {
    return;
  }
  const SupersededEvents superseded(*receive_state_, window, paired);
  for (const std::uint32_t cycle : superseded.cycles()) {
    if (events_before(cycle)) {
      continue;
    }
    // The events of the cycle follow the first one: one search, then a few
    // steps over them, rather than a second search for their end.
    const std::size_t first = first_index_at(receive_events_, cycle);
    std::size_t after = first;
    while (after < receive_events_.size() && receive_events_[after].cycle == cycle) {
      ++after;
    }
    for (std::size_t i = after; i-- > first;) {
      if (superseded(receive_events_[i])) {
        receive_events_.erase(i);
        ++removed_events_;
        base_receive_events_ = std::min(base_receive_events_, i);
      }
    }
  }
}

void TileProgramSchedule::insert_receive_events(const RowReceiveEvents& window) {
  if (window.empty()) {
    return;
  }
  // Each event goes after every held event of its cycle or earlier. A
  // window mostly lands after every held event, or before just the previous
  // receive's last few: one search for the first event's place, then the
  // held events from there on and the window's are merged (held ones first
  // among equal cycles) and written back in one append. Inserting the events
  // one by one would move every later event, through every later block,
  // once per event.
  const std::size_t position = receive_events_.empty() || last_event_cycle_ <= window[0].cycle
                                   ? receive_events_.size()
                                   : first_index_after(receive_events_, window[0].cycle);
  base_receive_events_ = std::min(base_receive_events_, position);
  // The last event is the window's or the merge's: read from there rather
  // than from the list's last block, which was just written.
  if (position == receive_events_.size()) {
    receive_events_.append(window.span());
    last_event_cycle_ = window[window.size() - 1].cycle;
  } else {
    // Reused across calls (and per thread: schedules of one phase may be
    // built on several) so that merging allocates nothing once warm. The
    // held events are read as one span (they mostly lie in the last block):
    // stepping through the chunked list costs a block lookup per element.
    thread_local std::vector<ReceiveEvent> held_scratch;
    thread_local std::vector<ReceiveEvent> merged;
    const std::span<const ReceiveEvent> held = receive_events_.view(position, receive_events_.size(), held_scratch);
    const std::span<const ReceiveEvent> added = window.span();
    merged.resize(held.size() + added.size());
    std::ranges::merge(held, added, merged.begin(), {}, &ReceiveEvent::cycle, &ReceiveEvent::cycle);
    receive_events_.truncate(position);
    receive_events_.append(merged);
    last_event_cycle_ = merged.back().cycle;
  }
}

std::optional<encoding::EncodingBase> TileProgramSchedule::encoding_base() const {
  if (!base_) {
    return std::nullopt;
  }
  return encoding::EncodingBase{*base_->value, base_sender_rows_, base_receive_events_};
}

std::optional<encoding::EncodingBase> TileProgramSchedule::trial_base(std::size_t rows_kept,
                                                                      std::size_t events_kept) const {
  if (const encoding::EncodedSchedule* filled = filled_encoding()) {
    return encoding::EncodingBase{*filled, rows_kept, events_kept};
  }
  if (!base_) {
    return std::nullopt;
  }
  return encoding::EncodingBase{*base_->value, std::min<std::size_t>(base_sender_rows_, rows_kept),
                                std::min<std::size_t>(base_receive_events_, events_kept)};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> TileProgramSchedule::program_words() const {
  if (const encoding::EncodedSchedule* filled = filled_encoding()) {
    return filled->program();
  }
  const std::optional<encoding::EncodingBase> base = encoding_base();
  IPU_TRY_ASSIGN(
      const encoding::EncodedSchedule built,
      encoding::build_scheduled_program(sender_rows_, receive_events_, horizon_, base, encoding::Checkpoints::Skip));
  return built.program();
}

std::expected<void, ExchangeError> TileProgramSchedule::encode_pending(encoding::PendingEncoding& pending) const {
  if (const encoding::EncodedSchedule* filled = filled_encoding()) {
    pending.prefix = *filled;
    pending.words.clear();
    pending.checkpoints.clear();
    return {};
  }
  const std::optional<encoding::EncodingBase> base = encoding_base();
  return encoding::build_pending_program(sender_rows_, receive_events_, horizon_, base, pending);
}

void TileProgramSchedule::fill_encoding(encoding::PendingEncoding&& pending) const {
  if (filled_encoding() != nullptr) {
    return;
  }
  encoding::EncodedSchedule built = std::move(pending).joined();
  (void)cell()->fill(built);
}

std::expected<void, ExchangeError> TileProgramSchedule::encode_receive_trial(const ReceiveRowTiming& timing,
                                                                             const ReceiveWindowShape& shape,
                                                                             std::uint32_t offset,
                                                                             encoding::PendingEncoding& pending) const {
  PlannedReceive receive;
  IPU_TRY(plan_receiver(timing, shape, offset, receive));
  const ScheduledReceiverWindow& window = receive.window;
  const std::span<const ReceiveEvent> added = window.events.span();
  // The copy's events from `kept` on would change: the first event its
  // placement removes, or where the window's events go in.
  std::size_t kept = receive_events_.size();
  std::optional<SupersededEvents> superseded;
  if (receive_state_) {
    superseded.emplace(*receive_state_, window, receive.next_state.paired);
    for (const std::uint32_t cycle : superseded->cycles()) {
      if (events_before(cycle)) {
        continue;
      }
      for (std::size_t i = first_index_at(receive_events_, cycle);
           i < receive_events_.size() && receive_events_[i].cycle == cycle; ++i) {
        if ((*superseded)(receive_events_[i])) {
          kept = std::min(kept, i);
          break;
        }
      }
    }
  }
  if (!added.empty() && !receive_events_.empty() && last_event_cycle_ > added[0].cycle) {
    kept = std::min(kept, first_index_after(receive_events_, added[0].cycle));
  }
  // Reused across calls, per thread, like the merge of a placement.
  thread_local std::vector<ReceiveEvent> held_scratch;
  thread_local std::vector<ReceiveEvent> filtered;
  thread_local std::vector<ReceiveEvent> tail;
  std::span<const ReceiveEvent> held = receive_events_.view(kept, receive_events_.size(), held_scratch);
  if (superseded && std::ranges::any_of(held, std::cref(*superseded))) {
    filtered.clear();
    std::ranges::remove_copy_if(held, std::back_inserter(filtered), std::cref(*superseded));
    held = filtered;
  }
  tail.resize(held.size() + added.size());
  std::ranges::merge(held, added, tail.begin(), {}, &ReceiveEvent::cycle, &ReceiveEvent::cycle);
  return encoding::build_pending_program(sender_rows_, encoding::SplicedEvents{receive_events_, kept, tail},
                                         std::max(horizon_, window.end), trial_base(sender_rows_.size(), kept),
                                         pending);
}

std::expected<void, ExchangeError> TileProgramSchedule::encode_send_trial(const ExchangeRow& row,
                                                                          const SenderRowTiming& timing,
                                                                          encoding::PendingEncoding& pending) const {
  IPU_TRY_ASSIGN(const PlannedSend send, plan_sender(row, timing));
  return encoding::build_pending_program(encoding::SplicedRows{sender_rows_, send.position, send.row}, receive_events_,
                                         std::max(horizon_, send.end),
                                         trial_base(send.position, receive_events_.size()), pending);
}

std::expected<std::shared_ptr<const encoding::EncodedSchedule>, ExchangeError> TileProgramSchedule::encoded() const {
  if (auto filled = cached_encoding()) {
    return filled;
  }
  const std::optional<encoding::EncodingBase> base = encoding_base();
  IPU_TRY_ASSIGN(encoding::EncodedSchedule built,
                 encoding::build_scheduled_program(sender_rows_, receive_events_, horizon_, base));
  const std::shared_ptr<EncodingCell>& target = cell();
  if (const encoding::EncodedSchedule* stored = target->fill(built)) {
    return std::shared_ptr<const encoding::EncodedSchedule>(target, stored);
  }
  // Another holder is storing the same content's encoding right now.
  return std::make_shared<const encoding::EncodedSchedule>(std::move(built));
}

}  // namespace ipu_exchange
