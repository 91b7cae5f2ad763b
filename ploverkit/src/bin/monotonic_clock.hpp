#pragma once
// Time for the report: instants from the operating system's monotonic clock
// and the one conversion of a duration into milliseconds that every timing
// of the bench uses.
#include <chrono>

namespace ploverkit {

using MonotonicInstant = std::chrono::steady_clock::time_point;

[[nodiscard]] inline MonotonicInstant monotonic_now() { return std::chrono::steady_clock::now(); }

// The duration as whole seconds s and nanoseconds n (0 to 999,999,999),
// converted to milliseconds as (s + n / 1,000,000,000) x 1000 in double
// precision.
[[nodiscard]] double duration_ms(std::chrono::nanoseconds duration);

// The milliseconds from since to now.
[[nodiscard]] double elapsed_ms(MonotonicInstant since);

}  // namespace ploverkit
