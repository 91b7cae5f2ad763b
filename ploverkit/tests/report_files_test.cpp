// The files written besides the report, as the built bench handles them:
// a path that cannot be opened ends the run before the header line, and a
// write that fails ends it after the phases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "report_text.hpp"

namespace ploverkit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string sample = std::string(PLOVERKIT_EXAMPLES_DIR) + "/hazards-8.json";

TEST(ReportFilesTest, AnUnopenableFileFailsBeforeTheHeader) {
  const std::string missing = "/nonexistent-ploverkit-directory/out";
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--trace", missing + ".json"},
       "Error: open " + missing + ".json\n\nCaused by:\n    No such file or directory\n"},
      {{"--trace", missing + ".json.gz"},
       "Error: open " + missing + ".json.gz\n\nCaused by:\n    No such file or directory\n"},
      {{"--html", missing + ".html"},
       "Error: open " + missing + ".html\n\nCaused by:\n    No such file or directory\n"},
      {{"--trace", "/tmp", "--html", missing}, "Error: open /tmp\n\nCaused by:\n    Is a directory\n"},
      // The trace is opened first; the HTML file is never created.
      {{"--html", "/tmp", "--trace", missing},
       "Error: open " + missing + "\n\nCaused by:\n    No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments{sample};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(arguments[2]);
    const test_support::ProcessResult result = test_support::run_process(PLOVERKIT_BINARY, arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, c.error);
  }
}

// The report with every time replaced by "T" (<regex> comes with
// report_text.hpp, which keeps a false warning of g++ 12 quiet).
std::string without_times(const std::string& report) {
  static const std::regex times("(Ms=)[0-9]+\\.[0-9]{3}");
  return std::regex_replace(report, times, "$1T");
}

TEST(ReportFilesTest, TheFilesLeaveTheReportAsItIs) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path();
  const std::string trace = (directory / "ploverkit-report-files-trace.json.gz").string();
  const std::string html = (directory / "ploverkit-report-files.html").string();
  const std::vector<std::string> run{sample, "--iterations", "2", "--dump-tile", "3"};
  std::vector<std::string> with_files = run;
  with_files.insert(with_files.end(), {"--trace", trace, "--html", html});
  const test_support::ProcessResult plain = test_support::run_process(PLOVERKIT_BINARY, run);
  const test_support::ProcessResult written = test_support::run_process(PLOVERKIT_BINARY, with_files);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.standard_error, "");
  EXPECT_EQ(without_times(written.standard_output), without_times(plain.standard_output));
  EXPECT_GT(std::filesystem::file_size(trace), 0U);
  EXPECT_GT(std::filesystem::file_size(html), 0U);
  std::filesystem::remove(trace);
  std::filesystem::remove(html);
}

TEST(ReportFilesTest, AFailedWriteEndsTheRunWithoutTheTotalLine) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full";
  }
  for (const std::string option : {"--trace", "--html"}) {
    SCOPED_TRACE(option);
    const test_support::ProcessResult result =
        test_support::run_process(PLOVERKIT_BINARY, {sample, option, "/dev/full"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_error, "Error: write /dev/full\n\nCaused by:\n    No space left on device\n");
    const std::vector<std::string> lines = test_support::report_lines(result.standard_output);
    ASSERT_EQ(lines.size(), 3U);  // the header and both phase lines
    EXPECT_THAT(lines[0], StartsWith("snapshot="));
    EXPECT_TRUE(test_support::is_phase_line(lines[2]));
  }
}

}  // namespace
}  // namespace ploverkit
