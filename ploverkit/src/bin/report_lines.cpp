/*
 * Formats the report's header and total lines and writes text to the report stream. Each write is
 * flushed at once, and a short write or a failed flush becomes a WriteOutput error.
 */
#include "report_lines.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ploverkit {

std::string header_line(const HeaderFields& fields) {
  return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}", fields.snapshot,
                     fields.tiles, fields.phases, fields.warmup, fields.iterations, fields.repeat_aware);
}

std::string total_line(double total_ms) { return fmt::format("totalMs={:.3f}", total_ms); }

std::expected<void, BenchError> write_report_line(std::FILE* report, std::string_view line) {
  return write_report_text(report, fmt::format("{}\n", line));
}

std::expected<void, BenchError> write_report_text(std::FILE* report, std::string_view text) {
  // Cleared first so that a stale errno from an earlier call is not given as this failure's
  // reason.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), report) != text.size() || std::fflush(report) != 0) {
    // A stream that fails without saying why still fails.
    return std::unexpected(BenchError::write_output(errno != 0 ? std::strerror(errno) : "unknown write error"));
  }
  return {};
}

}  // namespace ploverkit
