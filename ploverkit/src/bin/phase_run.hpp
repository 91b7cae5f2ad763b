#pragma once
// The run of one selected phase: warm-up runs, timed runs of the scheduler
// and of the independent validation, the check that every timed run gives
// the first run's output, the optional dump of one tile, and the phase line
// with its figures and timing statistics.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "bench_error.hpp"
#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "phase_record.hpp"
#include "progress_line.hpp"

namespace ploverkit {

struct PhaseRunOptions {
  std::size_t warmup = 0;
  std::size_t iterations = 1;  // at least 1
  std::optional<std::size_t> dump_tile;
  // When given, receives every timed call and the phase line's figures.
  PhaseRecord* record = nullptr;
  // When given, shown before each run and cleared before each report line.
  ProgressLine* progress = nullptr;
};

// Runs one problem and writes its dump lines (if asked) and its phase line.
[[nodiscard]] std::expected<void, BenchError> run_phase(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                                                        std::uint16_t tile_count, const PhaseRunOptions& options,
                                                        std::FILE* report);

// The nearest-rank percentile of an ascending, non-empty list: the element at
// rank ceil(n * percent / 100), clamped to 1..n.
[[nodiscard]] double percentile(std::span<const double> sorted, std::size_t percent);

// Timings of one phase in milliseconds, each list ascending and non-empty.
struct PhaseTimings {
  std::span<const double> scheduling_ms;
  std::span<const double> validation_ms;
};

// "phase=... invariants=PASS" for the problem, its last output and the timings.
[[nodiscard]] std::string phase_line(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                                     const ipu_codegen::exchange::PhysicalExchangePhase& output,
                                     const PhaseTimings& timings);

// True when two outputs agree in every field the determinism check compares
// (the improvement figures are not compared).
[[nodiscard]] bool same_output(const ipu_codegen::exchange::PhysicalExchangePhase& a,
                               const ipu_codegen::exchange::PhysicalExchangePhase& b);

}  // namespace ploverkit
