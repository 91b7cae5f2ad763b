#include "command_line.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <sstream>

namespace ploverkit {
namespace {

constexpr int usage_error_status = 2;

// Stock CLI11 reads "-1" into an unsigned option as its wrapped value, "010"
// as octal, "0x10" as hexadecimal and accepts "+5". This check accepts only
// base-10 digits within Unsigned's range, and hands CLI11 the canonical
// decimal text so that its own conversion cannot reinterpret it.
template <class Unsigned>
CLI::Validator unsigned_decimal() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* const end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (text.empty() || stop != end || error == std::errc::invalid_argument) {
          return fmt::format("'{}' is not an unsigned decimal integer", text);
        }
        constexpr std::uint64_t maximum = std::numeric_limits<Unsigned>::max();
        if (error == std::errc::result_out_of_range || value > maximum) {
          return fmt::format("{} is outside 0..{}", text, maximum);
        }
        text = fmt::to_string(value);
        return {};
      },
      "", "unsigned decimal");
}

}  // namespace

std::expected<Arguments, ParserExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app("Replay and validate production exchange scheduling without IPU hardware", "ploverkit");
  app.set_version_flag("-V,--version", "ploverkit 0.1.0");

  Arguments arguments;
  std::string snapshot;
  std::size_t dump_tile = 0;
  app.add_option("SNAPSHOT", snapshot, "JSON snapshot written by quellard --export-exchange-schedule")
      ->required()
      ->type_name("PATH");
  // One ID per occurrence, collected over all occurrences: expected(1)
  // makes the help text show a single value, TakeAll keeps every one.
  app.add_option("--phase", arguments.phases,
                 "Run only this physical exchange phase ID; repeat the option for more phases")
      ->type_name("<PHASE>")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false)
      ->transform(unsigned_decimal<std::uint32_t>());
  app.add_option("--warmup", arguments.warmup, "Untimed scheduler/codegen runs before measurement")
      ->type_name("<WARMUP>")
      ->transform(unsigned_decimal<std::size_t>())
      ->capture_default_str();
  app.add_option("--iterations", arguments.iterations, "Timed scheduler/codegen runs per selected phase")
      ->type_name("<ITERATIONS>")
      ->transform(unsigned_decimal<std::size_t>())
      ->capture_default_str();
  app.add_flag("--first-iteration-only", arguments.first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe scheduler "
               "behavior used before Repeat-aware memory-element hazard checking");
  CLI::Option* const dump_tile_option =
      app.add_option("--dump-tile", dump_tile, "Decode the generated exchange program for this logical tile")
          ->type_name("<DUMP_TILE>")
          ->transform(unsigned_decimal<std::size_t>());
  std::string json;
  CLI::Option* const json_option =
      app.add_option("--json", json, "Also write the run's results as a JSON report to this file")->type_name("<FILE>");
  app.add_flag("--keep-going", arguments.keep_going,
               "Report a failing phase and go on with the next one; the exit status is 1 if any phase failed");
  std::string trace;
  std::string html;
  CLI::Option* const trace_option =
      app.add_option("--trace", trace,
                     "Write the schedule of every selected phase as a Chrome Trace Event file (gzip when FILE ends "
                     "in .gz); 1 cycle is shown as 1 microsecond")
          ->type_name("<FILE>");
  CLI::Option* const html_option =
      app.add_option("--html", html, "Write a self-contained HTML report of every selected phase")->type_name("<FILE>");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& exit) {
    std::ostringstream standard_output;
    std::ostringstream standard_error;
    // CLI11 answers help and version with 0 and each kind of usage error
    // with its own code; the bench has one status for all usage errors.
    const int code = app.exit(exit, standard_output, standard_error);
    return std::unexpected(ParserExit{code == 0 ? 0 : usage_error_status, standard_output.str(), standard_error.str()});
  }
  arguments.snapshot = snapshot;
  if (dump_tile_option->count() != 0) {
    arguments.dump_tile = dump_tile;
  }
  if (json_option->count() != 0) {
    arguments.json = json;
  }
  if (trace_option->count() != 0) {
    arguments.trace = trace;
  }
  if (html_option->count() != 0) {
    arguments.html = html;
  }
  return arguments;
}

}  // namespace ploverkit
