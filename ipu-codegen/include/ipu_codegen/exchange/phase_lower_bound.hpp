#pragma once
// The latency-aware lower bound on a phase's horizon: a cycle count that no
// schedule the scheduler can build for the phase undercuts, whatever the
// order of its transfers. The endpoint work bound counts payload cycles
// only; this one adds the fixed cycles every transfer spends before its
// first payload word and after its last (route lead-in, multiplexer delay,
// receive tail), and the data dependencies that keep transfers apart. Each
// term and the timing rules it rests on are written down in docs/quality.md.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange {

// One receive of a transfer placed at offset 0 in an empty phase.
struct IsolatedReceiveTiming {
  std::uint16_t tile = 0;
  // The receive stream, from the source select to its last item.
  std::uint32_t stream_start = 0;
  std::uint32_t stream_end = 0;
  // The writes into tile memory, from the write pointer to the last item.
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;

  friend bool operator==(const IsolatedReceiveTiming&, const IsolatedReceiveTiming&) = default;
};

// A transfer placed alone, at offset 0, exactly as the scheduler places it
// (route, addresses and receive configuration of the whole phase). Placed at
// any other offset o in any phase, every one of these cycles moves by o: the
// rows are fixed by the route and timed from the offset, and no window of a
// receive depends on what the tile received before.
struct IsolatedTransferTiming {
  std::uint32_t send_payload_start = 0;
  std::uint32_t send_payload_end = 0;
  // The latest payload end of the send and the receives: where dependent
  // transfers may start.
  std::uint32_t completion = 0;
  // The largest end of everything the transfer places on any tile: the
  // horizon of a phase holding only this transfer.
  std::uint32_t end = 0;
  // The Paired64 partner kept free of sends while the source sends.
  std::optional<std::uint16_t> partner;
  // One per destination, in destination order.
  std::vector<IsolatedReceiveTiming> receives;

  friend bool operator==(const IsolatedTransferTiming&, const IsolatedTransferTiming&) = default;
};

// Places transfer `index` alone, at offset 0, on copies of just its own
// tiles. Fails as placing the transfer in the phase would (a route, address
// or loopback error; these do not depend on the offset).
[[nodiscard]] std::expected<IsolatedTransferTiming, ExchangeLoweringError> isolated_transfer_timing(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::size_t index);

// The bound's terms; each one alone is a lower bound.
struct PhaseLowerBound {
  // endpoint_work_lower_bound: payload items of the busiest tile bus.
  std::uint32_t endpoint_work = 0;
  // The longest single transfer placed alone.
  std::uint32_t single_transfer = 0;
  // The longest path through the data dependencies.
  std::uint32_t dependency_chain = 0;
  // Per tile, the send payloads one after another, with the least lead-in
  // before them and the least tail after them.
  std::uint32_t send_bus = 0;
  // Per tile, the receive streams or payloads one after another, likewise.
  std::uint32_t receive_bus = 0;
  // Transfers that pairwise share a receiving tile, one after another.
  std::uint32_t shared_receivers = 0;
  // Per tile memory element, the payloads of the sends that read it and of
  // the receives that write it, one after another.
  std::uint32_t memory_element = 0;
  // Small groups of transfers that contend for buses, memory elements or
  // dependencies, every order of their offsets tried.
  std::uint32_t contention = 0;

  // The largest term.
  [[nodiscard]] std::uint32_t cycles() const;

  friend bool operator==(const PhaseLowerBound&, const PhaseLowerBound&) = default;
};

// The bound of a phase, every term clipped to 32 bits. A phase without
// transfers gets 0. Fails with the first transfer that cannot be placed even
// alone. Precondition: every tile of the transfers is below tile_count.
[[nodiscard]] std::expected<PhaseLowerBound, ExchangeLoweringError> phase_lower_bound(
    const ipu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count);

// The bound of a snapshot problem on the first tile_count tiles of the C600
// card, lowered and configured as the scheduling driver does.
[[nodiscard]] std::expected<PhaseLowerBound, ExchangeLoweringError> problem_lower_bound(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

}  // namespace ipu_codegen::exchange
