#include "phase_selection.hpp"

#include <algorithm>
#include <set>

namespace ploverkit {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;

std::expected<PhaseSelection, BenchError> select_phases(const ExchangeScheduleSnapshot& snapshot,
                                                        std::span<const std::uint32_t> phase_ids) {
  const std::set<std::uint32_t> wanted(phase_ids.begin(), phase_ids.end());
  if (wanted.size() < phase_ids.size()) {
    return std::unexpected(BenchError::duplicate_phase());
  }
  for (const std::uint32_t phase : wanted) {
    const bool present = std::ranges::any_of(
        snapshot.phases, [&](const ExchangeScheduleProblem& problem) { return problem.phase == phase; });
    if (!present) {
      return std::unexpected(BenchError::missing_phase(phase));
    }
  }
  PhaseSelection selection;
  for (const ExchangeScheduleProblem& problem : snapshot.phases) {
    if (wanted.empty() || wanted.contains(problem.phase)) {
      selection.push_back(&problem);
    }
  }
  return selection;
}

}  // namespace ploverkit
