// Replays the seed corpus and every input the fuzzer found through the same
// cases the fuzz executables run, so a fixed finding stays fixed.
#include "ploverkit_fuzz/fuzz_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ploverkit_fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> inputs_in(const std::string& directory) {
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(PLOVERKIT_FUZZ_DIR) / directory)) {
    if (entry.is_regular_file() && entry.path().filename() != "README.md") {
      paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Seeds are named for what they hold: valid_* documents read and check,
// error_* documents are refused with an error value.
TEST(FuzzCasesTest, SnapshotDocumentSeedsEndAsTheirNamesSay) {
  const std::vector<fs::path> seeds = inputs_in("corpus/snapshot_document");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const auto outcome = run_snapshot_document_case(file_bytes(seed));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().what;
    const bool valid = seed.filename().string().starts_with("valid_");
    EXPECT_EQ(outcome->outcome, valid ? CaseOutcome::Accepted : CaseOutcome::Rejected) << outcome->reason;
  }
}

TEST(FuzzCasesTest, ScheduleProblemSeedsScheduleAndValidate) {
  const std::vector<fs::path> seeds = inputs_in("corpus/schedule_problem");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const auto outcome = run_schedule_problem_case(file_bytes(seed));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().what;
    EXPECT_EQ(outcome->outcome, CaseOutcome::Accepted) << outcome->reason;
  }
}

// Every input the fuzzer made crash, hang or fail validation, after its fix.
TEST(FuzzCasesTest, FuzzFindingsEndCleanly) {
  for (const fs::path& finding : inputs_in("regressions/snapshot_document")) {
    SCOPED_TRACE(finding.filename().string());
    const auto outcome = run_snapshot_document_case(file_bytes(finding));
    EXPECT_TRUE(outcome.has_value()) << outcome.error().what;
  }
  for (const fs::path& finding : inputs_in("regressions/schedule_problem")) {
    SCOPED_TRACE(finding.filename().string());
    const auto outcome = run_schedule_problem_case(file_bytes(finding));
    EXPECT_TRUE(outcome.has_value()) << outcome.error().what;
  }
}

}  // namespace
}  // namespace ploverkit_fuzz
