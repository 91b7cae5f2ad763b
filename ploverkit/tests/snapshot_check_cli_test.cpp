// The snapshot check as the bench user meets it: a defective snapshot ends the
// run before the header line, with the scheduler's message on standard error
// and status 1.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace ploverkit {
namespace {

using ::testing::StartsWith;

// Each test gets its own fresh temporary directory, made in SetUp and removed with all its
// contents in TearDown, so a snapshot written by one test never reaches another.
class SnapshotCheckCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-check-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself and returns null on failure. The
    // ASSERT then ends SetUp before directory_ is set from a pattern that still holds the
    // placeholder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Writes the snapshot and runs the bench on it with the extra arguments.
  test_support::ProcessResult run(const std::string& name, const std::string& json,
                                  std::vector<std::string> arguments = {}) const {
    const std::string path = (directory_ / name).string();
    // The temporary stream is closed at the end of this statement, before the bench starts, so the
    // bench reads the whole snapshot.
    std::ofstream(path) << json;
    // The snapshot path goes after every extra option, for example "--phase 1 <path>".
    arguments.push_back(path);
    return test_support::run_process(PLOVERKIT_BINARY, arguments);
  }

  std::filesystem::path directory_;
};

// The address and destination lists are pasted in as raw text: "4096,4098" gives two source
// addresses and "" gives an empty destination list. The doubled braces are literal braces in fmt.
std::string transfer(std::uint16_t source, const std::string& addresses, const std::string& destinations,
                     std::uint32_t words, const std::string& width = "Word32") {
  return fmt::format(R"({{"source":{},"source_addresses":[{}],"destinations":[{}],"words":{},"width":"{}"}})", source,
                     addresses, destinations, words, width);
}

// phases is a comma-joined list of phase() results; "" gives an empty phases array.
std::string snapshot(std::uint32_t schema, std::uint16_t tiles, const std::string& phases) {
  return fmt::format(R"({{"schema_version":{},"tile_count":{},"phases":[{}]}})", schema, tiles, phases);
}

std::string phase(std::uint32_t id, const std::string& transfers) {
  return fmt::format(R"({{"phase":{},"transfers":[{}]}})", id, transfers);
}

// A well-formed transfer of 16 words from tile 0 at 4096 to tile 1 at 8192. It fills the phases
// whose defect lies elsewhere.
const std::string sound = transfer(0, "4096", R"({"tile":1,"address":8192})", 16);

struct DefectCase {
  std::string name;
  std::string json;
  std::vector<std::string> arguments;
  // Expected after "Error: " and before a single newline on standard error.
  std::string message;
};

TEST_F(SnapshotCheckCliTest, DefectiveSnapshotsEndTheRunBeforeTheHeader) {
  // The check reports the first defect in document order. For example, phase 4's word count of
  // 4149 is met before the second phase 4, so the duplicate is not the reported error. The
  // unaligned 4098 is shown in hex as 0x1002.
  const std::vector<DefectCase> cases = {
      {"unaligned source address",
       snapshot(3, 16, phase(0, transfer(0, "4098", R"({"tile":1,"address":8192})", 16))),
       {},
       "invalid exchange-schedule snapshot: phase 0 transfer 0 has unaligned source address 0x1002"},
      {"schema version 2",
       snapshot(2, 16, ""),
       {},
       "invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)"},
      {"1473 tiles",
       snapshot(3, 1473, ""),
       {},
       "invalid exchange-schedule snapshot: tile count 1473 is outside the C600 topology"},
      {"duplicate phase after a bad transfer",
       snapshot(
           3, 16,
           phase(4, sound + "," + transfer(0, "4096", R"({"tile":1,"address":8192})", 4149)) + "," + phase(4, sound)),
       {},
       "invalid exchange-schedule snapshot: phase 4 transfer 1 has invalid word count 4149"},
      {"duplicate phase",
       snapshot(3, 16, phase(4, sound) + "," + phase(4, sound)),
       {},
       "invalid exchange-schedule snapshot: duplicate phase 4"},
      {"payload past the address space",
       snapshot(3, 16, phase(0, transfer(0, "4294967280", R"({"tile":1,"address":8192})", 4))),
       {},
       "exchange address arithmetic overflowed"},
      {"paired partner outside an odd tile count",
       snapshot(
           3, 7,
           phase(0, transfer(6, "4096", R"({"tile":2,"address":8192},{"tile":3,"address":8192})", 128, "Paired64"))),
       {},
       "logical tile 6 is out of range"},
      // The check sees the snapshot as written: before --first-iteration-only
      // drops later Repeat addresses and before --phase selects phases.
      {"bad later Repeat address with --first-iteration-only",
       snapshot(3, 16, phase(0, transfer(0, "4096,4098", R"({"tile":1,"address":8192})", 16))),
       {"--first-iteration-only"},
       "invalid exchange-schedule snapshot: phase 0 transfer 0 has unaligned source address 0x1002"},
      {"bad phase that is not selected",
       snapshot(3, 16, phase(1, sound) + "," + phase(2, transfer(0, "4096", "", 16))),
       {"--phase", "1"},
       "invalid exchange-schedule snapshot: phase 2 transfer 0 has no destinations"},
  };
  for (const DefectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::ProcessResult result = run("defect.json", c.json, c.arguments);
    EXPECT_EQ(result.status, 1);
    // Empty output means not even the header line was printed.
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "Error: " + c.message + "\n");
  }
}

TEST_F(SnapshotCheckCliTest, SnapshotAtTheLimitsPassesTheCheck) {
  // Each value sits at the edge of the accepted range: 1472 tiles against the rejected 1473, the
  // last tile 1471 as destination, address 0, and 4148 words against the rejected 4149.
  const std::string json = snapshot(3, 1472, phase(0, transfer(0, "0", R"({"tile":1471,"address":0})", 4148)));
  const test_support::ProcessResult result = run("limits.json", json);
  EXPECT_EQ(result.status, 0) << result.standard_error;
  EXPECT_THAT(result.standard_output, StartsWith("snapshot="));
  EXPECT_EQ(result.standard_error, "");
}

}  // namespace
}  // namespace ploverkit
