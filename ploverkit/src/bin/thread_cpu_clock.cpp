#include "thread_cpu_clock.hpp"

#include <time.h>

namespace ploverkit {

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  // Linux always provides this clock for the calling thread; should it ever
  // fail, the zeroed value reads as no CPU time rather than garbage.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace ploverkit
