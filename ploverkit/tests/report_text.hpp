#pragma once
// Reading the bench's report in tests: its lines, the shape of a phase line
// and the values of its fields.
#include <cstddef>
#include <string>
#include <vector>

#include "std_regex.hpp"

namespace ploverkit::test_support {

// The lines of text, each without its newline; a last line without one counts too.
inline std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every key of a phase line in its order, counts in decimal and times with
// exactly three decimals.
inline bool is_phase_line(const std::string& line) {
  static const std::regex pattern(
      "phase=\\d+ transfers=\\d+ destinations=\\d+ initialHorizonCycles=\\d+ horizonCycles=\\d+ "
      "endpointLowerBoundCycles=\\d+ lowerBoundGapCycles=\\d+ neighborhoodImprovements=\\d+ rowWords=\\d+ "
      "maximumRowWords=\\d+ scheduleCodegenMinMs=\\d+\\.\\d{3} scheduleCodegenMedianMs=\\d+\\.\\d{3} "
      "scheduleCodegenP95Ms=\\d+\\.\\d{3} scheduleCodegenMaxMs=\\d+\\.\\d{3} validationMedianMs=\\d+\\.\\d{3} "
      "invariants=PASS");
  return std::regex_match(line, pattern);
}

inline bool is_total_line(const std::string& line) {
  static const std::regex pattern("totalMs=\\d+\\.\\d{3}");
  return std::regex_match(line, pattern);
}

// The value of one "key=value" field of a report line.
inline std::string report_field(const std::string& line, const std::string& key) {
  const std::string prefix = key + "=";
  std::size_t start = line.starts_with(prefix) ? 0 : line.find(" " + prefix);
  if (start == std::string::npos) {
    return "<no " + key + ">";
  }
  start += line.starts_with(prefix) ? prefix.size() : prefix.size() + 1;
  return line.substr(start, line.find(' ', start) - start);
}

// The phase line without its timing fields, which differ between runs.
inline std::string untimed_part(const std::string& phase_line) {
  return phase_line.substr(0, phase_line.find(" scheduleCodegenMinMs="));
}

}  // namespace ploverkit::test_support
