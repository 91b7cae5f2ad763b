/*
 * Checks one scheduled exchange phase against the problem it was scheduled from and returns an
 * invariant error at the first rule that fails. validate_exchange_schedule first runs the
 * phase-wide checks: phase id, one table entry per tile, no repeat patches, and a horizon equal to
 * the largest tile horizon. It then builds a TransferTally and the partner-tile flags and walks
 * every tile through one TileReferee. The referee checks each tile's program, active flag,
 * activities, bus use and memory use, and adds each activity to the shared tally. Only after all
 * tiles are counted does check_tally require one send per transfer, one partner-busy per Paired64
 * transfer and one receive per destination.
 */
#include "ipu_codegen/exchange/schedule_validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/memory_element.hpp"
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

using Result = std::expected<void, ExchangeLoweringError>;
using Interval = std::pair<std::uint32_t, std::uint32_t>;

// Wraps a formatted message as an invariant error inside std::unexpected, so each check can return
// it directly as a Result.
template <class... Args>
std::unexpected<ExchangeLoweringError> broken(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ExchangeLoweringError::invariant(fmt::format(format, std::forward<Args>(args)...)));
}

Result check_phase_identity(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase) {
  if (phase.phase != problem.phase) {
    return broken("phase id {} differs from snapshot phase {}", phase.phase, problem.phase);
  }
  return {};
}

Result check_table_sizes(std::uint16_t tile_count, std::uint32_t phase_number, const PhysicalExchangePhase& phase) {
  // Each of the six tables must have exactly one entry per tile, because TileReferee later indexes
  // them by tile without bounds checks. For example, 4 tiles with 3 activity lists fail with
  // "phase P has 3 activities entries for 4 tiles".
  const std::pair<std::size_t, std::string_view> tables[] = {
      {phase.active.size(), "active"},
      {phase.programs.size(), "programs"},
      {phase.incoming_bases.size(), "incoming bases"},
      {phase.tile_horizons.size(), "tile horizons"},
      {phase.activities.size(), "activities"},
      {phase.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [entries, label] : tables) {
    if (entries != tile_count) {
      return broken("phase {} has {} {} entries for {} tiles", phase_number, entries, label, tile_count);
    }
  }
  return {};
}

Result check_no_repeat_patches(std::uint32_t phase_number, const PhysicalExchangePhase& phase) {
  // Only one empty patch list per tile is accepted; the first non-empty list fails the whole
  // phase.
  for (const auto& patches : phase.repeat_patches) {
    if (!patches.empty()) {
      return broken("standalone phase {} unexpectedly contains repeat patches", phase_number);
    }
  }
  return {};
}

Result check_phase_horizon(std::uint32_t phase_number, const PhysicalExchangePhase& phase) {
  // An empty horizon table gives 0, so a phase without tiles must have horizon 0. Tile horizons
  // {3, 9, 5} require horizon_cycles 9.
  const std::uint32_t largest =
      phase.tile_horizons.empty() ? 0 : *std::max_element(phase.tile_horizons.begin(), phase.tile_horizons.end());
  if (phase.horizon_cycles != largest) {
    return broken("phase {} horizon {} differs from maximum tile horizon {}", phase_number, phase.horizon_cycles,
                  largest);
  }
  return {};
}

// The tiles that lend their transmit to a Paired64 source. Partners at or
// beyond tile_count are left out: no tile of the phase can be one of them.
std::expected<std::vector<bool>, ExchangeLoweringError> partner_tiles(std::uint16_t tile_count,
                                                                      const ExchangeScheduleProblem& problem) {
  // One flag per tile. A failed paired_logical lookup for any Paired64 source ends the whole
  // validation with that error.
  std::vector<bool> partners(tile_count, false);
  for (const ExchangeScheduleTransfer& transfer : problem.transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) {
      continue;
    }
    IPU_TRY_ASSIGN(const std::uint16_t partner, ipu_exchange::Topology::c600().paired_logical(transfer.source));
    if (partner < tile_count) {
      partners[partner] = true;
    }
  }
  return partners;
}

// What the activities of all tiles claim, per transfer and per destination.
struct TransferTally {
  // first_receive is a prefix sum with one extra trailing entry, so transfer t owns counters
  // [first_receive[t], first_receive[t+1]). Transfers with 2, 0 and 3 destinations give
  // first_receive {0, 2, 2, 5} and five receive counters.
  explicit TransferTally(const ExchangeScheduleProblem& problem)
      : sends(problem.transfers.size(), 0), partner_busy(problem.transfers.size(), 0) {
    first_receive.reserve(problem.transfers.size() + 1);
    std::size_t destinations = 0;
    for (const ExchangeScheduleTransfer& transfer : problem.transfers) {
      first_receive.push_back(destinations);
      destinations += transfer.destinations.size();
    }
    first_receive.push_back(destinations);
    receives.assign(destinations, 0);
  }

  // Number of Send activities seen for each transfer index, across all tiles.
  std::vector<std::uint32_t> sends;
  // Number of PartnerBusy activities seen for each transfer index, across all tiles.
  std::vector<std::uint32_t> partner_busy;
  // Receive counts of all destinations, transfer by transfer; transfer t's
  // destinations start at first_receive[t].
  std::vector<std::size_t> first_receive;
  // One counter per destination, flattened in transfer order and indexed through first_receive.
  std::vector<std::uint32_t> receives;
};

// The per-tile checks. Scratch lists are kept across tiles so that the
// per-tile sorts allocate only while they grow.
class TileReferee {
 public:
  // Holds references to the problem, the phase and the tally, so all three must outlive the
  // referee; the partner flags are moved in and owned.
  TileReferee(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase, std::vector<bool> partners,
              TransferTally& tally)
      : problem_(problem), phase_(phase), partners_(std::move(partners)), tally_(tally) {}

  // The order matters: check_activity rejects transfer indices beyond the problem before
  // check_memory_elements uses them to look up source addresses.
  Result check(std::uint16_t tile) {
    IPU_TRY(check_program(tile));
    IPU_TRY(check_active_state(tile));
    for (const ExchangeActivity& activity : phase_.activities[tile]) {
      IPU_TRY(check_activity(tile, activity));
    }
    IPU_TRY(check_bus(tile, ExchangeActivityKind::Send));
    IPU_TRY(check_bus(tile, ExchangeActivityKind::Receive));
    IPU_TRY(check_memory_elements(tile));
    return check_borrowed_transmit(tile);
  }

 private:
  [[nodiscard]] std::uint32_t phase_number() const { return problem_.phase; }

  Result check_program(std::uint16_t tile) {
    // The decoded program length must equal the horizon recorded for the tile.
    IPU_TRY_ASSIGN(const std::uint32_t cycles, ipu_exchange::diagnostic::plan_program_cycles(phase_.programs[tile]));
    if (cycles != phase_.tile_horizons[tile]) {
      return broken("phase {} tile {} decoded horizon {} differs from {}", phase_number(), tile, cycles,
                    phase_.tile_horizons[tile]);
    }
    return {};
  }

  Result check_active_state(std::uint16_t tile) const {
    // A tile counts as used when it has activities or lends its transmit to a Paired64 source. Its
    // active flag must match both this and a nonzero horizon, so a partner tile without activities
    // must still be active with a horizon above 0.
    const bool active = phase_.active[tile];
    const bool used = !phase_.activities[tile].empty() || partners_[tile];
    if (active != used || active != (phase_.tile_horizons[tile] != 0)) {
      return broken("phase {} tile {} has inconsistent active state", phase_number(), tile);
    }
    return {};
  }

  Result check_activity(std::uint16_t tile, const ExchangeActivity& activity) {
    // The required order is start <= end <= memory end <= tile horizon; for example, start 2, end
    // 6 and memory end 8 fit a tile horizon of 8 but not one of 7.
    if (!(activity.start_cycle <= activity.end_cycle && activity.end_cycle <= activity.memory_end_cycle &&
          activity.memory_end_cycle <= phase_.tile_horizons[tile])) {
      return broken("phase {} tile {} transfer {} has invalid cycle interval", phase_number(), tile, activity.transfer);
    }
    if (activity.transfer >= problem_.transfers.size()) {
      return broken("phase {} tile {} references missing transfer {}", phase_number(), tile, activity.transfer);
    }
    if (activity.words != problem_.transfers[activity.transfer].words) {
      return broken("phase {} tile {} transfer {} has wrong word count", phase_number(), tile, activity.transfer);
    }
    switch (activity.kind) {
      case ExchangeActivityKind::Send:
        return count_send(tile, activity);
      case ExchangeActivityKind::Receive:
        return count_receive(tile, activity);
      case ExchangeActivityKind::PartnerBusy:
        return count_partner_busy(tile, activity);
    }
    return {};
  }

  Result count_send(std::uint16_t tile, const ExchangeActivity& activity) {
    const ExchangeScheduleTransfer& transfer = problem_.transfers[activity.transfer];
    // A send must sit on the transfer's source tile and use its first source address.
    if (tile != transfer.source || activity.address != transfer.source_addresses.front()) {
      return broken("phase {} transfer {} has a mismatched send activity", phase_number(), activity.transfer);
    }
    ++tally_.sends[activity.transfer];
    return {};
  }

  Result count_receive(std::uint16_t tile, const ExchangeActivity& activity) {
    const auto& destinations = problem_.transfers[activity.transfer].destinations;
    // Matches by tile and address and takes the first hit. If a destination is listed twice, only
    // the first copy is counted, so check_tally later fails on the second.
    const auto match = std::find_if(destinations.begin(), destinations.end(), [&](const auto& destination) {
      return destination.tile == tile && destination.address == activity.address;
    });
    if (match == destinations.end()) {
      return broken("phase {} transfer {} has an unexpected receive activity on tile {}", phase_number(),
                    activity.transfer, tile);
    }
    // Destination index within the transfer, offset into the flat counters: with first_receive[2]
    // == 2, destination 1 of transfer 2 bumps counter 3.
    const auto index = static_cast<std::size_t>(match - destinations.begin());
    ++tally_.receives[tally_.first_receive[activity.transfer] + index];
    return {};
  }

  Result count_partner_busy(std::uint16_t tile, const ExchangeActivity& activity) {
    // Partner-busy belongs only to Paired64 transfers, on the tile paired with the source and at
    // the first source address.
    const ExchangeScheduleTransfer& transfer = problem_.transfers[activity.transfer];
    if (transfer.width != ExchangeItemWidth::Paired64) {
      return broken("phase {} transfer {} has a mismatched partner-busy activity", phase_number(), activity.transfer);
    }
    IPU_TRY_ASSIGN(const std::uint16_t partner, ipu_exchange::Topology::c600().paired_logical(transfer.source));
    if (partner != tile || activity.address != transfer.source_addresses.front()) {
      return broken("phase {} transfer {} has a mismatched partner-busy activity", phase_number(), activity.transfer);
    }
    ++tally_.partner_busy[activity.transfer];
    return {};
  }

  // Activities of one kind must use the tile's bus for that kind one at a time.
  Result check_bus(std::uint16_t tile, ExchangeActivityKind kind) {
    intervals_.clear();
    for (const ExchangeActivity& activity : phase_.activities[tile]) {
      if (activity.kind == kind) {
        intervals_.emplace_back(activity.start_cycle, activity.end_cycle);
      }
    }
    // Sorting by (start, end) makes neighbour checks enough: an interval that overlaps any later
    // one also overlaps the next, which starts no later. Intervals are half-open, so [0,4) and
    // [4,6) pass.
    std::sort(intervals_.begin(), intervals_.end());
    const auto overlap = std::adjacent_find(intervals_.begin(), intervals_.end(),
                                            [](const Interval& a, const Interval& b) { return b.first < a.second; });
    if (overlap != intervals_.end()) {
      return broken("phase {} tile {} has overlapping {} bus intervals", phase_number(), tile,
                    activity_kind_name(kind));
    }
    return {};
  }

  // Every source span counts, one per Repeat iteration.
  [[nodiscard]] bool send_reads_received_element(const ExchangeActivity& send, const ExchangeActivity& receive) const {
    // Returns true as soon as any source span shares an effective element with the received span.
    for (const std::uint32_t address : problem_.transfers[send.transfer].source_addresses) {
      if (spans_share_effective_memory_element(address, send.words, receive.address, receive.words)) {
        return true;
      }
    }
    return false;
  }

  // Sends and receives whose memory use overlaps in time, found by one sweep
  // over the tile's accesses in start order: an access meets the earlier ones
  // of the other direction that have not ended when it starts.
  Result check_memory_elements(std::uint16_t tile) {
    bool clash = false;
    // Partner-busy activities are left out, and memory use runs to memory_end_cycle, past the bus
    // end. Same-direction pairs are skipped; the first send/receive clash stops the sweep.
    sweep_overlaps(
        tile, [](const ExchangeActivity& a) { return a.kind != ExchangeActivityKind::PartnerBusy; },
        [](const ExchangeActivity& a) { return a.memory_end_cycle; },
        [&](const ExchangeActivity& a, const ExchangeActivity& b) {
          if (a.kind == b.kind) {
            return false;
          }
          const bool a_sends = a.kind == ExchangeActivityKind::Send;
          clash = send_reads_received_element(a_sends ? a : b, a_sends ? b : a);
          return clash;
        });
    if (clash) {
      return broken("phase {} tile {} overlaps send/receive access to one SRAM element", phase_number(), tile);
    }
    return {};
  }

  // A partner-busy interval must not meet the bus use of a send or another
  // partner-busy of a different transfer on the same tile.
  Result check_borrowed_transmit(std::uint16_t tile) {
    const auto& activities = phase_.activities[tile];
    // Without a partner-busy activity no pair can clash, so the sweep is skipped.
    if (std::none_of(activities.begin(), activities.end(),
                     [](const ExchangeActivity& a) { return a.kind == ExchangeActivityKind::PartnerBusy; })) {
      return {};
    }
    bool clash = false;
    // Receives are left out, and only bus time up to end_cycle counts. Two sends never clash here,
    // since check_bus already covers them; a clash needs a partner-busy and two different
    // transfers.
    sweep_overlaps(
        tile, [](const ExchangeActivity& a) { return a.kind != ExchangeActivityKind::Receive; },
        [](const ExchangeActivity& a) { return a.end_cycle; },
        [&](const ExchangeActivity& a, const ExchangeActivity& b) {
          clash = a.transfer != b.transfer &&
                  (a.kind == ExchangeActivityKind::PartnerBusy || b.kind == ExchangeActivityKind::PartnerBusy);
          return clash;
        });
    if (clash) {
      return broken("phase {} tile {} overlaps borrowed and local transmit intervals", phase_number(), tile);
    }
    return {};
  }

  // Calls meet(a, b) for every pair of the tile's activities chosen by `take`
  // whose intervals [start_cycle, end_of(activity)) overlap, until it returns
  // true. Activities are visited by start cycle; those that ended before the
  // current start leave the active list, so each pair that overlaps is met
  // once and pairs that do not are rarely looked at.
  template <class Take, class End, class Meet>
  void sweep_overlaps(std::uint16_t tile, Take take, End end_of, Meet meet) {
    // Works on indices into the tile's activity list, so the scratch vectors hold no references
    // that could dangle.
    const auto& activities = phase_.activities[tile];
    by_start_.clear();
    for (std::uint32_t k = 0; k < activities.size(); ++k) {
      if (take(activities[k])) {
        by_start_.emplace_back(activities[k].start_cycle, k);
      }
    }
    // Pairs sort by start and then by index, so activities with equal starts are visited in list
    // order.
    std::sort(by_start_.begin(), by_start_.end());
    active_.clear();
    for (const auto& [start, k] : by_start_) {
      const ExchangeActivity& current = activities[k];
      // Ends are exclusive: an activity ending at cycle 5 leaves before one starting at 5 is
      // compared.
      std::erase_if(active_, [&](std::uint32_t j) { return end_of(activities[j]) <= start; });
      for (const std::uint32_t j : active_) {
        const ExchangeActivity& earlier = activities[j];
        // A zero-length current activity such as [5,5) fails the first test and meets nothing.
        if (earlier.start_cycle < end_of(current) && current.start_cycle < end_of(earlier) && meet(earlier, current)) {
          return;
        }
      }
      // The current activity joins the active list only after its comparisons, so it is never met
      // with itself.
      active_.push_back(k);
    }
  }

  const ExchangeScheduleProblem& problem_;
  const PhysicalExchangePhase& phase_;
  std::vector<bool> partners_;
  TransferTally& tally_;
  // Scratch of check_bus, reused across tiles and both kinds.
  std::vector<Interval> intervals_;
  // Scratch of sweep_overlaps: (start cycle, activity) pairs and the
  // activities not yet ended.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_start_;
  std::vector<std::uint32_t> active_;
};

// Reports send counts for all transfers first, then partner-busy counts, then receives, so the
// first broken rule in that order is the one returned.
Result check_tally(const ExchangeScheduleProblem& problem, const TransferTally& tally) {
  const std::size_t count = problem.transfers.size();
  for (std::size_t t = 0; t < count; ++t) {
    if (tally.sends[t] != 1) {
      return broken("phase {} transfer {} has {} send activities", problem.phase, t, tally.sends[t]);
    }
  }
  for (std::size_t t = 0; t < count; ++t) {
    // A Paired64 transfer needs exactly one partner-busy; any other width needs none.
    const std::uint32_t expected = problem.transfers[t].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (tally.partner_busy[t] != expected) {
      return broken("phase {} transfer {} has {} partner-busy activities, expected {}", problem.phase, t,
                    tally.partner_busy[t], expected);
    }
  }
  for (std::size_t t = 0; t < count; ++t) {
    // Transfer t's counters; a transfer with no destinations gives an empty span and passes.
    const std::span<const std::uint32_t> receives(tally.receives.data() + tally.first_receive[t],
                                                  tally.first_receive[t + 1] - tally.first_receive[t]);
    if (std::any_of(receives.begin(), receives.end(), [](std::uint32_t n) { return n != 1; })) {
      return broken("phase {} transfer {} does not have exactly one activity per destination", problem.phase, t);
    }
  }
  return {};
}

}  // namespace

Result validate_exchange_schedule(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                  const PhysicalExchangePhase& phase) {
  // The phase-wide checks must all pass before any TileReferee work, since the referee relies on
  // the table sizes they confirm.
  IPU_TRY(check_phase_identity(problem, phase));
  IPU_TRY(check_table_sizes(tile_count, problem.phase, phase));
  IPU_TRY(check_no_repeat_patches(problem.phase, phase));
  IPU_TRY(check_phase_horizon(problem.phase, phase));
  // The tally is declared before the referee, which keeps a reference to it and fills it tile by
  // tile.
  TransferTally tally(problem);
  IPU_TRY_ASSIGN(std::vector<bool> partners, partner_tiles(tile_count, problem));
  TileReferee referee(problem, phase, std::move(partners), tally);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    IPU_TRY(referee.check(tile));
  }
  return check_tally(problem, tally);
}

}  // namespace ipu_codegen::exchange
