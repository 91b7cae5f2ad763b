/*
 * Checks the contract the property tests rely on. Family names map to families and back, and
 * generation depends only on family and seed. For 300 seeds per family, every phase has 1 to 6
 * transfers and passes pending_from_problem. Each phase also shows its own family's traits and no
 * other family's. Memory dependencies are tallied per family, and only hazards may produce any.
 */
#include "ploverkit_quality/generated_phases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"

namespace ploverkit_quality {
namespace {

using namespace ipu_codegen::exchange;

TEST(GeneratedPhases, FamilyNamesRoundTrip) {
  for (const PhaseFamily family : phase_families) {
    EXPECT_EQ(family_named(family_name(family)), family);
  }
  // An unknown name yields nullopt rather than falling back to some default family.
  EXPECT_EQ(family_named("broadcast"), std::nullopt);
}

// Every phase passes the snapshot check, and each family has the shape it is
// named after: the property tests count on both.
TEST(GeneratedPhases, EveryPhaseIsValidAndHasItsFamilysShape) {
  for (const PhaseFamily family : phase_families) {
    SCOPED_TRACE(std::string(family_name(family)));
    std::size_t dependent_phases = 0;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
      const GeneratedPhase phase = generated_phase(family, seed, 6);
      ASSERT_GE(phase.problem.transfers.size(), 1u);
      ASSERT_LE(phase.problem.transfers.size(), 6u);
      // pending_from_problem serves as the validity check; its error message is printed with the
      // seed, so a failing phase can be regenerated alone.
      const auto pending = pending_from_problem(phase.problem, phase.tile_count);
      ASSERT_TRUE(pending.has_value()) << "seed " << seed << ": " << pending.error().message();
      dependent_phases += memory_dependencies(*pending, phase.tile_count).empty() ? 0 : 1;
      for (const ExchangeScheduleTransfer& t : phase.problem.transfers) {
        const auto loops_back = std::any_of(t.destinations.begin(), t.destinations.end(),
                                            [&](const auto& destination) { return destination.tile == t.source; });
        // Each trait is tested both ways: it must hold for its own family and be absent from every
        // other, e.g. no non-loopback transfer may list its own source as a destination.
        EXPECT_EQ(loops_back, family == PhaseFamily::Loopback);
        EXPECT_EQ(t.width == ExchangeItemWidth::Paired64, family == PhaseFamily::Paired);
        EXPECT_EQ(t.source_addresses.size() > 1, family == PhaseFamily::Repeat);
        if (family == PhaseFamily::PointToPoint) {
          EXPECT_EQ(t.destinations.size(), 1u);
        }
        if (family == PhaseFamily::Multicast) {
          EXPECT_GE(t.destinations.size(), 2u);
        }
      }
    }
    // Only the hazards family reuses buffers.
    EXPECT_EQ(dependent_phases > 0, family == PhaseFamily::Hazards);
  }
}

TEST(GeneratedPhases, AreAFunctionOfFamilyAndSeed) {
  const GeneratedPhase first = generated_phase(PhaseFamily::Hazards, 42, 7);
  const GeneratedPhase again = generated_phase(PhaseFamily::Hazards, 42, 7);
  EXPECT_EQ(first.tile_count, again.tile_count);
  EXPECT_EQ(first.problem, again.problem);
  // Seeds 42 and 43 must give different problems; this checks only these two seeds.
  EXPECT_NE(generated_phase(PhaseFamily::Hazards, 43, 7).problem, first.problem);
}

}  // namespace
}  // namespace ploverkit_quality
