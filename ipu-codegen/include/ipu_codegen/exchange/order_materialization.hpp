#pragma once
// Order materialisation: the cost of one complete order of a phase's
// transfers. Each transfer is placed in exactly the given order, as early as
// its data dependencies allow, into a fresh schedule whose programs are then
// finished to prove they encode. An order that breaks a dependency is
// rejected, never repaired.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/materialized_schedule.hpp"
#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange {

// The schedule of `order` with its horizon set. Fails with Overflow when the
// order's length differs from the transfer count, with the invariant "exchange
// order is not a topological permutation" for a bad, repeated or premature
// index, and with the first placement or encoding error otherwise.
// The finished programs are kept in the schedule.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    bool incremental_alignment, const MemoryDependencies* dependencies = nullptr);

// The same without finishing the programs: for a caller that first looks at
// the horizon and finishes only the schedules it keeps.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> place_schedule_order(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    bool incremental_alignment, const MemoryDependencies* dependencies = nullptr);

// The schedule of `order`, placed without incremental alignment checks and
// not finished, when it is valid and its horizon is below horizon_bound;
// nothing otherwise. Placing stops at the first transfer that takes a tile's
// horizon to the bound, since horizons only grow: a candidate order that
// cannot beat the bound costs only the transfers placed up to that point.
[[nodiscard]] std::optional<MaterializedSchedule> place_order_if_shorter(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::span<const std::uint32_t> order,
    std::uint32_t horizon_bound, const MemoryDependencies* dependencies = nullptr);

}  // namespace ipu_codegen::exchange
