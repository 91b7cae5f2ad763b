#pragma once
// ExchangeLoweringError: the single error type of the exchange scheduler.
//
// Every fallible scheduler operation returns its value or one of these, and
// the bench prints its message. Errors of the exchange program builder travel
// through unchanged as the Exchange variant: an ExchangeError converts
// implicitly, so IPU_TRY on a builder call inside a scheduler function passes
// the builder's error straight back to the scheduler's caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_codegen/exchange/storage_error.hpp"
#include "ipu_exchange/exchange_error.hpp"

namespace ipu_codegen::exchange {

class ExchangeLoweringError {
 public:
  enum class Kind : std::uint8_t {
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    InvalidSnapshot,
    Invariant,
  };

  // Implicit on purpose: builder errors pass through scheduler code unchanged.
  ExchangeLoweringError(ipu_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Exchange), data_(std::in_place_type<ipu_exchange::ExchangeError>, error) {}
  ExchangeLoweringError(StorageError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Storage), data_(std::in_place_type<StorageError>, error) {}

  static ExchangeLoweringError unplaced_shard() { return ExchangeLoweringError(Kind::UnplacedShard); }
  static ExchangeLoweringError invalid_destination() { return ExchangeLoweringError(Kind::InvalidDestination); }
  static ExchangeLoweringError unaligned_payload() { return ExchangeLoweringError(Kind::UnalignedPayload); }
  static ExchangeLoweringError size_mismatch() { return ExchangeLoweringError(Kind::SizeMismatch); }
  static ExchangeLoweringError overflow() { return ExchangeLoweringError(Kind::Overflow); }
  static ExchangeLoweringError incompatible_repeat_rows() {
    return ExchangeLoweringError(Kind::IncompatibleRepeatRows);
  }
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile) {
    ExchangeLoweringError error(Kind::DiagnosticTile);
    error.data_.emplace<std::uint16_t>(tile);
    return error;
  }
  // A snapshot defect; the text is what follows "invalid exchange-schedule snapshot: ".
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    ExchangeLoweringError error(Kind::InvalidSnapshot);
    error.data_.emplace<std::string>(std::move(text));
    return error;
  }
  // A broken internal invariant; the text is what follows "exchange-schedule invariant failed: ".
  static ExchangeLoweringError invariant(std::string text) {
    ExchangeLoweringError error(Kind::Invariant);
    error.data_.emplace<std::string>(std::move(text));
    return error;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried builder error of an Exchange error.
  [[nodiscard]] std::optional<ipu_exchange::ExchangeError> exchange_error() const;
  // The carried storage error of a Storage error.
  [[nodiscard]] std::optional<StorageError> storage_error() const;
  // The tile of a DiagnosticTile error.
  [[nodiscard]] std::optional<std::uint16_t> tile() const;
  // The text of an InvalidSnapshot or Invariant error, without its prefix;
  // empty for the other variants.
  [[nodiscard]] std::string_view text() const;

  // The display form the bench prints, for example
  // "invalid exchange-schedule snapshot: duplicate phase 4".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

 private:
  using Data = std::variant<std::monostate, ipu_exchange::ExchangeError, StorageError, std::uint16_t, std::string>;

  explicit ExchangeLoweringError(Kind kind) : kind_(kind) {}

  Kind kind_;
  Data data_;
};

}  // namespace ipu_codegen::exchange
