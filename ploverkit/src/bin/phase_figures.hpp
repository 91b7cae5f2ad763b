#pragma once
// The figures of one scheduled phase that the report shows: counts taken
// from the problem and from the scheduler's output. The phase line and the
// JSON report both print them from here, so the two cannot disagree.
#include <cstddef>
#include <cstdint>

#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"

namespace ploverkit {

struct PhaseFigures {
  std::uint32_t phase = 0;
  std::size_t transfers = 0;
  // Destinations summed over the transfers.
  std::size_t destinations = 0;
  std::uint32_t initial_horizon_cycles = 0;
  std::uint32_t horizon_cycles = 0;
  std::uint32_t endpoint_lower_bound_cycles = 0;
  // The horizon above the endpoint bound, 0 when the bound exceeds it.
  std::uint32_t lower_bound_gap_cycles = 0;
  std::size_t neighborhood_improvements = 0;
  // Program words summed over all tiles, and the longest tile program.
  std::size_t row_words = 0;
  std::size_t maximum_row_words = 0;
};

[[nodiscard]] PhaseFigures phase_figures(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                                         const ipu_codegen::exchange::PhysicalExchangePhase& output);

}  // namespace ploverkit
