#pragma once
// The errors that end a bench run, and how the bench prints them.
//
// Each kind has one fixed message. The two file errors wrap a cause (the
// operating system's or the snapshot reader's message), printed below the
// message under "Caused by:".
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ipu_codegen/exchange/lowering_error.hpp"

namespace ploverkit {

class BenchError {
 public:
  enum class Kind : std::uint8_t {
    IterationsZero,
    Open,
    Parse,
    DuplicatePhase,
    MissingPhase,
    Lowering,
  };

  // A scheduler error (a defective snapshot, a failed scheduling run) ends
  // the run with the scheduler's own message. Implicit, so that IPU_TRY on a
  // scheduler call passes its error straight through.
  BenchError(const ipu_codegen::exchange::ExchangeLoweringError& error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Lowering), lowering_message_(error.message()) {}

  static BenchError iterations_zero() { return BenchError(Kind::IterationsZero); }
  // path is the snapshot path as text; reason the operating system's message.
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
  std::uint32_t phase_ = 0;
  std::string lowering_message_;
};

// The text written to standard error: "Error: " and the message, then for an
// error with a cause an empty line, "Caused by:" and the cause indented by
// four spaces. Ends with a newline.
[[nodiscard]] std::string error_report(const BenchError& error);

}  // namespace ploverkit
