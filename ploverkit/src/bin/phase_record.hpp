#pragma once
// What the run loop keeps of one phase for the JSON report: every timed call
// in run order, the figures of the phase line, and the error that ended the
// phase, if one did.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "phase_figures.hpp"

namespace ploverkit {

// One timed call: its monotonic duration and the thread CPU time it used,
// both in milliseconds.
struct TimedCall {
  double real_ms = 0;
  double cpu_ms = 0;
};

struct PhaseRecord {
  std::uint32_t phase = 0;
  // Present once the phase line has been printed.
  std::optional<PhaseFigures> figures;
  // The latency-aware lower bound of the phase and the horizon above it
  // (never below 0), computed after the timed runs; absent with the figures.
  std::optional<std::uint32_t> latency_lower_bound_cycles;
  std::optional<std::uint32_t> latency_gap_cycles;
  // The timed runs done, in run order.
  std::vector<TimedCall> scheduling;
  std::vector<TimedCall> validation;
  // The message of the error that ended the phase.
  std::optional<std::string> error;
};

}  // namespace ploverkit
