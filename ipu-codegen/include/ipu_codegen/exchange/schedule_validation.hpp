#pragma once
// validate_exchange_schedule: an independent referee for one scheduled phase.
//
// It re-derives from the problem and the scheduler's output alone, with none
// of the scheduler's internal state, that the output is complete and
// physically safe: every per-tile table has one entry per tile, horizons agree
// with each other and with the decoded programs, every transfer is sent once
// and received once per destination, no tile's send or receive bus is used
// twice at a time, no memory element is read by a send while a receive
// writes it, and a tile lending its transmit to a paired neighbour does not
// transmit for itself meanwhile. It applies to standalone phases, which carry
// no repeat patches.
#include <cstdint>
#include <expected>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/physical_phase.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"

namespace ipu_codegen::exchange {

// Succeeds, or fails with the first broken invariant as an Invariant error
// ("exchange-schedule invariant failed: ..."), or with an error of the program
// decoder or of the topology, passed on unchanged as Exchange.
[[nodiscard]] std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase);

}  // namespace ipu_codegen::exchange
