#include "run_statistics.hpp"

#include <cmath>

namespace ploverkit {

Spread spread(std::span<const double> values) {
  const auto count = static_cast<double>(values.size());
  double sum = 0;
  for (const double value : values) {
    sum += value;
  }
  Spread result{.mean = sum / count};
  if (values.size() < 2) {
    return result;
  }
  // Two passes: the squared deviations from the known mean do not lose the
  // precision that a running sum of squares would on close values.
  double squares = 0;
  for (const double value : values) {
    squares += (value - result.mean) * (value - result.mean);
  }
  result.stddev = std::sqrt(squares / (count - 1));
  result.cv = result.mean == 0 ? 0 : result.stddev / result.mean;
  return result;
}

}  // namespace ploverkit
