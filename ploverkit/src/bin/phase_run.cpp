/*
 * Benchmarks one exchange-scheduling problem. Warm-up runs schedule and validate without timing.
 * Timed runs measure scheduling and validation with both the monotonic clock and the thread CPU
 * clock. The first timed output becomes the reference, and every later output must match it under
 * same_output. The first timed run may also dump one tile and notify the observer. On the last run
 * the sorted durations feed phase_line, the line goes to the report, and the optional PhaseRecord
 * receives the figures and the latency bound. Any failure in scheduling, validation, reserving or
 * writing returns at once as a BenchError.
 */
#include "phase_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/phase_lower_bound.hpp"
#include "ipu_codegen/exchange/schedule_validation.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_exchange/diagnostic/plan_program_diagnostic.hpp"
#include "ipu_exchange/try.hpp"
#include "monotonic_clock.hpp"
#include "phase_figures.hpp"
#include "report_lines.hpp"
#include "thread_cpu_clock.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::PhysicalExchangePhase;

// An untimed scheduling call for the warm-up runs. Only the scheduler's message survives into the
// BenchError, and the output is moved out of the expected.
std::expected<PhysicalExchangePhase, BenchError> schedule(std::uint16_t tile_count,
                                                          const ExchangeScheduleProblem& problem) {
  auto output = ipu_codegen::exchange::schedule_exchange_problem(tile_count, problem);
  if (!output) {
    return std::unexpected(BenchError::scheduler(output.error().message()));
  }
  return std::move(*output);
}

// The warm-up counterpart of the timed validation. A failed check is reported as a scheduler
// error, the same kind the timed loop uses.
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
  // Both lists are indexed by tile below, so the tile must be in range for each of them.
  if (tile >= output.programs.size() || tile >= output.activities.size()) {
    return std::unexpected(BenchError::tile_out_of_range(tile));
  }
  // Activity lines come first, in the tile's placement order. A decode failure after them still
  // leaves these lines in the report.
  for (const auto& activity : output.activities[tile]) {
    IPU_TRY(write_report_line(
        report, fmt::format("phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} "
                            "address=0x{:x} words={}",
                            problem.phase, tile, activity.transfer,
                            ipu_codegen::exchange::activity_kind_name(activity.kind), activity.start_cycle,
                            activity.end_cycle, activity.memory_end_cycle, activity.address, activity.words)));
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
// by throwing, so the throw stops here. The bench's allocator may abort on a
// failed throwing allocation instead of throwing, so the room is first asked
// for without throwing.
template <typename Duration>
std::expected<void, BenchError> reserve_durations(std::vector<Duration>& durations, std::size_t iterations) {
  // This check comes first so that the byte count computed on the next line cannot overflow
  // size_t.
  if (iterations > durations.max_size()) {
    return std::unexpected(BenchError::iterations_too_many(iterations));
  }
  // The probe is freed straight away. It only shows that this much memory could be had at that
  // moment; the reserve below can still fail, which the catch handles.
  void* const probe = ::operator new(iterations * sizeof(Duration), std::nothrow);
  if (probe == nullptr) {
    return std::unexpected(BenchError::iterations_too_many(iterations));
  }
  ::operator delete(probe);
  try {
    durations.reserve(iterations);
  } catch (const std::bad_alloc&) {
    return std::unexpected(BenchError::iterations_too_many(iterations));
  }
  return {};
}

void show_run(const PhaseRunOptions& options, std::size_t run) {
  if (options.progress != nullptr) {
    options.progress->before_run(run);
  }
}

// The latency-aware bound for the JSON report, outside every timed region.
// A phase the scheduler placed is never rejected by the bound, which places
// each transfer alone; should it be, the report shows no figure.
void record_latency_bound(PhaseRecord& record, std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                          const PhysicalExchangePhase& output) {
  const auto bound = ipu_codegen::exchange::problem_lower_bound(tile_count, problem);
  if (!bound) {
    return;
  }
  const std::uint32_t cycles = bound->cycles();
  record.latency_lower_bound_cycles = cycles;
  // For example, a horizon of 120 cycles over a bound of 100 gives a gap of 20. A horizon of 90
  // gives 0 rather than wrapping around.
  record.latency_gap_cycles = output.horizon_cycles > cycles ? output.horizon_cycles - cycles : 0;
}

void clear_progress(const PhaseRunOptions& options) {
  if (options.progress != nullptr) {
    options.progress->clear();
  }
}

}  // namespace

double percentile(std::span<const double> sorted, std::size_t percent) {
  const std::size_t count = sorted.size();
  // For example, 20 sorted values at 95 percent give (1900 + 99) / 100 = 19, so sorted[18]. One
  // value at 50 percent gives rank 1. The lower clamp covers percent 0. The list must be
  // non-empty, since the clamp needs count of at least 1.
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
  // The minimum is front() and the maximum is back() only because both timing lists are ascending.
  const PhaseFigures figures = phase_figures(problem, output);
  return fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} endpointLowerBoundCycles={} "
      "lowerBoundGapCycles={} neighborhoodImprovements={} rowWords={} maximumRowWords={} scheduleCodegenMinMs={:.3f} "
      "scheduleCodegenMedianMs={:.3f} scheduleCodegenP95Ms={:.3f} scheduleCodegenMaxMs={:.3f} "
      "validationMedianMs={:.3f} invariants=PASS",
      figures.phase, figures.transfers, figures.destinations, figures.initial_horizon_cycles, figures.horizon_cycles,
      figures.endpoint_lower_bound_cycles, figures.lower_bound_gap_cycles, figures.neighborhood_improvements,
      figures.row_words, figures.maximum_row_words, timings.scheduling_ms.front(),
      percentile(timings.scheduling_ms, 50), percentile(timings.scheduling_ms, 95), timings.scheduling_ms.back(),
      percentile(timings.validation_ms, 50));
}

std::expected<void, BenchError> run_phase(const ExchangeScheduleProblem& problem, std::uint16_t tile_count,
                                          const PhaseRunOptions& options, std::FILE* report) {
  // Warm-up outputs are thrown away; only their errors matter.
  for (std::size_t run = 0; run < options.warmup; ++run) {
    show_run(options, run);
    IPU_TRY_ASSIGN(const PhysicalExchangePhase output, schedule(tile_count, problem));
    IPU_TRY(validate(tile_count, problem, output));
  }
  std::vector<double> scheduling_ms;
  std::vector<double> validation_ms;
  // The record's lists are reserved as well, so the push_backs in the timed loop never allocate.
  IPU_TRY(reserve_durations(scheduling_ms, options.iterations));
  IPU_TRY(reserve_durations(validation_ms, options.iterations));
  if (options.record != nullptr) {
    IPU_TRY(reserve_durations(options.record->scheduling, options.iterations));
    IPU_TRY(reserve_durations(options.record->validation, options.iterations));
  }
  std::optional<PhysicalExchangePhase> reference;
  for (std::size_t k = 1; k <= options.iterations; ++k) {
    // Progress counts warm-up runs first, so timed run k is shown as 0-based run warmup + k - 1.
    show_run(options, options.warmup + k - 1);
    // The thread CPU clock is read just outside the monotonic measurement,
    // so reading it adds nothing to the measured duration.
    const std::chrono::nanoseconds scheduling_cpu = thread_cpu_time();
    const MonotonicInstant scheduled = monotonic_now();
    auto output = ipu_codegen::exchange::schedule_exchange_problem(tile_count, problem);
    // The duration is taken before the result is checked. A failed call still ends the run, but
    // its timing is never stored.
    const double scheduling = elapsed_ms(scheduled);
    const double scheduling_cpu_ms = duration_ms(thread_cpu_time() - scheduling_cpu);
    if (!output) {
      return std::unexpected(BenchError::scheduler(output.error().message()));
    }
    scheduling_ms.push_back(scheduling);

    const std::chrono::nanoseconds validation_cpu = thread_cpu_time();
    const MonotonicInstant validated = monotonic_now();
    const auto valid = ipu_codegen::exchange::validate_exchange_schedule(tile_count, problem, *output);
    // Both the validation duration and the record entries are stored before valid is checked. A
    // failing validation therefore leaves its run's timings in the record.
    validation_ms.push_back(elapsed_ms(validated));
    const double validation_cpu_ms = duration_ms(thread_cpu_time() - validation_cpu);
    if (options.record != nullptr) {
      options.record->scheduling.push_back({scheduling, scheduling_cpu_ms});
      options.record->validation.push_back({validation_ms.back(), validation_cpu_ms});
    }
    if (!valid) {
      return std::unexpected(BenchError::scheduler(valid.error().message()));
    }

    // The reference is set only at the end of run 1, so comparisons start with run 2. The last run
    // is compared before its output is used for the phase line.
    if (reference && !same_output(*reference, *output)) {
      return std::unexpected(BenchError::output_changed(problem.phase));
    }
    // The progress line is cleared before the dump so that report lines do not land on it.
    if (k == 1 && options.dump_tile) {
      clear_progress(options);
      IPU_TRY(dump_tile(problem, *output, *options.dump_tile, report));
    }
    if (k == 1 && options.observer != nullptr) {
      IPU_TRY(options.observer->first_run(problem, tile_count, *output));
    }
    // Sorting happens only here, after the last push, so the run-order lists in the record are
    // untouched. The phase line is built from the last output, which has just matched the
    // reference.
    if (k == options.iterations) {
      std::ranges::sort(scheduling_ms);
      std::ranges::sort(validation_ms);
      clear_progress(options);
      const std::string line = phase_line(problem, *output, {scheduling_ms, validation_ms});
      IPU_TRY(write_report_line(report, line));
      if (options.record != nullptr) {
        // The figures are recomputed from the same output the phase line used, so the line and the
        // record agree.
        options.record->figures = phase_figures(problem, *output);
        record_latency_bound(*options.record, tile_count, problem, *output);
      }
      if (options.observer != nullptr) {
        IPU_TRY(options.observer->phase_done(problem, line, options.record));
      }
    } else if (!reference) {
      // The first output is done with here, so it becomes the reference
      // without a copy; a single timed run compares nothing and keeps none.
      reference = std::move(*output);
    }
  }
  // This is reached only after the last timed run has written its phase line. With zero
  // iterations, nothing would be written.
  return {};
}

}  // namespace ploverkit
