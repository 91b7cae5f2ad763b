/*
 * Checks select_phases, which picks problems out of a snapshot by requested phase ID. Three tests
 * cover it: a table of accepted requests, a table of refusals with their exact messages, and 500
 * generated rounds checked against the rule written out by hand. Accepted selections are compared
 * as vectors of pointers into the snapshot that was passed in. That checks the identity of each
 * chosen problem, not only equal content, so the snapshot must outlive the selection.
 */
#include "phase_selection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;

// Builds one transfer-free problem per given ID, keeping the given order; selection looks only at
// the IDs and their order.
ExchangeScheduleSnapshot snapshot_of(const std::vector<std::uint32_t>& phases) {
  ExchangeScheduleSnapshot snapshot{3, 16, {}};
  for (const std::uint32_t phase : phases) {
    snapshot.phases.push_back(ExchangeScheduleProblem{phase, {}});
  }
  return snapshot;
}

// One table row: the snapshot's IDs in order, the IDs requested, and the expected result as
// indices into the snapshot's problems.
struct SelectionCase {
  const char* name;
  std::vector<std::uint32_t> snapshot_phases;
  std::vector<std::uint32_t> requested;
  std::vector<std::size_t> selected;  // indices into the snapshot's problems
};

TEST(PhaseSelectionTest, SelectsRequestedProblemsInSnapshotOrder) {
  const std::vector<SelectionCase> cases = {
      {"nothing requested selects all", {9, 5, 3}, {}, {0, 1, 2}},
      {"ascending request", {9, 5, 3}, {3, 9}, {0, 2}},
      {"descending request", {9, 5, 3}, {9, 3}, {0, 2}},
      {"one phase", {9, 5, 3}, {5}, {1}},
      {"empty snapshot", {}, {}, {}},
      // Unique phase IDs are the snapshot check's concern; selection takes
      // every problem with a requested ID.
      {"repeated phase in the snapshot", {4, 1, 4}, {4}, {0, 2}},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected pointers are taken from this same snapshot object, so the test passes only if
    // select_phases points into the snapshot it was given.
    const ExchangeScheduleSnapshot snapshot = snapshot_of(c.snapshot_phases);
    const auto selection = select_phases(snapshot, c.requested);
    // ASSERT rather than EXPECT, so *selection below is never read from an error result; the
    // error's message is printed if one appears.
    ASSERT_TRUE(selection.has_value()) << selection.error().message();
    std::vector<const ExchangeScheduleProblem*> expected;
    for (const std::size_t index : c.selected) {
      expected.push_back(&snapshot.phases[index]);
    }
    EXPECT_EQ(*selection, expected);
  }
}

struct RefusalCase {
  const char* name;
  std::vector<std::uint32_t> requested;
  const char* message;
};

// Repetition is checked before absence: in {1, 2, 1}, phase 1 is both absent and repeated, and the
// duplicate message wins. Among absent IDs the smallest is named, not the first: {9, 8, 1, 3}
// lacks 8 and 1 and reports 1.
TEST(PhaseSelectionTest, RefusesRepeatedAndAbsentPhases) {
  const ExchangeScheduleSnapshot snapshot = snapshot_of({9, 5, 3});
  const std::vector<RefusalCase> cases = {
      {"same ID twice", {7, 7}, "--phase contains a duplicate phase ID"},
      {"present ID twice", {9, 3, 9}, "--phase contains a duplicate phase ID"},
      {"repetition wins over absence", {1, 2, 1}, "--phase contains a duplicate phase ID"},
      {"absent ID", {4}, "snapshot does not contain phase 4"},
      {"smallest absent ID named", {9, 8, 1, 3}, "snapshot does not contain phase 1"},
      {"largest ID", {4294967295U}, "snapshot does not contain phase 4294967295"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto selection = select_phases(snapshot, c.requested);
    ASSERT_FALSE(selection.has_value());
    EXPECT_EQ(selection.error().message(), c.message);
  }
}

// Generated snapshots and requests against the rule written out plainly:
// duplicates first, then the smallest absent ID, else every problem whose ID
// was asked for, in snapshot order.
TEST(PhaseSelectionTest, AgreesWithThePlainRuleOnGeneratedRequests) {
  // A fixed seed makes every run draw the same 500 rounds.
  std::mt19937 random(8);
  for (int round = 0; round < 500; ++round) {
    // Up to 11 problems with IDs 0 to 15 and up to 5 requested IDs from the same range, so
    // repeated snapshot IDs, repeated requests and absent IDs all arise.
    std::vector<std::uint32_t> phases(random() % 12);
    for (std::uint32_t& phase : phases) {
      phase = random() % 16;
    }
    std::vector<std::uint32_t> requested(random() % 6);
    for (std::uint32_t& phase : requested) {
      phase = random() % 16;
    }
    const ExchangeScheduleSnapshot snapshot = snapshot_of(phases);
    // The set drops repeats and orders IDs ascending; if it is smaller than the request, some ID
    // was asked for twice.
    const std::set<std::uint32_t> wanted(requested.begin(), requested.end());
    std::string expected_error;
    if (wanted.size() < requested.size()) {
      expected_error = "--phase contains a duplicate phase ID";
    } else {
      // Walking the ascending set makes the first absent ID the smallest: a request of {9, 1, 4}
      // against a snapshot lacking 1 and 4 expects "phase 1".
      for (const std::uint32_t phase : wanted) {
        if (std::ranges::find(phases, phase) == phases.end()) {
          expected_error = fmt::format("snapshot does not contain phase {}", phase);
          break;
        }
      }
    }
    const auto selection = select_phases(snapshot, requested);
    if (!expected_error.empty()) {
      ASSERT_FALSE(selection.has_value());
      EXPECT_EQ(selection.error().message(), expected_error);
      continue;
    }
    ASSERT_TRUE(selection.has_value()) << selection.error().message();
    std::vector<const ExchangeScheduleProblem*> expected;
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      // An empty request keeps every problem. Walking snapshot.phases keeps snapshot order and
      // takes every problem that shares a requested ID.
      if (wanted.empty() || wanted.contains(problem.phase)) {
        expected.push_back(&problem);
      }
    }
    EXPECT_EQ(*selection, expected);
  }
}

}  // namespace
}  // namespace ploverkit
