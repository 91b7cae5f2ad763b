#include <cstdio>

#include "bench_error.hpp"
#include "bench_run.hpp"
#include "command_line.hpp"

int main(int argc, char** argv) {
  const auto arguments = ploverkit::parse_command_line(argc, argv);
  if (!arguments) {
    std::fputs(arguments.error().standard_output.c_str(), stdout);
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
