#pragma once
// TransferPlacement: where one transfer landed in a materialised schedule, and
// which transfer held up its start. The improvement search follows the
// critical_predecessor links back from the latest completion to find the
// critical path of a schedule.
#include <cstdint>
#include <optional>

namespace ipu_codegen::exchange {

struct TransferPlacement {
  // The transfer that most recently used the critical tile's constraining
  // side (its send side for the source or paired tile, else its receive side).
  std::optional<std::uint32_t> critical_predecessor;
  std::uint32_t start_cycle = 0;       // the send's payload start
  std::uint32_t completion_cycle = 0;  // latest payload end of the send and every receive
  std::uint16_t critical_tile = 0;     // the tile whose readiness bounded the start

  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

}  // namespace ipu_codegen::exchange
