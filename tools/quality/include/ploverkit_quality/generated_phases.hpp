#pragma once
// Small generated phases, one family of transfer shapes at a time, for the
// checks of the phase lower bound and for the best-order study. Each phase
// is a pure function of its family and seed, keeps every transfer valid for
// the snapshot check, and stays small (at most a few transfers on at most 16
// tiles) so that tens of thousands can be scheduled in a test, and every order
// of one can be tried.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ipu_codegen/exchange/snapshot.hpp"

namespace ploverkit_quality {

enum class PhaseFamily : std::uint8_t {
  PointToPoint,  // one destination per transfer
  Multicast,     // two to four destinations
  Paired,        // Paired64 payloads to whole tile pairs
  Repeat,        // several source addresses per transfer
  Loopback,      // multicasts that also receive on their own tile
  Hazards,       // buffers shared between transfers: data dependencies
};

inline constexpr std::array<PhaseFamily, 6> phase_families = {PhaseFamily::PointToPoint, PhaseFamily::Multicast,
                                                              PhaseFamily::Paired,       PhaseFamily::Repeat,
                                                              PhaseFamily::Loopback,     PhaseFamily::Hazards};

[[nodiscard]] std::string_view family_name(PhaseFamily family);
[[nodiscard]] std::optional<PhaseFamily> family_named(std::string_view name);

struct GeneratedPhase {
  std::uint16_t tile_count = 0;
  ipu_codegen::exchange::ExchangeScheduleProblem problem;
};

// A phase of 1 to max_transfers transfers of the family on 5 to 16 tiles (4 to 16, even, for Paired).
[[nodiscard]] GeneratedPhase generated_phase(PhaseFamily family, std::uint32_t seed, std::size_t max_transfers);

}  // namespace ploverkit_quality
