#pragma once
// One run of the bench, from the parsed command line to the total line:
// read the snapshot, apply the options to it, select the phases, print the
// header line, run the selected phases and print the total line.
//
// Everything that can stop the run before the header line does so before
// anything is printed; an error after it leaves the lines already printed.
#include <cstdio>
#include <expected>

#include "bench_error.hpp"
#include "command_line.hpp"

namespace ploverkit {

// Runs the bench, writing the report to report.
[[nodiscard]] std::expected<void, BenchError> run_bench(const Arguments& arguments, std::FILE* report);

}  // namespace ploverkit
