// The phase lower bound against real schedules: never above the horizon the
// scheduler reaches, on generated phases of every family and on the bundled
// samples; equal to it on every phase of one transfer; and, on tiny phases,
// never above the best of all orders, which is never above the scheduler's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundled_samples.hpp"
#include "ipu_codegen/exchange/endpoint_work.hpp"
#include "ipu_codegen/exchange/phase_lower_bound.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ploverkit_quality/best_order.hpp"
#include "ploverkit_quality/generated_phases.hpp"

namespace ploverkit_quality {
namespace {

using namespace ipu_codegen::exchange;

// Phases per family (and tiny phases per family for the exhaustive check).
// Sanitizer builds run a tenth (a fifth): they look for memory
// faults, which a tenth of the shapes find as well, within the suite's time.
#ifdef PLOVERKIT_QUALITY_REDUCED_COUNT
constexpr std::uint32_t phases_per_family = 1'000;
constexpr std::uint32_t exhaustive_phases_per_family = 60;
#else
constexpr std::uint32_t phases_per_family = 10'000;
constexpr std::uint32_t exhaustive_phases_per_family = 300;
#endif
constexpr std::size_t property_max_transfers = 6;

// Some generated shapes cannot be scheduled at all (an instruction-alignment
// dead end); the bound has nothing to say about them, but most phases of
// every family must take part.
constexpr double least_scheduled_share = 0.9;

::testing::AssertionResult bound_holds(std::uint16_t tile_count, const ExchangeScheduleProblem& problem,
                                       const PhysicalExchangePhase& phase) {
  const auto bound = problem_lower_bound(tile_count, problem);
  if (!bound) {
    return ::testing::AssertionFailure() << "no bound for a scheduled phase: " << bound.error().message();
  }
  if (bound->cycles() > phase.horizon_cycles) {
    return ::testing::AssertionFailure() << "bound " << bound->cycles() << " above horizon " << phase.horizon_cycles
                                         << " (single " << bound->single_transfer << ", chain "
                                         << bound->dependency_chain << ", send " << bound->send_bus << ", receive "
                                         << bound->receive_bus << ", shared " << bound->shared_receivers << ", memory "
                                         << bound->memory_element << ", contention " << bound->contention << ")";
  }
  if (bound->endpoint_work != phase.endpoint_lower_bound_cycles) {
    return ::testing::AssertionFailure() << "endpoint term differs from the scheduler's endpoint bound";
  }
  if (problem.transfers.size() == 1 && bound->cycles() != phase.horizon_cycles) {
    return ::testing::AssertionFailure() << "single transfer: bound " << bound->cycles() << " but horizon "
                                         << phase.horizon_cycles;
  }
  return ::testing::AssertionSuccess();
}

class LowerBoundProperty : public ::testing::TestWithParam<PhaseFamily> {};

TEST_P(LowerBoundProperty, NeverExceedsTheHorizonAndMeetsItForOneTransfer) {
  std::uint32_t scheduled = 0;
  std::uint32_t single = 0;
  for (std::uint32_t seed = 0; seed < phases_per_family; ++seed) {
    const GeneratedPhase generated = generated_phase(GetParam(), seed, property_max_transfers);
    const auto phase = schedule_exchange_problem(generated.tile_count, generated.problem);
    if (!phase) {
      continue;
    }
    ++scheduled;
    single += generated.problem.transfers.size() == 1 ? 1 : 0;
    ASSERT_TRUE(bound_holds(generated.tile_count, generated.problem, *phase)) << "seed " << seed;
  }
  EXPECT_GE(scheduled, least_scheduled_share * phases_per_family);
  EXPECT_GT(single, 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, LowerBoundProperty, ::testing::ValuesIn(phase_families), [](const auto& info) {
  std::string name(family_name(info.param));
  std::erase(name, '-');
  return name;
});

TEST(LowerBoundSamples, NeverExceedsTheHorizonOfABundledSamplePhase) {
  std::size_t phases = 0;
  for (const std::filesystem::path& sample : ploverkit::test_support::bundled_samples()) {
    SCOPED_TRACE(sample.filename().string());
    const ExchangeScheduleSnapshot snapshot = ploverkit::test_support::read_sample(sample);
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      const auto phase = schedule_exchange_problem(snapshot.tile_count, problem);
      if (phase) {
        ++phases;
        EXPECT_TRUE(bound_holds(snapshot.tile_count, problem, *phase)) << "phase " << problem.phase;
      }
    }
  }
  EXPECT_GT(phases, 0u);
}

// Every order is tried, so keep these small: up to 5 transfers is at most 120
// orders a phase.
constexpr std::size_t exhaustive_max_transfers = 5;

class BestOrderProperty : public ::testing::TestWithParam<PhaseFamily> {};

TEST_P(BestOrderProperty, BoundBelowBestOrderBelowScheduler) {
  std::uint32_t compared = 0;
  for (std::uint32_t seed = 0; seed < exhaustive_phases_per_family; ++seed) {
    SCOPED_TRACE(seed);
    const GeneratedPhase generated = generated_phase(GetParam(), 1'000'000 + seed, exhaustive_max_transfers);
    const auto phase = schedule_exchange_problem(generated.tile_count, generated.problem);
    if (!phase) {
      continue;
    }
    const auto c600 = ipu_exchange::Topology::c600().physical();
    const auto topology = *ipu_exchange::Topology::create({c600.begin(), c600.begin() + generated.tile_count});
    const auto transfers = *pending_from_problem(generated.problem, generated.tile_count);
    const auto receive = *receive_configuration(transfers, generated.tile_count);
    const auto bound = phase_lower_bound(topology, transfers, receive, generated.tile_count);
    const auto best = best_order(topology, transfers, receive, generated.tile_count);
    ASSERT_TRUE(bound.has_value());
    ASSERT_TRUE(best.has_value());
    ++compared;
    EXPECT_LE(bound->cycles(), best->horizon_cycles);
    EXPECT_LE(best->horizon_cycles, phase->horizon_cycles);
  }
  EXPECT_GE(compared, least_scheduled_share * exhaustive_phases_per_family);
}

INSTANTIATE_TEST_SUITE_P(Families, BestOrderProperty, ::testing::ValuesIn(phase_families), [](const auto& info) {
  std::string name(family_name(info.param));
  std::erase(name, '-');
  return name;
});

}  // namespace
}  // namespace ploverkit_quality
