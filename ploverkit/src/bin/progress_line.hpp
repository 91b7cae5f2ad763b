#pragma once
// The line on standard error that tells someone watching a long run where it
// is: which phase of how many, which run of that phase, and the time spent.
//
// It is drawn only when its stream is a terminal, so pipes and files see
// nothing of it. It is redrawn only between runs, never inside a timed call,
// and at most a few times a second, so that drawing it costs the measured
// calls nothing. Whoever writes a report line clears it first, so the report
// on a shared terminal stays clean.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "monotonic_clock.hpp"

namespace ploverkit {

class ProgressLine {
 public:
  // Draws on stream only when it is a terminal; times are counted from start.
  ProgressLine(std::FILE* stream, MonotonicInstant start);

  // Phase index (0-based) of count, with its ID and its number of runs
  // (warm-up and timed).
  void begin_phase(std::size_t index, std::size_t count, std::uint32_t phase, std::size_t runs, std::size_t warmup);
  // Before run (0-based) of the current phase.
  void before_run(std::size_t run);
  // Removes the line, if one is shown.
  void clear();

 private:
  void draw(std::size_t run);

  std::FILE* stream_;
  bool enabled_;
  MonotonicInstant start_;
  MonotonicInstant last_draw_{};
  bool shown_ = false;
  std::size_t index_ = 0;
  std::size_t count_ = 0;
  std::uint32_t phase_ = 0;
  std::size_t runs_ = 0;
  std::size_t warmup_ = 0;
};

}  // namespace ploverkit
