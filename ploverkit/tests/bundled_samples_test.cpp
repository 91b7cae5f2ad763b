// Every sample snapshot the project ships runs through the built bench with
// warm-up and timed runs, and every phase passes validation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundled_samples.hpp"
#include "process.hpp"
#include "report_text.hpp"

namespace ploverkit {
namespace {

using test_support::bundled_samples;
using test_support::is_phase_line;
using test_support::is_total_line;
using test_support::report_field;
using test_support::report_lines;

// Each sample goes through the bench with one warm-up and three timed runs, and must exit 0
// without writing anything to standard error.
TEST(BundledSamplesTest, EveryPhaseOfEverySamplePassesItsInvariants) {
  const std::vector<std::filesystem::path> samples = bundled_samples();
  ASSERT_FALSE(samples.empty());
  for (const std::filesystem::path& sample : samples) {
    SCOPED_TRACE(sample.filename().string());
    const test_support::ProcessResult result =
        test_support::run_process(PLOVERKIT_BINARY, {"--warmup", "1", "--iterations", "3", sample.string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.standard_error, "");
    const std::vector<std::string> lines = report_lines(result.standard_output);
    ASSERT_GE(lines.size(), 2U) << result.standard_output;
    // The header's phases field gives the phase count, and the report must have exactly that many
    // lines between header and total; for example, a sample with 3 phases gives 5 lines.
    const std::string phases = report_field(lines.front(), "phases");
    ASSERT_NE(phases, "0") << "a bundled sample should have phases";
    ASSERT_EQ(std::to_string(lines.size() - 2), phases) << result.standard_output;
    // The bound i + 1 < size keeps the total line out of this loop.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(is_phase_line(lines[i])) << lines[i];
    }
    EXPECT_TRUE(is_total_line(lines.back())) << lines.back();
  }
}

}  // namespace
}  // namespace ploverkit
