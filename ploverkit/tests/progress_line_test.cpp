// The progress line: shown on a terminal, one draw at least per phase, each
// draw on the same line and the line cleared before the run ends; absent
// when standard error is not a terminal; the report on standard output the
// same either way.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "report_text.hpp"
#include "terminal_process.hpp"

namespace ploverkit {
namespace {

using test_support::report_lines;
using test_support::untimed_part;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string erase_line = "\r\x1b[K";

// Phases 3 and 1 of four tiles, and a failing phase 8 after them.
const char* const phases = R"({"schema_version":3,"tile_count":4,"phases":[
  {"phase":3,"transfers":[{"source":0,"source_addresses":[4096],"destinations":[{"tile":1,"address":43968}],
    "words":4,"width":"Word32"}]},
  {"phase":1,"transfers":[{"source":2,"source_addresses":[4096],
    "destinations":[{"tile":1,"address":16384},{"tile":3,"address":16384}],"words":16,"width":"Word32"}]},
  {"phase":8,"transfers":[{"source":0,"source_addresses":[4096],
    "destinations":[{"tile":0,"address":32768},{"tile":1,"address":32768}],"words":29,"width":"Word32"}]}]})";

// What the terminal shows once every erase has been applied: the text after
// the last erase of each line.
std::string visible_text(const std::string& terminal) {
  std::string visible;
  std::size_t start = 0;
  while (start < terminal.size()) {
    const std::size_t erase = terminal.find(erase_line, start);
    const std::size_t end = erase == std::string::npos ? terminal.size() : erase;
    std::string piece = terminal.substr(start, end - start);
    // A drawn progress line that an erase follows disappears; keep only
    // what ends in a newline.
    const std::size_t newline = piece.rfind('\n');
    visible += newline == std::string::npos ? "" : piece.substr(0, newline + 1);
    if (erase == std::string::npos) {
      visible += newline == std::string::npos ? piece : piece.substr(newline + 1);
      break;
    }
    start = erase + erase_line.size();
  }
  return visible;
}

class ProgressLineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-progress-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new std::filesystem::path(pattern);
    std::ofstream(snapshot()) << phases;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }
  static std::string snapshot() { return (*directory_ / "phases.json").string(); }
  static inline std::filesystem::path* directory_ = nullptr;
};

TEST_F(ProgressLineTest, ShowsEachPhaseOnATerminalAndClearsItself) {
  const std::vector<std::string> arguments{"--phase",      "3", "--phase", "1", "--warmup", "2",
                                           "--iterations", "3", snapshot()};
  const test_support::ProcessResult watched = test_support::run_with_terminal_stderr(PLOVERKIT_BINARY, arguments);
  ASSERT_EQ(watched.status, 0) << watched.standard_error;
  // The first run of every phase is drawn, whatever the redraw interval.
  EXPECT_THAT(watched.standard_error,
              MatchesRegex("\r\x1b\\[Kphase 1/2 \\(ID 3\\) run 1/5 \\(warm-up\\) elapsed [0-9]+\\.[0-9] s.*"));
  EXPECT_THAT(watched.standard_error, HasSubstr("\r\x1b[Kphase 2/2 (ID 1) run 1/5 (warm-up) elapsed "));
  EXPECT_THAT(watched.standard_error, EndsWith(erase_line));
  EXPECT_EQ(visible_text(watched.standard_error), "");

  // Standard output is the report alone, as without a terminal, and a
  // standard error that is not a terminal shows nothing at all.
  const test_support::ProcessResult piped = test_support::run_process(PLOVERKIT_BINARY, arguments);
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.standard_error, "");
  const std::vector<std::string> watched_lines = report_lines(watched.standard_output);
  const std::vector<std::string> piped_lines = report_lines(piped.standard_output);
  ASSERT_EQ(watched_lines.size(), 4U);
  ASSERT_EQ(piped_lines.size(), 4U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(untimed_part(watched_lines[i]), untimed_part(piped_lines[i]));
  }
}

// An error on the same terminal starts on a line of its own: the progress
// line is cleared before it, and the errors are all that is left to read.
TEST_F(ProgressLineTest, ClearsTheLineBeforeAnError) {
  struct Case {
    std::vector<std::string> options;
    std::string visible;
  };
  const std::string message = "exchange schedule is not encodable: unencodable initial send control";
  const std::vector<Case> cases{
      {{}, fmt::format("Error: {}\r\n", message)},
      {{"--keep-going"}, fmt::format("Error: phase 8: {}\r\n", message)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    std::vector<std::string> arguments = c.options;
    arguments.push_back(snapshot());
    const test_support::ProcessResult watched = test_support::run_with_terminal_stderr(PLOVERKIT_BINARY, arguments);
    EXPECT_EQ(watched.status, 1);
    EXPECT_THAT(watched.standard_error, HasSubstr("phase 3/3 (ID 8) run 1/1 (timed)"));
    EXPECT_THAT(watched.standard_error, HasSubstr(erase_line + "Error: "));
    EXPECT_EQ(visible_text(watched.standard_error), c.visible);
  }
}

}  // namespace
}  // namespace ploverkit
