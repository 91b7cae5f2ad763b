#pragma once
// --trace: the schedules of the selected phases as a trace in the Chrome
// Trace Event format (a JSON object with "traceEvents"), which timeline
// viewers such as Perfetto and chrome://tracing open.
//
// Each phase is a process; each tile with activities has a send track and a
// receive track; each activity is a complete event, with one cycle shown as
// one microsecond of trace time. Flow events link every transfer to the
// transfers that depend on it, and the critical path's events and links carry
// the category "critical". Events are written to the file as they are made.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "bench_error.hpp"
#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "phase_timeline.hpp"

namespace ploverkit {

class TraceWriter {
 public:
  // Creates the file (gzip-compressed when its name ends in ".gz") and
  // writes the opening of the trace.
  [[nodiscard]] static std::expected<TraceWriter, BenchError> create(const std::filesystem::path& path);

  TraceWriter(TraceWriter&&) noexcept;
  TraceWriter& operator=(TraceWriter&&) noexcept;
  ~TraceWriter();

  // Writes one phase's process, tracks, events and flows.
  void write_phase(const ipu_codegen::exchange::ExchangeScheduleProblem& problem,
                   const ipu_codegen::exchange::PhysicalExchangePhase& output, const PhaseTimeline& timeline);

  // Ends the trace and closes the file; WriteReport when any write failed.
  [[nodiscard]] std::expected<void, BenchError> finish();

 private:
  struct State;
  explicit TraceWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The track ids of a logical tile within its phase's process.
[[nodiscard]] constexpr std::uint32_t send_track(std::uint16_t tile) { return 2U * tile + 1; }
[[nodiscard]] constexpr std::uint32_t receive_track(std::uint16_t tile) { return 2U * tile + 2; }

}  // namespace ploverkit
