#pragma once
// --html: one self-contained HTML page for all selected phases (no network
// access, no external script, style or font): a summary table of every
// phase's figures, and per phase a heatmap of the card's tiles by busy cycles
// and a zoomable timeline of the busiest tiles and the critical path.
//
// The page is the template html_report.html, with the data of each phase
// written into it as a JSON block as soon as the phase's first timed run is
// known; the page's script draws everything from those blocks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_error.hpp"
#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "phase_timeline.hpp"

namespace ploverkit {

struct PhaseFigure {
  std::string key;
  std::string value;
};

// The figures of one phase in the summary table, in column order. More
// figures may be appended to any phase; the table shows every key any phase
// has, in order of first appearance.
struct PhaseSummary {
  std::uint32_t phase = 0;
  std::vector<PhaseFigure> figures;

  // Every key=value field of a phase line, in order.
  [[nodiscard]] static PhaseSummary from_phase_line(std::uint32_t phase, std::string_view line);
};

class HtmlReport {
 public:
  // Creates the file and writes the page up to the phase data; header is the
  // report's header line, shown above the summary.
  [[nodiscard]] static std::expected<HtmlReport, BenchError> create(const std::filesystem::path& path,
                                                                    std::string_view header);

  HtmlReport(HtmlReport&&) noexcept;
  HtmlReport& operator=(HtmlReport&&) noexcept;
  ~HtmlReport();

  // Writes the data block of one phase: its tiles, transfers, activities,
  // dependencies and critical path.
  void write_phase(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                   const ipu_codegen::exchange::PhysicalExchangePhase& output, const PhaseTimeline& timeline);
  void add_summary(PhaseSummary summary);

  // Writes the summary and the rest of the page and closes the file.
  [[nodiscard]] std::expected<void, BenchError> finish();

 private:
  struct State;
  explicit HtmlReport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ploverkit
