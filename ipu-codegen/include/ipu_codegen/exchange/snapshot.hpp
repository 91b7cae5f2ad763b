#pragma once
// Exchange-schedule snapshot records: what a compiler run exports, one
// problem per physical exchange phase. The bench reads a JSON document into
// these (snapshot_reader.hpp); the scheduler takes a problem directly.
#include <cstdint>
#include <expected>
#include <vector>

#include "ipu_codegen/exchange/lowering_error.hpp"

namespace ipu_codegen::exchange {

// The only snapshot format version the check accepts.
inline constexpr std::uint32_t snapshot_schema_version = 3;

// Item width of a payload. Paired64 payloads are sent by the source tile
// together with its paired tile: addresses are 8-byte aligned and the word
// count is even and at least 128.
enum class ExchangeItemWidth : std::uint8_t { Word32, Paired64 };

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend bool operator==(const ExchangeScheduleDestination&, const ExchangeScheduleDestination&) = default;
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  // One byte address per Repeat iteration, the first iteration's first.
  std::vector<std::uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};

struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;

  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = 0;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  // Checks the content that reading cannot: the schema version, the tile
  // count against the C600 card, unique phase IDs, and every transfer of every
  // phase against the transfer rules (pending_from_problem, snapshot_check.hpp).
  // Returns the first defect; a snapshot that passes can be scheduled phase by
  // phase without any tile id reaching past the per-tile tables.
  [[nodiscard]] std::expected<void, ExchangeLoweringError> validate() const;

  friend bool operator==(const ExchangeScheduleSnapshot&, const ExchangeScheduleSnapshot&) = default;
};

}  // namespace ipu_codegen::exchange
