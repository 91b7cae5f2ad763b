#pragma once
// One run of the bench, from the parsed command line to the total line:
// read the snapshot, apply the options to it, select the phases, print the
// header line, run the selected phases and print the total line.
//
// Everything that can stop the run before the header line does so before
// anything is printed; an error after it leaves the lines already printed.
//
// With --keep-going a failing phase is reported in place of its phase line
// and the run goes on; with --json the run's results are also saved as a
// JSON report at its end, whether it ends well or not.
#include <cstdint>
#include <cstdio>
#include <expected>

#include "bench_error.hpp"
#include "command_line.hpp"

namespace ploverkit {

// How a run that printed its total line ended: with --keep-going some
// phases may have failed, each already reported.
enum class RunOutcome : std::uint8_t { AllPhasesPassed, SomePhasesFailed };

// Runs the bench, writing the report to report.
[[nodiscard]] std::expected<RunOutcome, BenchError> run_bench(const Arguments& arguments, std::FILE* report);

}  // namespace ploverkit
