#include "report_lines.hpp"

#include <fmt/format.h>

namespace ploverkit {

std::string header_line(const HeaderFields& fields) {
  return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}", fields.snapshot,
                     fields.tiles, fields.phases, fields.warmup, fields.iterations, fields.repeat_aware);
}

std::string total_line(double total_ms) { return fmt::format("totalMs={:.3f}", total_ms); }

void write_report_line(std::FILE* report, std::string_view line) {
  fmt::print(report, "{}\n", line);
  std::fflush(report);
}

}  // namespace ploverkit
