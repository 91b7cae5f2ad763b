#pragma once
// TileProgramSchedule: one tile's exchange program under construction for one
// phase.
//
// It holds the sends placed on the tile, the receive events of every receive
// placed on it, what the tile remembers of its latest receive, and a cached
// encoding of the whole program. The phase program builder copies schedules
// to try placements and asks for encodings of the copies at every candidate
// offset, so:
//   - copies are cheap: rows and events live in shared copy-on-write blocks,
//     and a copy shares the encoding cache cell and the base;
//   - the cache cell is filled at most once per content; a change gives the
//     schedule a fresh cell (copies keep the old one) and keeps a filled
//     encoding as the base, with the number of leading rows and events it
//     still describes, so that the next encoding resumes from a checkpoint.
// Every append runs all its checks before it changes anything: a failing
// append leaves the schedule exactly as it was, cache included.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "ipu_exchange/encoding/chunks.hpp"
#include "ipu_exchange/encoding/scheduled_program.hpp"
#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/exchange_row.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/row_timing.hpp"

namespace ipu_exchange {

class TileProgramSchedule {
 public:
  TileProgramSchedule() = default;
  // A copy shares the cache cell (creating it first if the schedule has none
  // yet) and the base.
  TileProgramSchedule(const TileProgramSchedule& other);
  TileProgramSchedule& operator=(const TileProgramSchedule& other);
  TileProgramSchedule(TileProgramSchedule&&) noexcept = default;
  TileProgramSchedule& operator=(TileProgramSchedule&&) noexcept = default;
  ~TileProgramSchedule() = default;

  // Places a sender row whose Sync is at `offset`. Fails with the errors of
  // sender_row_timing, "overlapping outgoing messages" when its payload meets
  // another send's, and "unencodable initial send control" when a receive
  // event falls on the first or second cycle of its payload (the first send
  // word must be a plain initial send).
  [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(const ExchangeRow& row, std::uint32_t offset);
  // The same with the row already timed at its offset (`timing` is
  // sender_row_timing(row, offset)), for callers that time a row once.
  [[nodiscard]] std::expected<void, ExchangeError> append_timed_sender(const ExchangeRow& row,
                                                                       const SenderRowTiming& timing);

  // Places a receive of `items` items with receiver row `row` at `offset` and
  // returns its window. Fails with the errors of the receive timing, "receive
  // address overflow" when the data would run past the address range, and
  // "overlapping receive streams" when it would start before the tile's
  // previous receive has ended. A receive that takes over exactly where the
  // previous one stops removes the previous teardown (or format end) that
  // its own controls replace.
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(const ExchangeRow& row,
                                                                                         std::uint32_t offset,
                                                                                         std::uint32_t items);
  // The same with the row already timed (`timing` is receive_row_timing(row,
  // 0)).
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_timed_receiver(
      const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t items);
  // The same with the row's window shape for items (receive_window_shape).
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_timed_receiver(
      const ReceiveRowTiming& timing, const ReceiveWindowShape& shape, std::uint32_t offset);

  // An append split in two, for the phase program builder, which places
  // the parts of one transfer on several tiles all or nothing: the plan runs
  // every check of the append and changes nothing; placing the plan cannot
  // fail and has the append's effect, provided the schedule has not changed
  // since the plan (a loopback receive may be planned before the send that
  // shares its tile is placed: neither reads what the other changes).
  struct PlannedSend {
    ScheduledSenderRow row;
    std::size_t position = 0;  // index of the row among the sender rows
    std::uint32_t end = 0;     // the row's end
  };
  struct PlannedReceive {
    // Provided, so that a plan made in place (emplaced with no arguments)
    // is default-initialised: its window's unused event slots stay unwritten
    // instead of being zeroed for every receiver planned.
    PlannedReceive() {}  // NOLINT(modernize-use-equals-default)
    ScheduledReceiverWindow window;
    ReceiveState next_state;  // the tile's memory of this receive
  };
  [[nodiscard]] std::expected<PlannedSend, ExchangeError> plan_sender(const ExchangeRow& row,
                                                                      const SenderRowTiming& timing) const;
  void place_sender(const PlannedSend& send);
  [[nodiscard]] std::expected<PlannedReceive, ExchangeError> plan_receiver(const ReceiveRowTiming& timing,
                                                                           std::uint32_t offset,
                                                                           std::uint32_t items) const;
  [[nodiscard]] std::expected<PlannedReceive, ExchangeError> plan_receiver(const ReceiveRowTiming& timing,
                                                                           const ReceiveWindowShape& shape,
                                                                           std::uint32_t offset) const;
  // The same plan written into `receive` (unspecified on failure): the
  // phase program builder keeps the plans of a transfer's receives in place.
  [[nodiscard]] std::expected<void, ExchangeError> plan_receiver(const ReceiveRowTiming& timing,
                                                                 const ReceiveWindowShape& shape, std::uint32_t offset,
                                                                 PlannedReceive& receive) const;
  void place_receiver(const PlannedReceive& receive);
  // Asks the processor to start loading what placing a receive writes first
  // (the block of the last receive event). A transfer to many tiles plans
  // every receive before placing any: asked while planning, the loads of all
  // its tiles overlap instead of each placement waiting for its own.
  void prefetch_receive_tail() const;
  // The same for the schedule's own fields, which the offset search reads
  // for every receiver of a transfer.
  void prefetch() const {
    for (std::size_t line = 0; line < sizeof(TileProgramSchedule); line += 64) {
      __builtin_prefetch(reinterpret_cast<const char*>(this) + line);
    }
  }

  // The encoding of the current content, built on first request (resuming
  // from the base when there is one) and shared with every copy made since
  // the last change. An encoder error is returned and nothing is cached.
  [[nodiscard]] std::expected<std::shared_ptr<const encoding::EncodedSchedule>, ExchangeError> encoded() const;
  // The words of the current content's program: the cached encoding's when
  // there is one, else encoded (resuming from the base) without checkpoints
  // and without filling the cache, for a final program that nothing encodes
  // further. The encoder's error is returned.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> program_words() const;

  // For a trial copy that is mostly thrown away: the encoding of the current
  // content as encoded() builds it, with the same errors, left unjoined in
  // `pending` instead of filling the cache. fill_encoding fills the cache
  // with it (taking the prefix; the buffers keep their storage), for the
  // trials that are kept.
  [[nodiscard]] std::expected<void, ExchangeError> encode_pending(encoding::PendingEncoding& pending) const;
  void fill_encoding(encoding::PendingEncoding&& pending) const;

  // What append_timed_receiver(timing, shape, offset) then encode_pending
  // would give on a copy of the schedule, with the same errors, worked out
  // without the copy: the encoder reads the held events up to the first one
  // the receive changes, then the changed rest with the window merged in.
  // A check of a transfer to many tiles tries a receive on every one of
  // them, and most of those trials are thrown away.
  [[nodiscard]] std::expected<void, ExchangeError> encode_receive_trial(const ReceiveRowTiming& timing,
                                                                        const ReceiveWindowShape& shape,
                                                                        std::uint32_t offset,
                                                                        encoding::PendingEncoding& pending) const;

  // The same for append_timed_sender(row, timing): the encoder reads the
  // held rows with the new one inserted.
  [[nodiscard]] std::expected<void, ExchangeError> encode_send_trial(const ExchangeRow& row,
                                                                     const SenderRowTiming& timing,
                                                                     encoding::PendingEncoding& pending) const;

  // The preparation step that precedes every change: a filled cache becomes
  // the base (with the current row and event counts) and the schedule gets a
  // cache cell of its own. The phase program builder runs it on a copy
  // before raising that copy's reservation and horizon.
  void prepare_for_change();
  // Takes `pending`, an encoding of exactly this content (a kept trial of
  // the change just made), as the filled cache, in a cell of its own, and
  // drops the base first: when nothing else holds the encoding the trial
  // resumed, the join writes into its last blocks in place. The pending
  // encoding's buffers keep their storage.
  void adopt_encoding(encoding::PendingEncoding&& pending);
  // The earliest cycle of the tile's next send is at least `cycle`.
  void raise_reservation(std::uint32_t cycle);
  // The program lasts at least until `cycle`. Runs the preparation step when
  // the horizon grows, since the encoding depends on it.
  void raise_horizon(std::uint32_t cycle);

  // Sends, sorted by payload_start; payloads never overlap.
  [[nodiscard]] const encoding::Chunks<ScheduledSenderRow>& sender_rows() const { return sender_rows_; }
  // Receive controls at absolute cycles, sorted by cycle; equal cycles keep
  // the order in which they were added.
  [[nodiscard]] const encoding::Chunks<ReceiveEvent>& receive_events() const { return receive_events_; }
  [[nodiscard]] const std::optional<ReceiveState>& receive_state() const { return receive_state_; }
  [[nodiscard]] std::uint32_t reservation() const { return reservation_; }
  [[nodiscard]] std::uint32_t horizon() const { return horizon_; }

  // Whether every receive event lies before `cycle`, every send starts
  // before `cycle`, and every send's payload ends by `cycle`. New receives
  // and sends mostly land after everything placed so far, so the searches
  // ask these (kept with the schedule) before searching the chunked lists.
  [[nodiscard]] bool events_before(std::uint32_t cycle) const {
    return receive_events_.empty() || last_event_cycle_ < cycle;
  }
  [[nodiscard]] bool sends_start_before(std::uint32_t cycle) const {
    return sender_rows_.empty() || last_send_start_ < cycle;
  }
  [[nodiscard]] bool sends_end_by(std::uint32_t cycle) const { return sender_rows_.empty() || last_send_end_ <= cycle; }
  // Index of the first receive event at or after `cycle` (size() when none
  // is), searched from the end, where new receives and sends land.
  [[nodiscard]] std::size_t first_event_at(std::uint32_t cycle) const;

  // A memo for the phase program builder's offset search, which walks a
  // busy sender from send to send: a range of payload starts [from, to) at
  // which no send of `length` cycles or more fits (it would overlap a placed
  // send, or a receive control on its first two cycles). Rows and events
  // only ever add conflicts, so the range stays true until a receive
  // removes a superseded event. blocked_send_end answers the range's end
  // when it holds `start` for such a send; note_blocked_sends records a
  // range, joining it to the one held when they meet.
  [[nodiscard]] std::optional<std::uint32_t> blocked_send_end(std::uint32_t start, std::uint32_t length) const;
  void note_blocked_sends(std::uint32_t from, std::uint32_t to, std::uint32_t length) const;

  // The cached encoding of the current content, if encoded() has filled it.
  [[nodiscard]] std::shared_ptr<const encoding::EncodedSchedule> cached_encoding() const;
  // The encoding of an earlier content and the counts of leading rows and
  // events unchanged since.
  [[nodiscard]] std::shared_ptr<const encoding::EncodedSchedule> base() const;
  [[nodiscard]] std::size_t base_sender_rows() const { return base_sender_rows_; }
  [[nodiscard]] std::size_t base_receive_events() const { return base_receive_events_; }

 private:
  struct EncodingCell;

  // What an encoding of the current content resumes from: the base and the
  // counts unchanged since, or nothing without a base.
  [[nodiscard]] std::optional<encoding::EncodingBase> encoding_base() const;
  // The base of a trial that changes a copy of this schedule from row
  // `rows_kept` and event `events_kept` on: the filled cache (the current
  // content) or the shared base, cut to what the trial leaves as it is.
  [[nodiscard]] std::optional<encoding::EncodingBase> trial_base(std::size_t rows_kept, std::size_t events_kept) const;

  // The cache cell, created on first use: a phase holds a schedule for every
  // tile, and most are never encoded or copied.
  [[nodiscard]] const std::shared_ptr<EncodingCell>& cell() const;
  // The cached encoding of the current content, if filled, held by the cell.
  [[nodiscard]] const encoding::EncodedSchedule* filled_encoding() const;
  void remove_superseded(const ScheduledReceiverWindow& window, bool paired);
  // Inserts a window's events (sorted by cycle), each after every held
  // event of its cycle or earlier.
  void insert_receive_events(const RowReceiveEvents& window);

  encoding::Chunks<ScheduledSenderRow> sender_rows_;
  encoding::Chunks<ReceiveEvent> receive_events_;
  // Absent until first needed; created by const operations too, which is
  // safe because a schedule is used by one thread at a time (only the cells
  // are shared across copies, and filling them is atomic).
  mutable std::shared_ptr<EncodingCell> encoding_;
  // The filled cell of the earlier content: adopting an encoding refills it
  // in place when nothing else holds it.
  std::shared_ptr<EncodingCell> base_;
  std::size_t base_sender_rows_ = 0;
  std::size_t base_receive_events_ = 0;
  std::optional<ReceiveState> receive_state_;
  std::uint32_t reservation_ = 0;
  std::uint32_t horizon_ = 0;
  // The last receive event's cycle and the last send's payload, valid while
  // the lists are not empty.
  std::uint32_t last_event_cycle_ = 0;
  std::uint32_t last_send_start_ = 0;
  std::uint32_t last_send_end_ = 0;
  // Receive events removed so far: a blocked range noted before a removal
  // may no longer hold.
  std::uint64_t removed_events_ = 0;
  struct BlockedSends {
    std::uint32_t from = 0;
    std::uint32_t to = 0;  // empty while to <= from
    std::uint32_t length = 0;
    std::uint64_t removed_events = 0;
  };
  mutable BlockedSends blocked_sends_;
};

}  // namespace ipu_exchange
