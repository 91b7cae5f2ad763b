#pragma once
// MaterializedSchedule: an order of pending transfers turned into timed tile
// exchange programs, one transfer at a time. Each append chooses the
// transfer's route, writes its addresses into the route's rows, finds the
// earliest offset at which it fits every involved tile's program and does not
// touch tile memory elements that earlier transfers are reading or writing at
// the same time, places it through the phase program builder and records the
// activities, memory accesses and placement that later stages read.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ipu_codegen/exchange/activity.hpp"
#include "ipu_codegen/exchange/lowering_error.hpp"
#include "ipu_codegen/exchange/memory_access_index.hpp"
#include "ipu_codegen/exchange/memory_element.hpp"
#include "ipu_codegen/exchange/pending_transfer.hpp"
#include "ipu_codegen/exchange/receive_configuration.hpp"
#include "ipu_codegen/exchange/transfer_placement.hpp"
#include "ipu_exchange/phase_program_builder.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_codegen::exchange {

// Timed memory accesses already placed on one tile, sends and receives apart.
struct TileMemorySchedule {
  MemoryAccessIndex sends;     // source elements, payload start to sender row end
  MemoryAccessIndex receives;  // destination span elements, payload start to window end
};

// The latest transfers that used a tile, kept by the caller across the appends
// of one materialisation.
struct TileLastTransfers {
  // Sent by the tile, or reserved it as the paired partner.
  std::optional<std::uint32_t> last_send;
  // Had a destination on the tile.
  std::optional<std::uint32_t> last_receive;
};

struct TileReady {
  // Payload end of the tile's latest send (for a reserved partner: the end of
  // the send it was reserved for).
  std::uint32_t send_ready = 0;
  // Payload end of the tile's latest receive.
  std::uint32_t receive_ready = 0;
};

class MaterializedSchedule {
 public:
  // An empty schedule for the phase. The builder's validation budget grows
  // with the square of each tile's sends and receives and is never below
  // 0x20000000 work units.
  MaterializedSchedule(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Places transfer `index` no earlier than min_offset and returns its
  // completion cycle: the latest payload end of its send and receives. With
  // incremental_alignment every candidate offset is checked for
  // encodability; otherwise that check is left to the final encoding. A
  // failure leaves the builder unchanged.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> append(const ipu_exchange::Topology& topology,
                                                                           std::span<const PendingTransfer> transfers,
                                                                           const ReceiveConfiguration& receive,
                                                                           std::size_t index, std::uint32_t min_offset,
                                                                           bool incremental_alignment,
                                                                           std::span<TileLastTransfers> last_transfers);

  ipu_exchange::PhaseProgramBuilder builder;
  std::vector<TileReady> tile_ready;
  std::vector<TileMemorySchedule> memory;
  std::vector<std::vector<ExchangeActivity>> activities;
  // Transfer indices in the order they were appended.
  std::vector<std::uint32_t> order;
  // One per transfer of the phase; present once the transfer is appended.
  std::vector<std::optional<TransferPlacement>> placements;
  // The builder's event cycles after the last append (set by the materialiser).
  std::uint32_t horizon_cycles = 0;
  // Whether some append checked encodability at every candidate offset. Without
  // such checks a schedule is fixed by its order alone (each transfer placed
  // as early as its predecessors' completions allow), so placing the same
  // order again gives the same schedule.
  bool alignment_checked = false;
  // The builder's finished programs, kept by the stage that finished them so
  // that later stages need not encode and check every tile again. Cleared by
  // every append.
  std::optional<ipu_exchange::PhasePrograms> programs;

 private:
  // The steps of an append, in the order it takes them.
  std::expected<void, ExchangeLoweringError> prepare_endpoints(const PendingTransfer& t);
  std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_offset(const PendingTransfer& t,
                                                                         const ipu_exchange::TimedRoute& route,
                                                                         std::span<const std::uint16_t> reserved,
                                                                         std::uint32_t items, std::uint32_t min_offset,
                                                                         bool incremental_alignment);
  [[nodiscard]] std::uint32_t memory_shift(const PendingTransfer& t,
                                           const ipu_exchange::PhaseTransferTiming& timing) const;
  void record_memory_accesses(const PendingTransfer& t, const ipu_exchange::PhaseTransferTiming& placed);
  void record_activities(const PendingTransfer& t, std::uint32_t transfer, std::optional<std::uint16_t> partner,
                         const ipu_exchange::PhaseTransferTiming& placed);
  void record_readiness(const PendingTransfer& t, std::uint32_t transfer, std::optional<std::uint16_t> partner,
                        const ipu_exchange::PhaseTransferTiming& placed, std::span<TileLastTransfers> last_transfers);

  // Per destination of the transfer being appended: its span's elements and
  // its tile. Kept across appends so that their storage is reused; the
  // element lists may run past the transfer's destinations.
  std::vector<MemoryElementList> destination_elements_;
  std::vector<std::uint16_t> receivers_;
  // The timing of the transfer being appended: at each offset the memory
  // check tries, then where it is placed. Kept across appends so that its
  // tables keep their storage.
  ipu_exchange::PhaseTransferTiming timing_;
};

// Writes a destination byte address over the placeholder write pointer of a
// multicast receiver row: into the pointer carried by a SENDPICP, or into the
// first PIC control that sets a pointer, keeping its wait field. Fails with
// Address for an address that is misaligned, above 0xFFFFC or has no pointer
// to go to, and on a SENDPICP cut off by the end of the row.
[[nodiscard]] std::expected<void, ipu_exchange::ExchangeError> patch_receiver_address(ipu_exchange::ExchangeRow& row,
                                                                                      std::uint32_t address);

// The validation budget of a phase whose tiles send and receive as given.
[[nodiscard]] std::uint64_t phase_validation_budget(std::uint16_t tile_count,
                                                    std::span<const PendingTransfer> transfers);

}  // namespace ipu_codegen::exchange
