#include <cstdio>
#include <exception>
#include <string>

#include "bench_error.hpp"
#include "bench_run.hpp"
#include "command_line.hpp"
#include "report_lines.hpp"

namespace {

// The bench's work proper; errors come back as values.
int run_command(int argc, char** argv) {
  const auto arguments = ploverkit::parse_command_line(argc, argv);
  if (!arguments) {
    // Help and version text are output like the report: losing them fails.
    const std::string& text = arguments.error().standard_output;
    if (!text.empty()) {
      const auto written = ploverkit::write_report_text(stdout, text);
      if (!written) {
        std::fputs(ploverkit::error_report(written.error()).c_str(), stderr);
        return 1;
      }
    }
    std::fputs(arguments.error().standard_error.c_str(), stderr);
    return arguments.error().status;
  }
  const auto run = ploverkit::run_bench(*arguments, stdout);
  if (!run) {
    std::fputs(ploverkit::error_report(run.error()).c_str(), stderr);
    return 1;
  }
  return *run == ploverkit::RunOutcome::AllPhasesPassed ? 0 : 1;
}

}  // namespace

// Nothing is meant to throw; should anything still do, the run ends as an
// error of the run instead of an abort.
int main(int argc, char** argv) {
  try {
    return run_command(argc, argv);
  } catch (const std::exception& exception) {
    std::fprintf(stderr, "Error: unexpected failure: %s\n", exception.what());
  } catch (...) {
    std::fputs("Error: unexpected failure\n", stderr);
  }
  return 1;
}
