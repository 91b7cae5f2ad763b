#include "ipu_exchange/encoding/scheduled_program.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "ipu_exchange/encoding/sender_message.hpp"
#include "ipu_exchange/encoding/word_buffer.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_exchange::encoding {
namespace {

using Rows = Chunks<ScheduledSenderRow>;
using Events = Chunks<ReceiveEvent>;

// The encoder reads a tile's receive events through one of two lists with
// the same operations: the tile's chunked list, or that list spliced with a
// trial placement's new events.
class ChunkedEvents {
 public:
  explicit ChunkedEvents(const Events& list) : list_(&list) {}

  [[nodiscard]] std::size_t size() const { return list_->size(); }
  [[nodiscard]] const ReceiveEvent& operator[](std::size_t i) const { return (*list_)[i]; }
  // Events [first, last) as one span (copied into scratch when they span
  // blocks).
  [[nodiscard]] std::span<const ReceiveEvent> view(std::size_t first, std::size_t last,
                                                   std::vector<ReceiveEvent>& scratch) const {
    return list_->view(first, last, scratch);
  }
  // First event, at or after `from`, whose cycle is above `cycle`.
  [[nodiscard]] std::size_t first_after(std::size_t from, std::uint32_t cycle) const {
    return std::upper_bound(list_->begin() + static_cast<std::ptrdiff_t>(from), list_->end(), cycle,
                            [](std::uint32_t c, const ReceiveEvent& e) { return c < e.cycle; })
        .index();
  }

 private:
  const Events* list_;
};

class SplicedEventList {
 public:
  explicit SplicedEventList(const SplicedEvents& events) : events_(events) {}

  [[nodiscard]] std::size_t size() const { return events_.kept + events_.tail.size(); }
  [[nodiscard]] const ReceiveEvent& operator[](std::size_t i) const {
    return i < events_.kept ? events_.held[i] : events_.tail[i - events_.kept];
  }
  [[nodiscard]] std::span<const ReceiveEvent> view(std::size_t first, std::size_t last,
                                                   std::vector<ReceiveEvent>& scratch) const {
    const std::size_t kept = events_.kept;
    if (first >= last) {
      return {};
    }
    if (last <= kept) {
      return events_.held.view(first, last, scratch);
    }
    if (first >= kept) {
      return events_.tail.subspan(first - kept, last - first);
    }
    scratch.assign(events_.held.begin() + static_cast<std::ptrdiff_t>(first),
                   events_.held.begin() + static_cast<std::ptrdiff_t>(kept));
    scratch.insert(scratch.end(), events_.tail.begin(),
                   events_.tail.begin() + static_cast<std::ptrdiff_t>(last - kept));
    return scratch;
  }
  [[nodiscard]] std::size_t first_after(std::size_t from, std::uint32_t cycle) const {
    const auto later = [](std::uint32_t c, const ReceiveEvent& e) { return c < e.cycle; };
    const std::size_t kept = events_.kept;
    if (from < kept && events_.held[kept - 1].cycle > cycle) {
      return std::upper_bound(events_.held.begin() + static_cast<std::ptrdiff_t>(from),
                              events_.held.begin() + static_cast<std::ptrdiff_t>(kept), cycle, later)
          .index();
    }
    const std::size_t start = std::max(from, kept) - kept;
    return kept + static_cast<std::size_t>(std::upper_bound(events_.tail.begin() + static_cast<std::ptrdiff_t>(start),
                                                            events_.tail.end(), cycle, later) -
                                           events_.tail.begin());
  }

 private:
  const SplicedEvents& events_;
};

// The sender rows of a SplicedRows, read as the encoder reads a chunked
// list of them.
class SplicedRowList {
 public:
  explicit SplicedRowList(const SplicedRows& rows) : rows_(rows) {}

  [[nodiscard]] std::size_t size() const { return rows_.held.size() + 1; }
  [[nodiscard]] const ScheduledSenderRow& operator[](std::size_t i) const {
    if (i < rows_.position) {
      return rows_.held[i];
    }
    return i == rows_.position ? rows_.added : rows_.held[i - 1];
  }

 private:
  const SplicedRows& rows_;
};

// The first event of the base that may have changed, moved back to the start
// of its run of equal cycles: a run is encoded as one group.
template <class EventList>
std::size_t resume_bound(const EventList& events, const std::optional<EncodingBase>& base) {
  if (!base) {
    return 0;
  }
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(base->receive_events, events.size()));
  if (k < events.size()) {
    const std::uint32_t cycle = events[k].cycle;
    while (k > 0 && events[k - 1].cycle == cycle) {
      --k;
    }
  }
  return k;
}

// What an encoding writes before it succeeds: the words and checkpoints past
// the resumed prefix, and the events copied out of the chunked list when
// they span blocks. One set per thread serves every encoding, so that a
// trial encoding allocates only when a buffer first grows.
struct EncoderScratch {
  WordBuffer words;
  std::vector<Checkpoint> checkpoints;
  std::vector<ReceiveEvent> events;
};

EncoderScratch& thread_scratch() {
  thread_local EncoderScratch scratch;
  return scratch;
}

// check_simultaneous_controls over the events from the resume bound on,
// read as one span: they mostly lie in the list's last block, and each step
// of the check through the chunked list would look its block up again.
template <class EventList>
std::expected<void, ExchangeError> check_new_controls(const EventList& events,
                                                      const std::optional<EncodingBase>& base) {
  return check_simultaneous_controls(events.view(resume_bound(events, base), events.size(), thread_scratch().events));
}

// The number of leading checkpoints within the unchanged prefix (`within`
// holds for those, and both counts grow along the checkpoints, so they come
// first). A change nearly always lies near the end, so the search gallops
// back from there and then bisects the last step: it reads a few blocks at
// the end of a long list instead of one block per step of a bisection of
// the whole list, each likely a cache miss.
template <class List, class Within>
std::size_t count_within(const List& checkpoints, Within within) {
  std::size_t end = checkpoints.size();  // every checkpoint from `end` on is past the prefix
  for (std::size_t step = 1; end > 0; step *= 2) {
    const std::size_t probe = end > step ? end - step : 0;
    if (within(checkpoints[probe])) {
      const auto first = checkpoints.begin() + static_cast<std::ptrdiff_t>(probe + 1);
      return std::partition_point(first, checkpoints.begin() + static_cast<std::ptrdiff_t>(end), within).index();
    }
    end = probe;
  }
  return 0;
}

template <class RowList, class EventList>
class ProgramEncoder {
 public:
  ProgramEncoder(const RowList& rows, const EventList& events, std::uint32_t horizon, Checkpoints checkpoints,
                 EncoderScratch& scratch)
      : rows_(rows),
        events_(events),
        horizon_(horizon),
        record_(checkpoints == Checkpoints::Record),
        words_(scratch.words),
        checkpoints_(scratch.checkpoints),
        scratch_(scratch.events) {}

  // Continues from the last checkpoint of the base that the current content
  // would reproduce exactly; without one the program starts empty.
  void resume(const EncodingBase& base) {
    const auto& checkpoints = base.schedule.checkpoints;
    const std::size_t within = count_within(checkpoints, [&](const Checkpoint& q) {
      return q.sender_rows <= base.sender_rows && q.receive_events <= base.receive_events;
    });
    for (std::size_t i = within; i-- > 0;) {
      const Checkpoint& q = checkpoints[i];
      if (still_valid(q, base.schedule)) {
        out_.words = base.schedule.words.prefix(static_cast<std::size_t>(q.words));
        out_.checkpoints = checkpoints.prefix(i + 1);
        cursor_ = q.cursor;
        next_event_ = static_cast<std::size_t>(q.receive_events);
        next_row_ = static_cast<std::size_t>(q.sender_rows);
        return;
      }
    }
  }

  std::expected<EncodedSchedule, ExchangeError> encode() {
    IPU_TRY(encode_tail());
    out_.words.append(words_.appended());
    out_.checkpoints.append(checkpoints_);
    return std::move(out_);
  }

  // The encoding with its new words and checkpoints in `pending`, whose
  // buffers the scratch takes in exchange.
  std::expected<void, ExchangeError> encode_pending(PendingEncoding& pending) {
    IPU_TRY(encode_tail());
    pending.prefix = std::move(out_);
    words_.swap_appended(pending.words);
    checkpoints_.swap(pending.checkpoints);
    return {};
  }

 private:
  // Encodes everything after the resumed prefix into the scratch buffers.
  std::expected<void, ExchangeError> encode_tail() {
    words_.reset(out_.words.size());
    checkpoints_.clear();
    for (; next_row_ < rows_.size(); ++next_row_) {
      const ScheduledSenderRow& row = rows_[next_row_];
      IPU_TRY(encode_events(events_.first_after(next_event_, row.payload_start), row.payload_start, next_row_));
      const std::size_t inside = events_.first_after(next_event_, row.payload_end);
      IPU_TRY(append_sender_message(words_, cursor_, row, events_.view(next_event_, inside, scratch_)));
      next_event_ = inside;
      if (record_) {
        checkpoints_.push_back({0, 0, next_row_ + 1, next_event_, words_.size(), cursor_});
      }
    }
    // The closing Return is implied (EncodedSchedule::words).
    return encode_events(events_.size(), horizon_, rows_.size());
  }

  // The payload start of the next sender row, or the horizon after the last.
  [[nodiscard]] std::uint32_t next_deadline(std::uint64_t sender_rows) const {
    return sender_rows < rows_.size() ? rows_[static_cast<std::size_t>(sender_rows)].payload_start : horizon_;
  }

  // The limit the encoder would now give the group that ended at q: the
  // cycle before the next event encoded with it, else the deadline that ends
  // the record.
  [[nodiscard]] std::uint32_t current_limit(const Checkpoint& q, std::uint32_t deadline) const {
    if (q.receive_events < events_.size()) {
      const std::uint32_t cycle = events_[static_cast<std::size_t>(q.receive_events)].cycle;
      const bool same_record = q.sender_rows >= rows_.size() || cycle <= deadline;
      if (same_record) {
        return cycle == 0 ? 0 : cycle - 1;
      }
    }
    return deadline;
  }

  [[nodiscard]] bool still_valid(const Checkpoint& q, const EncodedSchedule& base) const {
    if (q.words > base.words.size() || q.receive_events > events_.size() || q.sender_rows > rows_.size()) {
      return false;
    }
    const std::uint32_t deadline = next_deadline(q.sender_rows);
    if (q.cursor > deadline) {
      return false;
    }
    const auto next = static_cast<std::size_t>(q.receive_events);
    if (next < events_.size() && events_[next].cycle <= q.cursor) {
      return false;
    }
    if (next > 0 && events_[next - 1].cycle >= deadline) {
      return false;
    }
    return q.pair == 0 || current_limit(q, deadline) == q.limit;
  }

  // Encodes the events before index `last` as plain controls, padding up to
  // `end`, with a checkpoint after every group.
  std::expected<void, ExchangeError> encode_events(std::size_t last, std::uint32_t end, std::uint64_t sender_rows) {
    const std::size_t first = next_event_;
    const auto record = [&](const ReceiveGroupRecord& group) {
      if (!record_) {
        return;
      }
      checkpoints_.push_back(
          {group.pair ? 1u : 0u, group.limit, sender_rows, first + group.next_event, words_.size(), group.cursor});
    };
    IPU_TRY(append_receive_events_record(words_, cursor_, events_.view(first, last, scratch_), end, true, record));
    next_event_ = last;
    return {};
  }

  const RowList& rows_;
  EventList events_;
  std::uint32_t horizon_;
  bool record_;
  // The resumed prefix; what follows it is written to the buffers first.
  EncodedSchedule out_;
  WordBuffer& words_;
  std::vector<Checkpoint>& checkpoints_;
  std::vector<ReceiveEvent>& scratch_;
  std::uint32_t cursor_ = 0;
  std::size_t next_event_ = 0;
  std::size_t next_row_ = 0;
};

// An encoder of the content, resumed from the base when there is one.
template <class RowList, class EventList>
ProgramEncoder<RowList, EventList> resumed_encoder(const RowList& rows, const EventList& events, std::uint32_t horizon,
                                                   const std::optional<EncodingBase>& base, Checkpoints checkpoints) {
  ProgramEncoder<RowList, EventList> encoder(rows, events, horizon, checkpoints, thread_scratch());
  if (base) {
    encoder.resume(*base);
  }
  return encoder;
}

// A pending encoding of the rows and events, resumed from the base when there
// is one, after the check of the controls they may have changed.
template <class RowList, class EventList>
std::expected<void, ExchangeError> encode_pending(const RowList& rows, const EventList& events, std::uint32_t horizon,
                                                  const std::optional<EncodingBase>& base, PendingEncoding& out) {
  IPU_TRY(check_new_controls(events, base));
  return resumed_encoder(rows, events, horizon, base, Checkpoints::Record).encode_pending(out);
}

}  // namespace

EncodedSchedule PendingEncoding::joined() && {
  EncodedSchedule out = std::move(prefix);
  out.words.append(words);
  out.checkpoints.append(checkpoints);
  return out;
}

std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(const Chunks<ScheduledSenderRow>& sender_rows,
                                                                      const Chunks<ReceiveEvent>& receive_events,
                                                                      std::uint32_t horizon,
                                                                      const std::optional<EncodingBase>& base,
                                                                      Checkpoints checkpoints) {
  const ChunkedEvents events(receive_events);
  IPU_TRY(check_new_controls(events, base));
  return resumed_encoder(sender_rows, events, horizon, base, checkpoints).encode();
}

std::expected<void, ExchangeError> build_pending_program(const Chunks<ScheduledSenderRow>& sender_rows,
                                                         const Chunks<ReceiveEvent>& receive_events,
                                                         std::uint32_t horizon, const std::optional<EncodingBase>& base,
                                                         PendingEncoding& out) {
  return encode_pending(sender_rows, ChunkedEvents(receive_events), horizon, base, out);
}

std::expected<void, ExchangeError> build_pending_program(const Chunks<ScheduledSenderRow>& sender_rows,
                                                         const SplicedEvents& receive_events, std::uint32_t horizon,
                                                         const std::optional<EncodingBase>& base,
                                                         PendingEncoding& out) {
  return encode_pending(sender_rows, SplicedEventList(receive_events), horizon, base, out);
}

std::expected<void, ExchangeError> build_pending_program(const SplicedRows& sender_rows,
                                                         const Chunks<ReceiveEvent>& receive_events,
                                                         std::uint32_t horizon, const std::optional<EncodingBase>& base,
                                                         PendingEncoding& out) {
  return encode_pending(SplicedRowList(sender_rows), ChunkedEvents(receive_events), horizon, base, out);
}

}  // namespace ipu_exchange::encoding
