#pragma once
// The mean and spread of a phase's timed durations, which tell whether the
// order statistics of the phase line (percentile(), phase_run.hpp) are to be
// trusted: a large coefficient of variation means a noisy machine.
#include <span>

namespace ploverkit {

struct Spread {
  double mean = 0;
  // The sample standard deviation (divisor n - 1); 0 for fewer than two
  // values, which show no spread.
  double stddev = 0;
  // stddev / mean; 0 when the mean is 0.
  double cv = 0;
};

// The spread of a non-empty list in any order.
[[nodiscard]] Spread spread(std::span<const double> values);

}  // namespace ploverkit
