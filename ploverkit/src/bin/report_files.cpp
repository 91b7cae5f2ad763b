#include "report_files.hpp"

#include "ipu_exchange/try.hpp"

namespace ploverkit {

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
                                                        std::string_view line) {
  if (html_) {
    html_->add_summary(PhaseSummary::from_phase_line(problem.phase, line));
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
