#pragma once
// The bench's command line: what it accepts, and what the parser answers
// when it ends the program itself (help, version, usage errors).
//
// Every numeric value must be a plain unsigned decimal integer within the
// option's range; signs, hexadecimal and values that would wrap are usage
// errors naming the option.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ploverkit {

struct Arguments {
  // The snapshot file to read, as typed.
  std::filesystem::path snapshot;
  // Phase IDs given with --phase, in command-line order; empty selects all.
  std::vector<std::uint32_t> phases;
  // Untimed runs per selected phase.
  std::size_t warmup = 0;
  // Timed runs per selected phase.
  std::size_t iterations = 1;
  // Ignore sender addresses after the first Repeat iteration.
  bool first_iteration_only = false;
  // Logical tile whose generated program is dumped.
  std::optional<std::size_t> dump_tile;
  // Where to write the JSON report of the run; absent writes none.
  std::optional<std::filesystem::path> json;
  // A failing phase is reported and the run goes on with the next one.
  bool keep_going = false;
  // Files for the trace of the schedules and the HTML report, as typed.
  std::optional<std::filesystem::path> trace;
  std::optional<std::filesystem::path> html;
};

// The parser ending the program: help or version text on standard output
// with status 0, or a usage error on standard error with status 2.
struct ParserExit {
  int status;
  std::string standard_output;
  std::string standard_error;
};

[[nodiscard]] std::expected<Arguments, ParserExit> parse_command_line(int argc, const char* const* argv);

}  // namespace ploverkit
