#pragma once
// The JSON report of a run, for keeping results and comparing runs:
//
// - "context": the bench's build, the machine, the date, the snapshot's
//   path, size and SHA-256, and the options of the run;
// - "phases": per selected phase in run order, the phase line's figures and
//   statistics under their report keys, every timed duration in run order,
//   mean, standard deviation and coefficient of variation of the scheduling
//   durations, and the error that ended the phase (null when none did);
// - "benchmarks": every timed call as one entry in the format that Google
//   Benchmark's JSON output uses, so its comparison tools read two reports
//   as they are: "phase/ID/schedule" and "phase/ID/validation", one
//   repetition per timed run, the thread CPU time of the same call beside
//   its monotonic duration;
// - "totalMs" and "exitStatus".
//
// The report is built while the run goes on and saved once at its end,
// also when a phase fails, with what was done by then.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench_error.hpp"
#include "command_line.hpp"
#include "file_digest.hpp"
#include "phase_record.hpp"
#include "report_file.hpp"
#include "run_context.hpp"

namespace ploverkit {

// Everything the document is written from.
struct RunReport {
  RunContext context;
  std::string snapshot_path;  // as text
  FileDigest snapshot;
  Arguments arguments;
  std::vector<PhaseRecord> phases;
  double total_ms = 0;
  int exit_status = 0;
};

// The whole document, compact, without a final newline.
[[nodiscard]] std::string json_report_text(const RunReport& report);

// text as a JSON string literal, quotes included.
[[nodiscard]] std::string json_string(std::string_view text);

class JsonReport {
 public:
  // Creates the report's file (so an unwritable path fails before any work)
  // and takes the snapshot's digest and the run's context.
  [[nodiscard]] static std::expected<JsonReport, BenchError> start(const Arguments& arguments);

  // A new phase record at the end of the list, for the run loop to fill.
  PhaseRecord& add_phase(std::uint32_t phase);

  // Writes the document and renames it into place.
  [[nodiscard]] std::expected<void, BenchError> save(double total_ms, int exit_status);

 private:
  JsonReport(RunReport report, ReportFile file) : report_(std::move(report)), file_(std::move(file)) {}

  RunReport report_;
  ReportFile file_;
};

}  // namespace ploverkit
