/*
 * Fills PhaseFigures from the problem's transfers and from the scheduler's output, summing
 * destinations over the transfers and program words over the tiles.
 */
#include "phase_figures.hpp"

#include <algorithm>

namespace ploverkit {

PhaseFigures phase_figures(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                           const ipu_codegen::exchange::PhysicalExchangePhase& output) {
  PhaseFigures figures;
  figures.phase = problem.phase;
  figures.transfers = problem.transfers.size();
  figures.initial_horizon_cycles = output.initial_horizon_cycles;
  figures.horizon_cycles = output.horizon_cycles;
  figures.endpoint_lower_bound_cycles = output.endpoint_lower_bound_cycles;
  // The gap is clamped rather than allowed to wrap: horizon 120 with bound 100 gives 20, and
  // horizon 90 with bound 100 gives 0.
  figures.lower_bound_gap_cycles = output.horizon_cycles > output.endpoint_lower_bound_cycles
                                       ? output.horizon_cycles - output.endpoint_lower_bound_cycles
                                       : 0;
  figures.neighborhood_improvements = output.neighborhood_improvements;
  for (const auto& transfer : problem.transfers) {
    figures.destinations += transfer.destinations.size();
  }
  // With no programs, both row_words and maximum_row_words stay 0.
  for (const auto& program : output.programs) {
    figures.row_words += program.size();
    figures.maximum_row_words = std::max(figures.maximum_row_words, program.size());
  }
  return figures;
}

}  // namespace ploverkit
