/*
 * Feeds the optional trace and HTML files from the bench's phase runs. open() creates only the
 * writers the arguments name. first_run() computes a phase's timeline once and hands it to each
 * open writer, while phase_done() feeds only the HTML report's summary. finish() ends the trace
 * before the HTML report, and each step returns a writer's failure as a BenchError.
 */
#include "report_files.hpp"

#include <fmt/format.h>

#include <vector>

#include "ipu_exchange/try.hpp"
#include "run_statistics.hpp"

namespace ploverkit {
namespace {

// The figures of the JSON report that the phase line does not show: the
// spread of the timed scheduling runs and the latency-aware lower bound.
void add_record_figures(PhaseSummary& summary, const PhaseRecord& record) {
  // spread() needs a non-empty list, so a record without timed scheduling runs adds none of the
  // three figures. Example: runs of 10.0 and 12.0 ms give mean 11.000, stddev 1.414 (the square
  // root of 2 over 1) and cv 0.129.
  if (!record.scheduling.empty()) {
    std::vector<double> scheduling;
    for (const TimedCall& call : record.scheduling) {
      scheduling.push_back(call.real_ms);
    }
    const Spread timing = spread(scheduling);
    summary.figures.push_back({"scheduleCodegenMeanMs", fmt::format("{:.3f}", timing.mean)});
    summary.figures.push_back({"scheduleCodegenStddevMs", fmt::format("{:.3f}", timing.stddev)});
    summary.figures.push_back({"scheduleCodegenCv", fmt::format("{:.3f}", timing.cv)});
  }
  // The two latency figures come together or not at all; a record with only one of them set adds
  // neither.
  if (record.latency_lower_bound_cycles && record.latency_gap_cycles) {
    summary.figures.push_back({"latencyLowerBoundCycles", fmt::to_string(*record.latency_lower_bound_cycles)});
    summary.figures.push_back({"latencyGapCycles", fmt::to_string(*record.latency_gap_cycles)});
  }
}

}  // namespace

std::expected<ReportFiles, BenchError> ReportFiles::open(const Arguments& arguments, std::string_view header) {
  ReportFiles files;
  if (arguments.trace) {
    IPU_TRY_ASSIGN(TraceWriter trace, TraceWriter::create(*arguments.trace));
    files.trace_ = std::move(trace);
  }
  if (arguments.html) {
    IPU_TRY_ASSIGN(HtmlReport html, HtmlReport::create(*arguments.html, header));
    files.html_ = std::move(html);
  }
  return files;
}

std::expected<void, BenchError> ReportFiles::first_run(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                                                       std::uint16_t tile_count,
                                                       const ipu_codegen::exchange::PhysicalExchangePhase& output) {
  // Computed even when neither file is open, so its failure is returned either way; both writers
  // get the same timeline.
  IPU_TRY_ASSIGN(const PhaseTimeline timeline, phase_timeline(problem, tile_count, output));
  if (trace_) {
    trace_->write_phase(problem, output, timeline);
  }
  if (html_) {
    html_->write_phase(problem, output, timeline);
  }
  return {};
}

std::expected<void, BenchError> ReportFiles::phase_done(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                                                        std::string_view line, const PhaseRecord* record) {
  if (html_) {
    // Starts from the phase line already printed; a null record leaves the summary with only what
    // from_phase_line takes from that line.
    PhaseSummary summary = PhaseSummary::from_phase_line(problem.phase, line);
    if (record != nullptr) {
      add_record_figures(summary, *record);
    }
    html_->add_summary(std::move(summary));
  }
  return {};
}

std::expected<void, BenchError> ReportFiles::finish() {
  if (trace_) {
    IPU_TRY(trace_->finish());
  }
  if (html_) {
    IPU_TRY(html_->finish());
  }
  return {};
}

}  // namespace ploverkit
