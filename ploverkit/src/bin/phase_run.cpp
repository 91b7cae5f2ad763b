#include "phase_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/schedule_validation.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"
#include "ipu_exchange/try.hpp"
#include "monotonic_clock.hpp"
#include "report_lines.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::PhysicalExchangePhase;

std::expected<PhysicalExchangePhase, BenchError> schedule(std::uint16_t tile_count,
                                                          const ExchangeScheduleProblem& problem) {
  auto output = ipu_codegen::exchange::schedule_exchange_problem(tile_count, problem);
  if (!output) {
    return std::unexpected(BenchError::scheduler(output.error().message()));
  }
  return std::move(*output);
}

std::expected<void, BenchError> validate(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                         const PhysicalExchangePhase& output) {
  const auto valid = ipu_codegen::exchange::validate_exchange_schedule(tile_count, problem, output);
  if (!valid) {
    return std::unexpected(BenchError::scheduler(valid.error().message()));
  }
  return {};
}

std::expected<void, BenchError> dump_tile(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& output,
                                          std::size_t tile, std::FILE* report) {
  if (tile >= output.programs.size() || tile >= output.activities.size()) {
    return std::unexpected(BenchError::tile_out_of_range(tile));
  }
  for (const auto& activity : output.activities[tile]) {
    IPU_TRY(write_report_line(report, fmt::format("phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} "
                                                  "address=0x{:x} words={}",
                                                  problem.phase, tile, activity.transfer,
                                                  ipu_codegen::exchange::activity_kind_name(activity.kind),
                                                  activity.start_cycle, activity.end_cycle,
                                                  activity.memory_end_cycle, activity.address, activity.words)));
  }
  const auto decoded = ipu_exchange::diagnostic::diagnose_plan_program(output.programs[tile]);
  if (!decoded) {
    return std::unexpected(BenchError::exchange(decoded.error().message()));
  }
  return write_report_line(report, fmt::format("phase={} logicalTile={}\n{}", problem.phase, tile, decoded->render()));
}

// Room for every timed run's duration, taken before the first one so that
// appending never allocates inside the measurements. A count that no memory
// can hold is an error of the run, not an abort: the vector reports it only
// by throwing, so the throw stops here.
std::expected<void, BenchError> reserve_durations(std::vector<double>& durations, std::size_t iterations) {
  if (iterations > durations.max_size()) {
    return std::unexpected(BenchError::iterations_too_many(iterations));
  }
  try {
    durations.reserve(iterations);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BenchError::iterations_too_many(iterations));
  }
  return {};
}

}  // namespace

double percentile(std::span<const double> sorted, std::size_t percent) {
  const std::size_t count = sorted.size();
  const std::size_t rank = std::clamp<std::size_t>((count * percent + 99) / 100, 1, count);
  return sorted[rank - 1];
}

bool same_output(const PhysicalExchangePhase& a, const PhysicalExchangePhase& b) {
  return a.phase == b.phase && a.horizon_cycles == b.horizon_cycles && a.active == b.active &&
         a.programs == b.programs && a.incoming_bases == b.incoming_bases && a.tile_horizons == b.tile_horizons &&
         a.activities == b.activities && a.repeat_patches == b.repeat_patches;
}

std::string phase_line(const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& output,
                       const PhaseTimings& timings) {
  std::size_t destinations = 0;
  for (const auto& transfer : problem.transfers) {
    destinations += transfer.destinations.size();
  }
  std::size_t row_words = 0;
  std::size_t maximum_row_words = 0;
  for (const auto& program : output.programs) {
    row_words += program.size();
    maximum_row_words = std::max(maximum_row_words, program.size());
  }
  const std::uint32_t gap = output.horizon_cycles > output.endpoint_lower_bound_cycles
                                ? output.horizon_cycles - output.endpoint_lower_bound_cycles
                                : 0;
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} endpointLowerBoundCycles={} "
      "lowerBoundGapCycles={} neighborhoodImprovements={} rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} "
      "scheduleCodegenMedianMs={:.3f} scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} "
      "validationMedianMs={:.3f} invariants=PASS",
      problem.phase, problem.transfers.size(), destinations, output.initial_horizon_cycles, output.horizon_cycles,
      output.endpoint_lower_bound_cycles, gap, output.neighborhood_improvements, row_words, maximum_row_words,
      timings.scheduling_ms.front(), percentile(timings.scheduling_ms, 50), percentile(timings.scheduling_ms, 95),
      timings.scheduling_ms.back(), percentile(timings.validation_ms, 50));
}

std::expected<void, BenchError> run_phase(const ExchangeScheduleProblem& problem, std::uint16_t tile_count,
                                          const PhaseRunOptions& options, std::FILE* report) {
  for (std::size_t run = 0; run < options.warmup; ++run) {
    IPU_TRY_ASSIGN(const PhysicalExchangePhase output, schedule(tile_count, problem));
    IPU_TRY(validate(tile_count, problem, output));
  }
  std::vector<double> scheduling_ms;
  std::vector<double> validation_ms;
  IPU_TRY(reserve_durations(scheduling_ms, options.iterations));
  IPU_TRY(reserve_durations(validation_ms, options.iterations));
  std::optional<PhysicalExchangePhase> reference;
  for (std::size_t k = 1; k <= options.iterations; ++k) {
    const MonotonicInstant scheduled = monotonic_now();
    auto output = ipu_codegen::exchange::schedule_exchange_problem(tile_count, problem);
    const double scheduling = elapsed_ms(scheduled);
    if (!output) {
      return std::unexpected(BenchError::scheduler(output.error().message()));
    }
    scheduling_ms.push_back(scheduling);

    const MonotonicInstant validated = monotonic_now();
    const auto valid = ipu_codegen::exchange::validate_exchange_schedule(tile_count, problem, *output);
    validation_ms.push_back(elapsed_ms(validated));
    if (!valid) {
      return std::unexpected(BenchError::scheduler(valid.error().message()));
    }

    if (reference && !same_output(*reference, *output)) {
      return std::unexpected(BenchError::output_changed(problem.phase));
    }
    if (k == 1 && options.dump_tile) {
      IPU_TRY(dump_tile(problem, *output, *options.dump_tile, report));
    }
    if (k == options.iterations) {
      std::ranges::sort(scheduling_ms);
      std::ranges::sort(validation_ms);
      IPU_TRY(write_report_line(report, phase_line(problem, *output, {scheduling_ms, validation_ms})));
    } else if (!reference) {
      // The first output is done with here, so it becomes the reference
      // without a copy; a single timed run compares nothing and keeps none.
      reference = std::move(*output);
    }
  }
  return {};
}

}  // namespace ploverkit
