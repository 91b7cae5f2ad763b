/*
 * Turns one ExchangeScheduleProblem into a PhysicalExchangePhase. schedule_exchange_problem checks
 * the tile count against the C600 topology and builds a topology of its first physical tiles. It
 * converts the problem into pending transfers, derives the per-tile receive configuration, and
 * then runs greedy materialisation followed by improvement, sharing one dependency set. If the
 * improvement left no finished programs it finishes them, requires their cycle count to equal the
 * scheduled horizon, and packs the result into the phase. The greedy step retries once with
 * incremental instruction-alignment validation, and only when the first encoding fails for that
 * reason.
 */
#include "ipu_codegen/exchange/scheduling_driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/greedy_materialization.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_exchange/instruction_words.hpp"
#include "ipu_exchange/log.hpp"
#include "ipu_exchange/try.hpp"

namespace ipu_codegen::exchange {
namespace {

namespace log = ipu_exchange::log;

constexpr std::string_view log_target = "ipu_codegen::exchange";

std::expected<ipu_exchange::Topology, ExchangeLoweringError> phase_topology(std::uint16_t tile_count) {
  // Takes the first tile_count physical tiles of the C600; the caller has already bounded
  // tile_count by the C600 tile count.
  const auto c600 = ipu_exchange::Topology::c600().physical();
  IPU_TRY_ASSIGN(auto topology, ipu_exchange::Topology::create({c600.begin(), c600.begin() + tile_count}));
  return topology;
}

PhysicalExchangePhase assemble_phase(std::uint32_t phase, ipu_exchange::PhasePrograms programs,
                                     ImprovementResult improved, const ReceiveConfiguration& receive) {
  // The tile count comes from the program table; every per-tile table below is sized to match.
  const std::size_t tiles = programs.programs.size();
  PhysicalExchangePhase result;
  result.active.reserve(tiles);
  result.programs.reserve(tiles);
  for (auto& program : programs.programs) {
    result.active.push_back(program.has_value());
    // A tile without a program is marked inactive and given a one-word program holding
    // return_word.
    result.programs.push_back(program ? std::move(*program) : std::vector<std::uint32_t>{ipu_exchange::return_word});
  }
  result.incoming_bases = receive.incoming_bases;
  result.tile_horizons = std::move(programs.tile_cycles);
  result.activities = std::move(improved.schedule.activities);
  // One empty patch list per tile, as check_no_repeat_patches requires.
  result.repeat_patches.resize(tiles);
  result.phase = phase;
  result.horizon_cycles = improved.schedule.horizon_cycles;
  result.neighborhood_improvements = improved.neighborhood_improvements;
  result.initial_horizon_cycles = improved.initial_horizon_cycles;
  result.endpoint_lower_bound_cycles = improved.endpoint_lower_bound_cycles;
  return result;
}

}  // namespace

std::expected<ReceiveConfiguration, ExchangeLoweringError> receive_configuration(
    std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  // Both tables start at 0 for every tile; the first pass rejects any destination tile at or
  // beyond tile_count.
  ReceiveConfiguration receive{std::vector<std::uint64_t>(tile_count, 0), std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& t : transfers) {
    for (const auto& destination : t.destinations) {
      if (destination.tile >= tile_count) {
        return std::unexpected(ExchangeLoweringError::invalid_destination());
      }
      ++receive.receive_counts[destination.tile];
    }
  }
  for (const PendingTransfer& t : transfers) {
    // A tile gets an incoming base only when it is the sole destination of a transfer and receives
    // nothing else. A tile receiving from two transfers keeps base 0.
    if (t.destinations.size() == 1 && receive.receive_counts[t.destinations.front().tile] == 1) {
      receive.incoming_bases[t.destinations.front().tile] = t.destinations.front().address;
    }
  }
  return receive;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, const MemoryDependencies* dependencies) {
  MemoryDependencies computed;
  // pairs is a reference and computed is handed in as its backing store, so computed is declared
  // first and lives through both runs.
  const MemoryDependencies& pairs = known_or_computed_dependencies(dependencies, transfers, tile_count, computed);
  // One queue for both runs: the retry starts from the ranks and groups the
  // first run derived.
  GreedyQueue queue(transfers, tile_count, pairs);
  {
    IPU_TRY_ASSIGN(MaterializedSchedule schedule,
                   materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, false, queue));
    // Encoding can fail. Only the schedule error sendpicp_instruction_alignment leads to a retry;
    // any other error is returned at once.
    auto trial = schedule.builder.finish();
    if (trial) {
      schedule.programs = std::move(*trial);
      return schedule;
    }
    if (!trial.error().is_schedule(ipu_exchange::reason::sendpicp_instruction_alignment)) {
      return std::unexpected(trial.error());
    }
    // The unencodable schedule is let go before the retry, which then reuses
    // its memory instead of taking as much again from the system.
  }
  log::emit(log::Level::Info, log_target,
            "retrying exchange schedule with incremental instruction-alignment validation",
            [&] { return std::vector<log::Field>{{"transfers", fmt::to_string(transfers.size())}}; });
  // The clock is read only to report elapsed milliseconds in the log.
  const auto started = std::chrono::steady_clock::now();
  // The retry passes true and its result, success or error, is returned as is; there is no third
  // attempt.
  auto retried = materialize_greedy_schedule_impl(topology, transfers, receive, tile_count, true, queue);
  log::emit(log::Level::Info, log_target, "finished incremental instruction-alignment validation", [&] {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::vector<log::Field>{{"transfers", fmt::to_string(transfers.size())},
                                   {"elapsed_ms", fmt::to_string(elapsed.count())},
                                   {"success", retried.has_value() ? "true" : "false"}};
  });
  return retried;
}

std::expected<ImprovementResult, ExchangeLoweringError> optimize_pending_schedule(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  // Every stage below orders the same transfers: one dependency set serves
  // them all.
  const MemoryDependencies dependencies = memory_dependencies(transfers, tile_count);
  IPU_TRY_ASSIGN(MaterializedSchedule greedy,
                 materialize_greedy_schedule(topology, transfers, receive, tile_count, &dependencies));
  return improve_pending_schedule(topology, transfers, receive, tile_count, std::move(greedy), &dependencies);
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // A tile count of 0 or above the C600 tile count is rejected as an invalid snapshot before any
  // topology is built.
  if (tile_count == 0 || tile_count > ipu_exchange::Topology::c600().tile_count()) {
    return std::unexpected(
        ExchangeLoweringError::invalid_snapshot(fmt::format("tile count {} is outside the C600 topology", tile_count)));
  }
  IPU_TRY_ASSIGN(const ipu_exchange::Topology topology, phase_topology(tile_count));
  IPU_TRY_ASSIGN(const std::vector<PendingTransfer> transfers, pending_from_problem(problem, tile_count));
  IPU_TRY_ASSIGN(const ReceiveConfiguration receive, receive_configuration(transfers, tile_count));
  IPU_TRY_ASSIGN(ImprovementResult improved, optimize_pending_schedule(topology, transfers, receive, tile_count));
  // Programs are already set when the greedy run finished them; otherwise the builder is finished
  // now, and its error is returned if it fails.
  if (!improved.schedule.programs) {
    IPU_TRY_ASSIGN(ipu_exchange::PhasePrograms finished, improved.schedule.builder.finish());
    improved.schedule.programs = std::move(finished);
  }
  ipu_exchange::PhasePrograms programs = std::move(*improved.schedule.programs);
  // The encoded programs must span exactly the scheduled horizon, or the phase is rejected as an
  // invariant error.
  if (programs.cycles != improved.schedule.horizon_cycles) {
    return std::unexpected(ExchangeLoweringError::invariant(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", problem.phase, programs.cycles,
                    improved.schedule.horizon_cycles)));
  }
  return assemble_phase(problem.phase, std::move(programs), std::move(improved), receive);
}

}  // namespace ipu_codegen::exchange
