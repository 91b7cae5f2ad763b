#pragma once
// The files the bench writes besides its report when asked to (--trace,
// --html). They are opened before the header line, so that a path that
// cannot be written ends the run before it starts, fed from the first timed
// run of every phase and closed after the last phase.
#include <expected>
#include <optional>
#include <string_view>

#include "bench_error.hpp"
#include "command_line.hpp"
#include "html_report.hpp"
#include "phase_run.hpp"
#include "trace_writer.hpp"

namespace ploverkit {

class ReportFiles final : public PhaseObserver {
 public:
  // Opens the files the arguments name; header is the report's header line.
  [[nodiscard]] static std::expected<ReportFiles, BenchError> open(const Arguments& arguments, std::string_view header);

  // True when there is at least one file to write.
  [[nodiscard]] bool any() const { return trace_.has_value() || html_.has_value(); }
  // True when phase records feed a summary (the HTML report's).
  [[nodiscard]] bool summarizes() const { return html_.has_value(); }

  [[nodiscard]] std::expected<void, BenchError> first_run(
      const ipu_codegen::exchange::ExchangeScheduleProblem& problem, std::uint16_t tile_count,
      const ipu_codegen::exchange::PhysicalExchangePhase& output) override;
  [[nodiscard]] std::expected<void, BenchError> phase_done(
      const ipu_codegen::exchange::ExchangeScheduleProblem& problem, std::string_view line,
      const PhaseRecord* record) override;

  // Ends and closes every file.
  [[nodiscard]] std::expected<void, BenchError> finish();

 private:
  std::optional<TraceWriter> trace_;
  std::optional<HtmlReport> html_;
};

}  // namespace ploverkit
