// Replays the seed corpus and every input the fuzzer found through the same
// cases the fuzz executables run, so a fixed finding stays fixed.
#include "ploverkit_fuzz/fuzz_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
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

// The corpora hold hand-made seeds, named for what they hold, and inputs
// the fuzzer kept after minimisation, named by the SHA-1 of their content.
bool kept_by_fuzzer(const fs::path& input) {
  const std::string name = input.filename().string();
  return name.size() == 40 &&
         std::ranges::all_of(name, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// valid_* documents read and check, error_* documents are refused with an
// error value; what the fuzzer kept must only end cleanly.
TEST(FuzzCasesTest, SnapshotDocumentSeedsEndAsTheirNamesSay) {
  const std::vector<fs::path> seeds = inputs_in("corpus/snapshot_document");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const auto outcome = run_snapshot_document_case(file_bytes(seed));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().what;
    if (!kept_by_fuzzer(seed)) {
      const bool valid = seed.filename().string().starts_with("valid_");
      EXPECT_EQ(outcome->outcome, valid ? CaseOutcome::Accepted : CaseOutcome::Rejected) << outcome->reason;
    }
  }
}

// Hand-made problems all schedule; kept inputs may meet an inherent refusal.
TEST(FuzzCasesTest, ScheduleProblemSeedsScheduleAndValidate) {
  const std::vector<fs::path> seeds = inputs_in("corpus/schedule_problem");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const auto outcome = run_schedule_problem_case(file_bytes(seed));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().what;
    if (!kept_by_fuzzer(seed)) {
      EXPECT_EQ(outcome->outcome, CaseOutcome::Accepted) << outcome->reason;
    }
  }
}

// The same seeds, scheduled again, with every tile's decoded program held
// against the tile's activities.
TEST(FuzzCasesTest, ScheduleProgramSeedsAgreeWithTheirActivities) {
  const std::vector<fs::path> seeds = inputs_in("corpus/schedule_programs");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const auto outcome = run_schedule_programs_case(file_bytes(seed));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().what;
  }
}

// Hand-made plan program seeds are named for how they end; what the fuzzer
// added is named by content and need only end cleanly.
TEST(FuzzCasesTest, PlanProgramSeedsEndAsTheirNamesSay) {
  const std::vector<fs::path> seeds = inputs_in("corpus/plan_program");
  ASSERT_FALSE(seeds.empty());
  for (const fs::path& seed : seeds) {
    const std::string name = seed.filename().string();
    SCOPED_TRACE(name);
    const auto outcome = run_plan_program_case(file_bytes(seed));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().what;
    if (!kept_by_fuzzer(seed)) {
      EXPECT_EQ(outcome->outcome, name.starts_with("valid_") ? CaseOutcome::Accepted : CaseOutcome::Rejected)
          << outcome->reason;
    }
  }
}

TEST(FuzzCasesTest, PlanProgramInputTakesAnOptionalBaseAndWholeWords) {
  struct InputCase {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint32_t> base;
    std::vector<std::uint32_t> words;
  };
  const std::vector<InputCase> cases = {
      {"empty", {}, std::nullopt, {}},
      {"flag only", {0x01}, std::nullopt, {}},
      {"no base, one word and a short tail", {0x00, 0x00, 0x00, 0xA0, 0x43, 0x07}, std::nullopt, {0x43A00000}},
      {"base and one word", {0x03, 0x00, 0x40, 0x00, 0x00, 0x8B, 0x00, 0xA0, 0x40}, 0x4000, {0x40A0008B}},
      {"short base", {0x01, 0x00, 0x40}, std::nullopt, {}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanProgramInput input = plan_program_input(c.bytes);
    EXPECT_EQ(input.base, c.base);
    EXPECT_EQ(input.words, c.words);
  }
}

// Every input the fuzzer made crash, hang or report a finding, after its fix.
TEST(FuzzCasesTest, FuzzFindingsEndCleanly) {
  using Case = std::expected<CaseResult, Finding> (*)(std::span<const std::uint8_t>);
  const std::vector<std::pair<std::string, Case>> targets = {
      {"snapshot_document", run_snapshot_document_case},
      {"schedule_problem", run_schedule_problem_case},
      {"plan_program", run_plan_program_case},
      {"schedule_programs", run_schedule_programs_case},
  };
  for (const auto& [target, run_case] : targets) {
    for (const fs::path& finding : inputs_in("regressions/" + target)) {
      SCOPED_TRACE(target + "/" + finding.filename().string());
      const auto outcome = run_case(file_bytes(finding));
      EXPECT_TRUE(outcome.has_value()) << outcome.error().what;
    }
  }
}

}  // namespace
}  // namespace ploverkit_fuzz
