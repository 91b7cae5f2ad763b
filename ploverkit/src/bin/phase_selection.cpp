#include "phase_selection.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace ploverkit {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;

std::expected<PhaseSelection, BenchError> select_phases(const ExchangeScheduleSnapshot& snapshot,
                                                        std::span<const std::uint32_t> phase_ids) {
  // The requested IDs, ascending, looked up by binary search: one pass over
  // the snapshot costs O(log options) a problem, however many options and
  // phases a run names.
  std::vector<std::uint32_t> wanted(phase_ids.begin(), phase_ids.end());
  std::ranges::sort(wanted);
  if (std::ranges::adjacent_find(wanted) != wanted.end()) {
    return std::unexpected(BenchError::duplicate_phase());
  }
  const auto wanted_index = [&](std::uint32_t phase) -> std::optional<std::size_t> {
    const auto found = std::ranges::lower_bound(wanted, phase);
    if (found == wanted.end() || *found != phase) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(found - wanted.begin());
  };
  std::vector<bool> present(wanted.size(), false);
  PhaseSelection selection;
  for (const ExchangeScheduleProblem& problem : snapshot.phases) {
    if (wanted.empty()) {
      selection.push_back(&problem);
    } else if (const auto index = wanted_index(problem.phase)) {
      present[*index] = true;
      selection.push_back(&problem);
    }
  }
  // The smallest requested ID that no problem has.
  const auto missing = std::ranges::find(present, false);
  if (missing != present.end()) {
    return std::unexpected(BenchError::missing_phase(wanted[static_cast<std::size_t>(missing - present.begin())]));
  }
  return selection;
}

}  // namespace ploverkit
