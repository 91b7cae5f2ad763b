#include "bench_run.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ipu_exchange/try.hpp"
#include "monotonic_clock.hpp"
#include "path_text.hpp"
#include "phase_run.hpp"
#include "phase_selection.hpp"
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
void keep_first_source_addresses(ExchangeScheduleSnapshot& snapshot) {
  for (ExchangeScheduleProblem& problem : snapshot.phases) {
    for (ExchangeScheduleTransfer& transfer : problem.transfers) {
      if (!transfer.source_addresses.empty()) {
        transfer.source_addresses.resize(1);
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

}  // namespace

std::expected<void, BenchError> run_bench(const Arguments& arguments, std::FILE* report) {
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

  const std::string snapshot_text = path_text(arguments.snapshot);
  IPU_TRY(write_report_line(report, header_line(HeaderFields{
                                .snapshot = snapshot_text,
                                .tiles = snapshot.tile_count,
                                .phases = selection.size(),
                                .warmup = arguments.warmup,
                                .iterations = arguments.iterations,
                                .repeat_aware = !arguments.first_iteration_only,
                            })));
  const MonotonicInstant start = monotonic_now();
  // The selected phases run one after another between the header and the
  // total line; the total time covers all of their work.
  const PhaseRunOptions options{arguments.warmup, arguments.iterations, arguments.dump_tile};
  for (const ExchangeScheduleProblem* problem : selection) {
    IPU_TRY(run_phase(*problem, snapshot.tile_count, options, report));
  }
  IPU_TRY(write_report_line(report, total_line(elapsed_ms(start))));
  return {};
}

}  // namespace ploverkit
