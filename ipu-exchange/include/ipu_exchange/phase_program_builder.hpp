#pragma once
// PhaseProgramBuilder: the exchange programs of every tile of one physical
// exchange phase, assembled one transfer at a time.
//
// The builder holds one TileProgramSchedule per logical tile. A transfer is a
// sender, zero or more reserved tiles (kept free of new sends until the sender
// has finished) and one receiver row per receiver, all placed at one cycle
// offset from the phase-entry sync. Placement is all-or-nothing: the involved
// schedules are changed on copies that are committed together. While the
// scheduler decides offsets it asks for the timing of a transfer at an offset
// and for the earliest offset at which the transfer fits (optionally checked
// for encodability against a work budget shared by copies of the builder);
// `finish` encodes every tile's program and checks it by decoding it again.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ipu_exchange/exchange_error.hpp"
#include "ipu_exchange/exchange_route.hpp"
#include "ipu_exchange/tile_program_schedule.hpp"
#include "ipu_exchange/timed_route.hpp"

namespace ipu_exchange {

// The timing of one transfer at one offset, in cycles after the phase-entry
// sync. The receiver tables are in receiver order.
struct PhaseTransferTiming {
  std::vector<std::uint32_t> receive_payload_starts;  // cycle of each receive pointer
  std::vector<std::uint32_t> receive_payload_ends;    // payload start plus items
  std::vector<std::uint32_t> receive_ends;            // end of each receive window
  std::uint32_t send_payload_start = 0;
  std::uint32_t send_payload_end = 0;
  std::uint32_t send_end = 0;
  std::uint32_t end = 0;  // the larger of send_end and every receive end

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// Every tile's encoded exchange program, by logical tile.
struct PhasePrograms {
  // Absent for a tile without exchange activity (horizon 0).
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  std::vector<std::uint32_t> tile_cycles;  // each tile's horizon
  std::uint32_t cycles = 0;                // the largest tile horizon

  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};

class PhaseProgramBuilder {
 public:
  // A builder of tile_count empty schedules, without a validation budget.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);
  // A copy shares the budget counter but not the trials of the last check.
  PhaseProgramBuilder(const PhaseProgramBuilder& other);
  PhaseProgramBuilder& operator=(const PhaseProgramBuilder& other);
  PhaseProgramBuilder(PhaseProgramBuilder&&) noexcept = default;
  PhaseProgramBuilder& operator=(PhaseProgramBuilder&&) noexcept = default;
  ~PhaseProgramBuilder() = default;

  // The builder with a fresh shared work counter holding budget, in place of
  // any previous one. Copies of the builder share the counter.
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t budget) const&;

  [[nodiscard]] std::size_t tile_count() const { return schedules_.size(); }
  // The schedule of a tile below tile_count().
  [[nodiscard]] const TileProgramSchedule& schedule(std::uint16_t tile) const { return schedules_[tile]; }
  // The work units left for encodability checks; absent when unlimited.
  [[nodiscard]] std::optional<std::uint64_t> validation_budget() const;

  // The largest tile horizon: the cycles the phase takes so far.
  [[nodiscard]] std::uint32_t event_cycles() const;

  // The timing the transfer would have at offset. Changes nothing.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, const ExchangeRoute& route, std::uint32_t offset,
      std::uint32_t items) const;

  // Places the transfer at offset and returns its timing. On failure every
  // schedule is left exactly as it was.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const ExchangeRoute& route, std::uint32_t offset, std::uint32_t items);

  // The earliest offset at or after min_offset at which the transfer can be
  // placed and every involved tile's program can still be encoded. Spends the
  // validation budget and fills encoding caches; changes no schedule.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const ExchangeRoute& route, std::uint32_t items, std::uint32_t min_offset) const;

  // The same search without the encodability check, which is left to finish.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const ExchangeRoute& route, std::uint32_t items, std::uint32_t min_offset) const;

  // The same four operations on a route whose rows are already timed: a
  // caller that asks several of them about one transfer times its rows once.
  // Results and errors are those of the operations above.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      std::uint16_t sender, std::span<const std::uint16_t> receivers, const TimedRoute& route, std::uint32_t offset,
      std::uint32_t items) const;
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const TimedRoute& route, std::uint32_t offset, std::uint32_t items);
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const TimedRoute& route, std::uint32_t items, std::uint32_t min_offset) const;
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const TimedRoute& route, std::uint32_t items, std::uint32_t min_offset) const;

  // transfer_timing_at and append_transfer_at writing the timing into
  // `timing`, whose tables keep their storage: a caller that times many
  // transfers reuses one record instead of allocating three tables each
  // time. On failure `timing` holds nothing of use.
  [[nodiscard]] std::expected<void, ExchangeError> transfer_timing_at(std::uint16_t sender,
                                                                      std::span<const std::uint16_t> receivers,
                                                                      const TimedRoute& route, std::uint32_t offset,
                                                                      std::uint32_t items,
                                                                      PhaseTransferTiming& timing) const;
  [[nodiscard]] std::expected<void, ExchangeError> append_transfer_at(std::uint16_t sender,
                                                                      std::span<const std::uint16_t> reserved_tiles,
                                                                      std::span<const std::uint16_t> receivers,
                                                                      const TimedRoute& route, std::uint32_t offset,
                                                                      std::uint32_t items, PhaseTransferTiming& timing);

  // What earliest_transfer_offset does when asked again about the same
  // transfer, before any placement, from the offset it has just returned: the
  // search stays at that offset and the check, already made there, only
  // charges the validation budget again. This makes that charge alone; it
  // fails as the check would when the budget cannot cover it.
  [[nodiscard]] std::expected<void, ExchangeError> charge_repeated_check(std::uint16_t sender,
                                                                         std::span<const std::uint16_t> reserved_tiles,
                                                                         std::span<const std::uint16_t> receivers,
                                                                         const TimedRoute& route,
                                                                         std::uint32_t items) const;

  // Every tile's encoded program, each checked by decoding it against its
  // schedule. May be called more than once.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() const;

 private:
  // The trial placements of the last successful encodability check: the
  // same check asked again before any placement (the scheduler confirms an
  // offset after its memory checks) answers without encoding, and placing
  // that transfer at that offset gives the changed tiles the trials'
  // encodings, so that they are not encoded once more by the next check.
  // Its vectors are kept from one check to the next, to spare allocations.
  struct CheckedTrials {
    bool held = false;             // a check is recorded and nothing placed since
    std::uint64_t placements = 0;  // placements_ when checked
    std::uint16_t sender = 0;
    std::vector<std::uint16_t> reserved_tiles;
    std::vector<std::uint16_t> receivers;
    ExchangeRoute route;
    std::uint32_t items = 0;
    std::uint32_t offset = 0;
    // The trials' encodings, still pending: the sender's with the send
    // placed, and receiver i's with its receive placed (a loopback one on
    // the sender's trial). They are joined only into the placed tiles, once
    // those have let go of the encodings the trials resumed, so that the
    // join mostly writes into the last blocks in place instead of copying
    // them. The vectors keep their storage from one check to the next.
    encoding::PendingEncoding sender_trial;
    std::vector<encoding::PendingEncoding> receiver_trials;

    [[nodiscard]] bool matches(std::uint64_t now, std::uint16_t sender, std::span<const std::uint16_t> reserved_tiles,
                               std::span<const std::uint16_t> receivers, const ExchangeRoute& route,
                               std::uint32_t items, std::uint32_t offset) const;
    // Forgets the check and lets go of the trials' encodings.
    void forget();
  };

  std::vector<TileProgramSchedule> schedules_;
  // Successful placements so far: tells whether any schedule changed.
  std::uint64_t placements_ = 0;
  mutable CheckedTrials checked_;
  // The encodings of the receiver trials of the check under way, joined
  // only when the check succeeds: most checks of an alignment retry fail,
  // and their trials are thrown away.
  mutable std::vector<encoding::PendingEncoding> pending_encodings_;
  // The same for the sender's trial, when it does not receive too.
  mutable encoding::PendingEncoding sender_pending_;
  // Scratch of append_transfer_at, kept to spare an allocation per placement.
  std::vector<std::uint8_t> tile_marks_;
  std::vector<std::pair<std::uint16_t, TileProgramSchedule::PlannedReceive>> planned_receives_;
  // Shared by copies of the builder; absent means unlimited.
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
};

}  // namespace ipu_exchange
