#pragma once
// The CPU time the calling thread has used, read beside the monotonic clock
// so that a report can tell time spent computing from time spent waiting
// (for the processor, for memory paged in, for other programs).
#include <chrono>

namespace ploverkit {

// The calling thread's CPU time since it started.
[[nodiscard]] std::chrono::nanoseconds thread_cpu_time();

}  // namespace ploverkit
