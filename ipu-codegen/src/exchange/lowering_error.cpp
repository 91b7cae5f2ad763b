/*
 * Answers queries on a lowering error that holds a kind and a variant payload. The typed accessors
 * return the payload only when it holds the requested alternative. message() builds readable text
 * from the kind: it hands off to the wrapped exchange or storage error, or formats the stored tile
 * id or text.
 */
#include "ipu_codegen/exchange/lowering_error.hpp"

#include <fmt/format.h>

namespace ipu_codegen::exchange {
namespace {

// Copies out the variant's T alternative when that is what it holds, and gives nullopt otherwise,
// so a wrong query is never an error.
template <class T>
std::optional<T> alternative(const auto& data) {
  if (const T* value = std::get_if<T>(&data)) {
    return *value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ipu_exchange::ExchangeError> ExchangeLoweringError::exchange_error() const {
  return alternative<ipu_exchange::ExchangeError>(data_);
}

std::optional<StorageError> ExchangeLoweringError::storage_error() const { return alternative<StorageError>(data_); }

std::optional<std::uint16_t> ExchangeLoweringError::tile() const { return alternative<std::uint16_t>(data_); }

// The view points into data_, so it is valid only while this error lives; it is empty when no text
// is held.
std::string_view ExchangeLoweringError::text() const {
  if (const std::string* text = std::get_if<std::string>(&data_)) {
    return *text;
  }
  return {};
}

// Each formatting case reads data_ with std::get, so the kind must match the payload stored with
// it.
std::string ExchangeLoweringError::message() const {
  switch (kind_) {
    case Kind::Exchange:
      return std::get<ipu_exchange::ExchangeError>(data_).message();
    case Kind::Storage:
      return std::get<StorageError>(data_).message();
    case Kind::UnplacedShard:
      return "exchange refers to an unplaced shard";
    case Kind::InvalidDestination:
      return "exchange destination is not writable";
    case Kind::UnalignedPayload:
      return "exchange payload is not a nonempty whole number of words";
    case Kind::SizeMismatch:
      return "exchange source and destination byte counts differ";
    case Kind::Overflow:
      return "exchange address arithmetic overflowed";
    case Kind::IncompatibleRepeatRows:
      return "structured-repeat exchange rows have incompatible shapes";
    case Kind::DiagnosticTile:
      return fmt::format("exchange diagnostic refers to missing tile {}", std::get<std::uint16_t>(data_));
    case Kind::InvalidSnapshot:
      return fmt::format("invalid exchange-schedule snapshot: {}", std::get<std::string>(data_));
    case Kind::Invariant:
      return fmt::format("exchange-schedule invariant failed: {}", std::get<std::string>(data_));
  }
  return {};
}

}  // namespace ipu_codegen::exchange
