#include "bench_run.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ipu_exchange/try.hpp"
#include "json_report.hpp"
#include "monotonic_clock.hpp"
#include "path_text.hpp"
#include "phase_run.hpp"
#include "phase_selection.hpp"
#include "progress_line.hpp"
#include "report_files.hpp"
#include "report_lines.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;
using ipu_codegen::exchange::ExchangeScheduleTransfer;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::expected<void, BenchError> check_iterations(const Arguments& arguments) {
  if (arguments.iterations == 0) {
    return std::unexpected(BenchError::iterations_zero());
  }
  return {};
}

// The scheduler's snapshot check; its error ends the run with its own message.
std::expected<void, BenchError> check_snapshot(const ExchangeScheduleSnapshot& snapshot) {
  const auto checked = snapshot.validate();
  if (!checked) {
    return std::unexpected(BenchError::scheduler(checked.error().message()));
  }
  return {};
}

// With --first-iteration-only every transfer keeps only its first Repeat
// iteration's source address, so the scheduler sees no later iterations.
// The list is cut with erase rather than resize(1): resize can also grow,
// and g++ 12 warns about that growing path although an empty list never
// reaches it.
void keep_first_source_addresses(ExchangeScheduleSnapshot& snapshot) {
  for (ExchangeScheduleProblem& problem : snapshot.phases) {
    for (ExchangeScheduleTransfer& transfer : problem.transfers) {
      std::vector<std::uint32_t>& addresses = transfer.source_addresses;
      if (addresses.size() > 1) {
        addresses.erase(addresses.begin() + 1, addresses.end());
      }
    }
  }
}

// Opens the snapshot file and reads it as one JSON document.
std::expected<ExchangeScheduleSnapshot, BenchError> load_snapshot(const std::filesystem::path& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return std::unexpected(BenchError::open(path_text(path), std::strerror(errno)));
  }
  // The reader has its own buffer; a second one in stdio would only copy.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  auto snapshot = ipu_codegen::exchange::read_snapshot(file.get());
  if (!snapshot) {
    return std::unexpected(BenchError::parse(path_text(path), snapshot.error().message()));
  }
  return std::move(*snapshot);
}

// With --keep-going a failed phase leaves one line in the report, its error
// as a JSON string so that any message can be read back, and the usual
// error on standard error, named by its phase.
std::expected<void, BenchError> report_phase_error(std::FILE* report, std::uint32_t phase, const BenchError& error) {
  IPU_TRY(write_report_line(report, fmt::format("phase={} error={}", phase, json_string(error.message()))));
  fmt::print(stderr, "Error: phase {}: {}\n", phase, error.message());
  return {};
}

// The report of a run that ends with an error is saved too; should saving
// fail as well, both errors are shown, this one first.
void save_failed_run(std::optional<JsonReport>& json, double total_ms) {
  if (!json) {
    return;
  }
  const auto saved = json->save(total_ms, 1);
  if (!saved) {
    std::fputs(error_report(saved.error()).c_str(), stderr);
  }
}

}  // namespace

std::expected<RunOutcome, BenchError> run_bench(const Arguments& arguments, std::FILE* report) {
  IPU_TRY(check_iterations(arguments));
  IPU_TRY_ASSIGN(ExchangeScheduleSnapshot snapshot, load_snapshot(arguments.snapshot));
  // The snapshot's content is checked here, right after reading and before
  // any option changes the snapshot, so that a defective snapshot is
  // rejected before the header line.
  IPU_TRY(check_snapshot(snapshot));
  if (arguments.first_iteration_only) {
    keep_first_source_addresses(snapshot);
  }
  IPU_TRY_ASSIGN(const PhaseSelection selection, select_phases(snapshot, arguments.phases));
  std::optional<JsonReport> json;
  if (arguments.json) {
    IPU_TRY_ASSIGN(JsonReport started, JsonReport::start(arguments));
    json.emplace(std::move(started));
  }

  const std::string snapshot_text = path_text(arguments.snapshot);
  const std::string header = header_line(HeaderFields{
      .snapshot = snapshot_text,
      .tiles = snapshot.tile_count,
      .phases = selection.size(),
      .warmup = arguments.warmup,
      .iterations = arguments.iterations,
      .repeat_aware = !arguments.first_iteration_only,
  });
  IPU_TRY_ASSIGN(ReportFiles files, ReportFiles::open(arguments, header));
  IPU_TRY(write_report_line(report, header));
  const MonotonicInstant start = monotonic_now();
  ProgressLine progress(stderr, start);
  // The selected phases run one after another between the header and the
  // total line; the total time covers all of their work.
  bool any_failed = false;
  for (std::size_t index = 0; index < selection.size(); ++index) {
    const ExchangeScheduleProblem& problem = *selection[index];
    PhaseRunOptions options{arguments.warmup, arguments.iterations, arguments.dump_tile};
    // The HTML summary shows the record's figures also when no JSON report
    // keeps them.
    PhaseRecord summary_only;
    summary_only.phase = problem.phase;
    options.record = json ? &json->add_phase(problem.phase) : (files.summarizes() ? &summary_only : nullptr);
    options.progress = &progress;
    options.observer = files.any() ? &files : nullptr;
    progress.begin_phase(index, selection.size(), problem.phase, arguments.warmup + arguments.iterations,
                         arguments.warmup);
    const auto ran = run_phase(problem, snapshot.tile_count, options, report);
    if (ran) {
      continue;
    }
    progress.clear();
    if (options.record != nullptr) {
      options.record->error = ran.error().message();
    }
    if (!arguments.keep_going) {
      save_failed_run(json, elapsed_ms(start));
      return std::unexpected(ran.error());
    }
    IPU_TRY(report_phase_error(report, problem.phase, ran.error()));
    any_failed = true;
  }
  progress.clear();
  if (const auto finished = files.finish(); !finished) {
    save_failed_run(json, elapsed_ms(start));
    return std::unexpected(finished.error());
  }
  const double total_ms = elapsed_ms(start);
  IPU_TRY(write_report_line(report, total_line(total_ms)));
  if (json) {
    IPU_TRY(json->save(total_ms, any_failed ? 1 : 0));
  }
  return any_failed ? RunOutcome::SomePhasesFailed : RunOutcome::AllPhasesPassed;
}

}  // namespace ploverkit
