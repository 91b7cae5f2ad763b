#pragma once
// The encoder of a tile's exchange program.
//
// build_scheduled_program turns the sends and receive events placed on one
// tile into the flat word sequence the tile runs from the phase-entry sync:
// every payload goes out at exactly its planned cycles and every receive
// control takes effect at exactly its event's cycle. The phase program
// builder re-encodes trial copies of schedules very often, so the encoder
// records a checkpoint after every group of receive events and after every
// send, and can continue an earlier encoding from its last checkpoint that is
// still valid, sharing the earlier words block by block instead of encoding
// them again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ipu_exchange/encoding/chunks.hpp"
#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/row_timing.hpp"

namespace ipu_exchange::encoding {

// The encoder's state after one encoded group of receive events or one
// encoded sender row.
struct Checkpoint {
  std::uint32_t pair = 0;   // the group was a simultaneous pair (a SENDPICP); 0 or 1
  std::uint32_t limit = 0;  // the cycle that bounded that SENDPICP; 0 after a sender row
  std::uint64_t sender_rows = 0;     // sender rows completely encoded before this point
  std::uint64_t receive_events = 0;  // receive events encoded before this point
  std::uint64_t words = 0;           // program words at this point
  std::uint32_t cursor = 0;          // cycle at which the next word issues

  friend constexpr bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// An encoded tile program: `words` read in order, then Return, without a
// leading Sync. Immutable once built; its blocks are shared with every
// encoding resumed from it.
struct EncodedSchedule {
  // A checkpoint is ten words' worth of bytes: blocks of 16 keep the last
  // block, which nearly every resumed encoding copies, about as small as a
  // block of words.
  Chunks<Checkpoint, 16> checkpoints;
  // The words before the closing Return, which is not stored: an encoding
  // resumed from the last checkpoint writes its next word where the Return
  // would be, and with the slot still free it appends to the shared block
  // in place instead of copying it.
  Chunks<std::uint32_t> words;

  // The whole program, Return included.
  [[nodiscard]] std::vector<std::uint32_t> program() const {
    std::vector<std::uint32_t> out = words.to_vector(1);
    out.push_back(return_word);
    return out;
  }
};

// A successful encoding whose new words and checkpoints are kept apart from
// the prefix it resumed, for a trial that is mostly thrown away: joining them
// writes into (or copies) the prefix's last blocks, which is left for the
// trials that are kept. Its vectors keep their storage when it is reused.
struct PendingEncoding {
  EncodedSchedule prefix;  // shares the blocks of the encoding it resumed
  std::vector<std::uint32_t> words;
  std::vector<Checkpoint> checkpoints;

  // The encoding with the new words and checkpoints joined to the prefix,
  // which it takes over.
  [[nodiscard]] EncodedSchedule joined() &&;
  // Lets go of the prefix's blocks.
  void release_prefix() {
    prefix.words.clear();
    prefix.checkpoints.clear();
  }
};

// An earlier encoding and the number of leading sender rows and receive
// events that have not changed since it was made.
struct EncodingBase {
  const EncodedSchedule& schedule;
  std::uint64_t sender_rows = 0;
  std::uint64_t receive_events = 0;
};

// A tile's receive events after a change that leaves the first `kept` of
// `held` as they are and replaces the rest with `tail`: a trial placement of
// a receive is encoded from this, without a copy of the tile's schedule
// being changed. `tail` must outlive the encoding.
struct SplicedEvents {
  const Chunks<ReceiveEvent>& held;
  std::size_t kept = 0;
  std::span<const ReceiveEvent> tail;
};

// A tile's sender rows with one more row inserted before position
// `position`: a trial placement of a send is encoded from this, without a
// copy of the tile's schedule being changed.
struct SplicedRows {
  const Chunks<ScheduledSenderRow>& held;
  std::size_t position = 0;
  const ScheduledSenderRow& added;
};

// Whether an encoding records checkpoints: a final program that nothing
// encodes further does without them.
enum class Checkpoints : std::uint8_t { Record, Skip };

// Encodes the sender rows (sorted by payload_start, payloads not
// overlapping) and receive events (sorted by cycle) into a program lasting
// until `horizon`, resuming from the last valid checkpoint of `base` when one
// is given. Fails with a Schedule error whose reason is one of the sender
// message reasons (sender_message.hpp), those of append_receive_events_record,
// or "incompatible simultaneous receive controls"; nothing is kept then.
[[nodiscard]] std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const Chunks<ScheduledSenderRow>& sender_rows, const Chunks<ReceiveEvent>& receive_events, std::uint32_t horizon,
    const std::optional<EncodingBase>& base = std::nullopt, Checkpoints checkpoints = Checkpoints::Record);

// The same encoding with checkpoints, left unjoined in `out` (whose earlier
// content is replaced); the same errors, and `out` is unspecified then.
[[nodiscard]] std::expected<void, ExchangeError> build_pending_program(const Chunks<ScheduledSenderRow>& sender_rows,
                                                                       const Chunks<ReceiveEvent>& receive_events,
                                                                       std::uint32_t horizon,
                                                                       const std::optional<EncodingBase>& base,
                                                                       PendingEncoding& out);

// The same encoding, left unjoined in `out`, of sender rows and spliced
// receive events: the same words, checkpoints and errors as for a chunked
// list holding those events.
[[nodiscard]] std::expected<void, ExchangeError> build_pending_program(const Chunks<ScheduledSenderRow>& sender_rows,
                                                                       const SplicedEvents& receive_events,
                                                                       std::uint32_t horizon,
                                                                       const std::optional<EncodingBase>& base,
                                                                       PendingEncoding& out);

// The same for a tile's sender rows with one row inserted.
[[nodiscard]] std::expected<void, ExchangeError> build_pending_program(const SplicedRows& sender_rows,
                                                                       const Chunks<ReceiveEvent>& receive_events,
                                                                       std::uint32_t horizon,
                                                                       const std::optional<EncodingBase>& base,
                                                                       PendingEncoding& out);

}  // namespace ipu_exchange::encoding
