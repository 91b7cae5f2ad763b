/*
 * Converts steady-clock durations to milliseconds and measures the time elapsed since a stored
 * instant.
 */
#include "monotonic_clock.hpp"

#include <cstdint>

namespace ploverkit {

double duration_ms(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // For example, 2,500,000,000 ns splits into s = 2 and n = 500,000,000, which gives 2500 ms.
  const auto nanoseconds = duration - seconds;
  return (static_cast<double>(static_cast<std::uint64_t>(seconds.count())) +
          static_cast<double>(nanoseconds.count()) / 1'000'000'000.0) *
         1000.0;
}

double elapsed_ms(MonotonicInstant since) { return duration_ms(monotonic_now() - since); }

}  // namespace ploverkit
