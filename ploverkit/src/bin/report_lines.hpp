#pragma once
// The lines of the bench's report on standard output. Each line is written
// whole and flushed at once, so a report read through a pipe shows every
// line as soon as it is known, not when the run ends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "bench_error.hpp"

namespace ploverkit {

struct HeaderFields {
  std::string_view snapshot;  // the path as text
  std::uint16_t tiles;
  std::size_t phases;
  std::size_t warmup;
  std::size_t iterations;
  bool repeat_aware;
};

// "snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}"
[[nodiscard]] std::string header_line(const HeaderFields& fields);

// "totalMs={}" with exactly three decimals.
[[nodiscard]] std::string total_line(double total_ms);

// Writes line and a newline to report and flushes it. A report that cannot
// be written (a full disk, a closed standard output) fails
// with WriteOutput and the operating system's reason.
[[nodiscard]] std::expected<void, BenchError> write_report_line(std::FILE* report, std::string_view line);

// Writes text as it is and flushes it, failing like write_report_line.
[[nodiscard]] std::expected<void, BenchError> write_report_text(std::FILE* report, std::string_view text);

}  // namespace ploverkit
