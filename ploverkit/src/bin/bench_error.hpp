#pragma once
// The errors that end a bench run, and how the bench prints them.
//
// Each kind has one fixed message. The file errors wrap a cause (the
// operating system's or the snapshot reader's message), printed below the
// message under "Caused by:".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace ploverkit {

class BenchError {
 public:
  enum class Kind : std::uint8_t {
    IterationsZero,
    Open,
    Parse,
    DuplicatePhase,
    MissingPhase,
    Scheduler,      // scheduling, validation or the snapshot check failed
    OutputChanged,  // a timed run differed from the first
    TileOutOfRange, // --dump-tile names a tile the output does not have
    Exchange,       // decoding the dumped program failed
    WriteReport,    // an output file (--json, --trace, --html) could not be written
    IterationsTooMany,  // no room for the durations of that many timed runs
    WriteOutput,    // writing or flushing the report failed
  };

  static BenchError iterations_zero() { return BenchError(Kind::IterationsZero); }
  // path is the snapshot or output file path as text; reason the operating system's message.
  static BenchError open(std::string path, std::string reason) {
    return BenchError(Kind::Open, std::move(path), std::move(reason));
  }
  // path is the snapshot path as text; reason the snapshot reader's message.
  static BenchError parse(std::string path, std::string reason) {
    return BenchError(Kind::Parse, std::move(path), std::move(reason));
  }
  static BenchError duplicate_phase() { return BenchError(Kind::DuplicatePhase); }
  static BenchError missing_phase(std::uint32_t phase) {
    BenchError error(Kind::MissingPhase);
    error.phase_ = phase;
    return error;
  }

  // The scheduler's own message (ExchangeLoweringError::message()).
  static BenchError scheduler(std::string message) { return with_text(Kind::Scheduler, std::move(message)); }
  static BenchError output_changed(std::uint32_t phase) {
    BenchError error(Kind::OutputChanged);
    error.phase_ = phase;
    return error;
  }
  static BenchError tile_out_of_range(std::size_t tile) {
    BenchError error(Kind::TileOutOfRange);
    error.tile_ = tile;
    return error;
  }
  // The program decoder's own message (ExchangeError::message()).
  static BenchError exchange(std::string message) { return with_text(Kind::Exchange, std::move(message)); }

  // path is the output file's path as text; reason the cause of the failure.
  static BenchError write_report(std::string path, std::string reason) {
    return BenchError(Kind::WriteReport, std::move(path), std::move(reason));
  }
  // count is the --iterations value whose durations could not be reserved.
  static BenchError iterations_too_many(std::size_t count) {
    BenchError error(Kind::IterationsTooMany);
    error.tile_ = count;
    return error;
  }
  // reason is the operating system's message for the failed write or flush.
  static BenchError write_output(std::string reason) { return BenchError(Kind::WriteOutput, {}, std::move(reason)); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // For example "open snapshots/a.json".
  [[nodiscard]] std::string message() const;
  // The wrapped error's message, for the kinds that wrap one.
  [[nodiscard]] std::optional<std::string> cause() const;

 private:
  explicit BenchError(Kind kind, std::string path = {}, std::string cause = {})
      : kind_(kind), path_(std::move(path)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string path_;
  std::string cause_;
  static BenchError with_text(Kind kind, std::string text) {
    BenchError error(kind);
    error.text_ = std::move(text);
    return error;
  }

  std::uint32_t phase_ = 0;
  std::size_t tile_ = 0;  // the tile, or the iteration count for IterationsTooMany
  std::string text_;  // the message of an error reported by another module
};

// The text written to standard error: "Error: " and the message, then for an
// error with a cause an empty line, "Caused by:" and the cause indented by
// four spaces. Ends with a newline.
[[nodiscard]] std::string error_report(const BenchError& error);

}  // namespace ploverkit
