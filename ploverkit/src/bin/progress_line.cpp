#include "progress_line.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

namespace ploverkit {
namespace {

// Redrawing more often than this shows nothing a reader could follow, and
// each redraw is a system call between two measured calls.
constexpr std::chrono::milliseconds redraw_interval{100};

// Carriage return, then erase to the end of the line.
constexpr const char* erase_line = "\r\x1b[K";

}  // namespace

ProgressLine::ProgressLine(std::FILE* stream, MonotonicInstant start)
    : stream_(stream), enabled_(isatty(fileno(stream)) == 1), start_(start) {}

void ProgressLine::begin_phase(std::size_t index, std::size_t count, std::uint32_t phase, std::size_t runs,
                               std::size_t warmup) {
  index_ = index;
  count_ = count;
  phase_ = phase;
  runs_ = runs;
  warmup_ = warmup;
  // The first run of every phase is drawn whatever the interval says.
  last_draw_ = MonotonicInstant{};
}

void ProgressLine::before_run(std::size_t run) {
  if (!enabled_) {
    return;
  }
  const MonotonicInstant now = monotonic_now();
  if (last_draw_ != MonotonicInstant{} && now - last_draw_ < redraw_interval) {
    return;
  }
  last_draw_ = now;
  draw(run);
}

void ProgressLine::draw(std::size_t run) {
  const char* const kind = run < warmup_ ? "warm-up" : "timed";
  fmt::print(stream_, "{}phase {}/{} (ID {}) run {}/{} ({}) elapsed {:.1f} s", erase_line, index_ + 1, count_, phase_,
             run + 1, runs_, kind, elapsed_ms(start_) / 1000.0);
  std::fflush(stream_);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) {
    return;
  }
  std::fputs(erase_line, stream_);
  std::fflush(stream_);
  shown_ = false;
}

}  // namespace ploverkit
