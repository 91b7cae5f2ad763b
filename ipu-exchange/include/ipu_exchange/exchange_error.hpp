#pragma once
// ExchangeError: the single error type of the exchange program builder.
//
// Every fallible operation of ipu_exchange returns its value or one of these.
// The error is a small value (a tag plus at most two 32-bit numbers or one
// reference to static text) and is copied freely. Schedule reasons are the
// named texts of schedule_reasons.hpp; two Schedule errors are equal when their
// texts are equal, which the phase program builder relies on to recognise the
// instruction-alignment failure it retries.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "ipu_exchange/schedule_reasons.hpp"

namespace ipu_exchange {

// The largest word count a route accepts; counts 1 to 4148 are encodable.
inline constexpr std::uint32_t max_exchange_words = 4148;

class ExchangeError {
 public:
  // Declaration order is the order of the internal tag, 0 to 8.
  enum class Kind : std::uint8_t {
    ValidationBudgetExceeded,
    Tile,
    DuplicateTile,
    Count,
    ReceiverSet,
    Schedule,
    PlanOffsetRange,
    Address,
    HostPacket,
  };

  static constexpr ExchangeError validation_budget_exceeded() { return ExchangeError(Kind::ValidationBudgetExceeded); }
  static constexpr ExchangeError tile(std::uint16_t tile) { return ExchangeError(Kind::Tile, tile); }
  static constexpr ExchangeError duplicate_tile() { return ExchangeError(Kind::DuplicateTile); }
  static constexpr ExchangeError count(std::uint32_t count) { return ExchangeError(Kind::Count, count); }
  static constexpr ExchangeError receiver_set() { return ExchangeError(Kind::ReceiverSet); }
  static constexpr ExchangeError schedule(ScheduleReason reason) {
    ExchangeError error(Kind::Schedule);
    error.reason_ = reason.text();
    return error;
  }
  static constexpr ExchangeError plan_offset_range(std::uint32_t cycles, std::uint32_t maximum) {
    return ExchangeError(Kind::PlanOffsetRange, cycles, maximum);
  }
  static constexpr ExchangeError address(std::uint32_t address) { return ExchangeError(Kind::Address, address); }
  static constexpr ExchangeError host_packet() { return ExchangeError(Kind::HostPacket); }

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // Tile: the tile id; Count: the count; Address: the address;
  // PlanOffsetRange: the cycles. 0 for the other variants.
  [[nodiscard]] constexpr std::uint32_t value() const { return first_; }
  // PlanOffsetRange: the maximum. 0 for the other variants.
  [[nodiscard]] constexpr std::uint32_t maximum() const { return second_; }
  // Schedule: the reason text. Empty for the other variants.
  [[nodiscard]] constexpr std::string_view reason() const { return reason_; }

  [[nodiscard]] constexpr bool is_schedule(std::string_view reason) const {
    return kind_ == Kind::Schedule && reason_ == reason;
  }

  // The display form, for example "exchange count 4149 is outside 1..=4148".
  [[nodiscard]] std::string message() const;
  // The debug form, for example Tile(7) or PlanOffsetRange { cycles: 5000, maximum: 4095 }.
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(const ExchangeError& a, const ExchangeError& b) {
    return a.kind_ == b.kind_ && a.first_ == b.first_ && a.second_ == b.second_ && a.reason_ == b.reason_;
  }

 private:
  constexpr explicit ExchangeError(Kind kind, std::uint32_t first = 0, std::uint32_t second = 0)
      : kind_(kind), first_(first), second_(second) {}

  Kind kind_;
  std::uint32_t first_ = 0;
  std::uint32_t second_ = 0;
  std::string_view reason_;
};

}  // namespace ipu_exchange
