#pragma once
// PhysicalExchangePhase: the scheduler's result for one physical exchange
// phase, owned by the caller. Every per-tile list has exactly tile_count
// entries, indexed by logical tile. Equality is field by field and element by
// element; the bench's determinism check compares a chosen subset of fields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipu_codegen/exchange/activity.hpp"

namespace ipu_codegen::exchange {

// A patch of a tile's exchange rows for later Repeat iterations. Only
// structured-Repeat phases have them; a standalone phase has none.
struct ExchangeRowPatch {
  std::uint32_t row = 0;
  std::vector<std::uint32_t> words;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

struct PhysicalExchangePhase {
  // The tile has an exchange program of its own (its horizon is not 0).
  std::vector<bool> active;
  // Each tile's encoded exchange program; an inactive tile gets a lone Return.
  std::vector<std::vector<std::uint32_t>> programs;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_horizons;
  // Each tile's timed activities, in the order the schedule placed them.
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;
  std::uint32_t phase = 0;
  // The largest tile horizon.
  std::uint32_t horizon_cycles = 0;
  // Critical-neighbourhood candidates that the improvement search adopted.
  std::size_t neighborhood_improvements = 0;
  // Horizon of the schedule the improvement search started from.
  std::uint32_t initial_horizon_cycles = 0;
  std::uint32_t endpoint_lower_bound_cycles = 0;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

}  // namespace ipu_codegen::exchange
