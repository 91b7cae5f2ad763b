/*
 * Turns an ExchangeError into text in two forms. message() gives a readable sentence, and debug()
 * gives a compact form shaped like a constructor call. Both switch over the same kinds and read
 * first_, second_ or reason_ as each kind needs. Only the debug form of Schedule escapes its
 * reason, through quoted.
 */
#include "ipu_exchange/exchange_error.hpp"

#include <fmt/format.h>

namespace ipu_exchange {
namespace {

// Wraps text in double quotes and puts a backslash before each quote or backslash inside it, so
// a"b becomes "a\"b".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      return "exchange incremental-encoding work budget exhausted";
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", first_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", first_, max_exchange_words);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", reason_);
    case Kind::PlanOffsetRange:
      return fmt::format(
          "exchange event offset {} cycles from the phase-entry sync exceeds the encodable maximum of {} cycles",
          first_, second_);
    case Kind::Address:
      // The # flag adds a 0x prefix, so 4096 prints as 0x1000.
      return fmt::format("tile address {:#x} is not encodable", first_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Reached only when kind_ holds a value outside the listed kinds, and then yields an empty
  // string.
  return {};
}

std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::ValidationBudgetExceeded:
      return "ValidationBudgetExceeded";
    case Kind::Tile:
      return fmt::format("Tile({})", first_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", first_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule({})", quoted(reason_));
    case Kind::PlanOffsetRange:
      // Doubled braces print as literal braces around the two fields.
      return fmt::format("PlanOffsetRange {{ cycles: {}, maximum: {} }}", first_, second_);
    case Kind::Address:
      return fmt::format("Address({})", first_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return {};
}

}  // namespace ipu_exchange
