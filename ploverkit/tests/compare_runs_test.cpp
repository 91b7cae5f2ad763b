// tools/compare-runs on reports written by the built bench: runs matched by
// snapshot and phase, figures compared exactly, a slower scheduling median
// flagged only beyond the threshold and with enough runs, folders of
// sharded reports, and inputs it cannot use.
//
// The reports are real reports of one run whose durations are then set to
// chosen values, so every verdict here is decided by the test, not by the
// machine's load.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "report_snapshots.hpp"

namespace ploverkit {
namespace {

namespace fs = std::filesystem;
using test_support::three_phases;
using ::testing::HasSubstr;
using ::testing::Not;

// The script sits in tools/, beside the examples folder named by PLOVERKIT_EXAMPLES_DIR.
const fs::path compare_runs = fs::path(PLOVERKIT_EXAMPLES_DIR).parent_path() / "tools" / "compare-runs";

using Edit = std::function<void(rapidjson::Document&)>;

// Every phase's scheduling durations become runs values 1, 1 + step,
// 1 + 2 step, ... times factor, its validation durations a tenth of those.
// The default step is small enough that a shift of a few percent separates
// two runs completely.
Edit durations(double factor, int runs, double step = 0.002) {
  // Captured by value, so the edit stays usable after durations returns. For example,
  // durations(1.5, 12) writes scheduling times 1.500, 1.503, ... 1.533 and validation times
  // 0.1500, 0.1503, ... 0.1533 into every phase.
  return [=](rapidjson::Document& report) {
    auto& allocator = report.GetAllocator();
    for (auto& phase : report["phases"].GetArray()) {
      rapidjson::Value scheduling(rapidjson::kArrayType);
      rapidjson::Value validation(rapidjson::kArrayType);
      for (int i = 0; i < runs; ++i) {
        scheduling.PushBack((1.0 + step * i) * factor, allocator);
        validation.PushBack((1.0 + step * i) * factor / 10, allocator);
      }
      // Assignment moves the new arrays into the report, replacing the times the bench measured.
      phase["scheduleCodegenMs"] = scheduling;
      phase["validationMs"] = validation;
    }
  };
}

// Adds one cycle to the horizon of the phase with that ID only. This changes an exact figure,
// which the tool flags whatever the timings.
Edit horizon_plus_one(unsigned phase_id) {
  return [=](rapidjson::Document& report) {
    for (auto& phase : report["phases"].GetArray()) {
      if (phase["phase"].GetUint() == phase_id) {
        phase["horizonCycles"].SetUint(phase["horizonCycles"].GetUint() + 1);
      }
    }
  };
}

Edit without_phase(unsigned phase_id) {
  return [=](rapidjson::Document& report) {
    // Erase invalidates the iterator, so the loop returns right after removing the first matching
    // phase.
    auto phases = report["phases"].GetArray();
    for (auto it = phases.begin(); it != phases.end(); ++it) {
      if ((*it)["phase"].GetUint() == phase_id) {
        phases.Erase(it);
        return;
      }
    }
  };
}

// The report as if it were of another snapshot.
Edit other_snapshot() {
  // Phases are matched by snapshot hash and phase ID, so a different 64-character hash makes every
  // phase belong to another snapshot, shown under the path other.json.
  return [](rapidjson::Document& report) {
    auto& snapshot = report["context"]["snapshot"];
    snapshot["sha256"].SetString(std::string(64, 'b').c_str(), report.GetAllocator());
    snapshot["path"].SetString("other.json", report.GetAllocator());
  };
}

// Applies first, then second, to the same document; nesting both chains three edits in that order.
Edit both(Edit first, Edit second) {
  return [=](rapidjson::Document& report) {
    first(report);
    second(report);
  };
}

class CompareRunsTest : public ::testing::Test {
 protected:
  // Runs the bench once for the whole suite on three_phases and keeps its JSON report as text in
  // base_; every report() call starts from this same text.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "ploverkit-compare-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new fs::path(pattern);
    std::ofstream(*directory_ / "three-phases.json") << three_phases;
    const test_support::ProcessResult run = test_support::run_process(
        PLOVERKIT_BINARY,
        {(*directory_ / "three-phases.json").string(), "--json", (*directory_ / "run.json").string()});
    ASSERT_EQ(run.status, 0) << run.standard_error;
    std::ifstream file(*directory_ / "run.json");
    std::stringstream text;
    text << file.rdbuf();
    base_ = new std::string(text.str());
  }

  static void TearDownTestSuite() {
    fs::remove_all(*directory_);
    delete directory_;
    delete base_;
  }

  // The bench's report with edit applied, written to name (folders created).
  static std::string report(const std::string& name, const Edit& edit) {
    rapidjson::Document document;
    // The report is parsed afresh on each call, so one case's edits never reach another case's
    // report.
    document.Parse(base_->c_str());
    EXPECT_FALSE(document.HasParseError());
    edit(document);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    const fs::path path = *directory_ / name;
    // Creates the parent folders so that names such as old-shards/job-1/report.json can be written
    // directly.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << buffer.GetString();
    return path.string();
  }

  static std::string path(const std::string& name) { return (*directory_ / name).string(); }

  // Runs the script as an executable. Its exit status is the verdict the tests check: 0 for no
  // regression, 1 for a regression, 2 for an input it cannot use.
  static test_support::ProcessResult compare(std::vector<std::string> arguments) {
    return test_support::run_process(compare_runs.string(), arguments);
  }

  static inline fs::path* directory_ = nullptr;
  static inline std::string* base_ = nullptr;
};

TEST_F(CompareRunsTest, FlagsChangedFiguresAndSignificantSlowdowns) {
  // old_edit and new_edit shape the two reports, and status is the expected exit. shown and
  // not_shown are texts that standard output must and must not contain.
  struct Case {
    std::string name;
    Edit old_edit;
    Edit new_edit;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  // 12 runs a side are enough to test, while 8 are reported as too few. By default a +4% median
  // passes even with p shown as 0.0000, whereas +50% fails unless --threshold 60 raises the bar. A
  // changed exact figure counts as a regression even with a single run. Faster runs are not
  // flagged: going from 1.5 to 1.0 is -33.3%.
  const std::vector<Case> cases{
      {"identical runs",
       durations(1.0, 12),
       durations(1.0, 12),
       {},
       0,
       {"### phase 1 of ", "### phase 2 of ", "### phase 3 of ", "| horizonCycles | ", "+0.0% | 1.0000 |",
        "Phases compared: 3;", "- no regression"},
       {"REGRESSION", "DIFFERS"}},
      {"a changed horizon",
       durations(1.0, 12),
       both(durations(1.0, 12), horizon_plus_one(1)),
       {},
       1,
       {"| DIFFERS |", "REGRESSION: phase 1 of "},
       {"REGRESSION: phase 2", "REGRESSION: phase 3"}},
      {"a changed horizon, however few runs",
       durations(1.0, 1),
       both(durations(1.0, 1), horizon_plus_one(3)),
       {},
       1,
       {"too few runs", "REGRESSION: phase 3 of "},
       {}},
      {"half as slow again",
       durations(1.0, 12),
       durations(1.5, 12),
       {},
       1,
       {"| scheduling median (ms) | 1.010 | 1.515 | +50.0% | 0.0000 |", "REGRESSION: phase 2 of "},
       {"DIFFERS"}},
      {"slower, but under the threshold",
       durations(1.0, 12),
       durations(1.5, 12),
       {"--threshold", "60"},
       0,
       {"+50.0%", "threshold 60%", "- no regression"},
       {"REGRESSION"}},
      {"slower, but too few runs to tell",
       durations(1.0, 8),
       durations(1.5, 8),
       {},
       0,
       {"+50.0% | too few runs |", "- no regression"},
       {"REGRESSION"}},
      {"slower for certain, but by less than 5%",
       durations(1.0, 12),
       durations(1.04, 12),
       {},
       0,
       {"+4.0% | 0.0000 |", "- no regression"},
       {"REGRESSION"}},
      // 40 runs spread over a fifth of their median (interquartile range):
      // 15% slower at p < 0.001 is within that spread, 30% is beyond it.
      {"slower, but within the runs' spread",
       durations(1.0, 40, 0.0125),
       durations(1.15, 40, 0.0125),
       {},
       0,
       {"+15.0% | 0.0000 |", "| scheduling spread (IQR / median) | 20.2% | 20.2% |", "- no regression"},
       {"REGRESSION"}},
      {"slower beyond the runs' spread",
       durations(1.0, 40, 0.0125),
       durations(1.3, 40, 0.0125),
       {},
       1,
       {"+30.0% | 0.0000 |", "REGRESSION: phase 1 of ", "spread 20.2%"},
       {}},
      {"faster", durations(1.5, 12), durations(1.0, 12), {}, 0, {"-33.3%", "- no regression"}, {"REGRESSION"}},
      {"a phase on one side only",
       durations(1.0, 12),
       both(durations(1.0, 12), without_phase(2)),
       {},
       0,
       {"## Phases on one side only", "- phase 2 of ", ": old only", "Phases compared: 2;"},
       {"### phase 2 of "}},
  };
  // Each case rewrites old.json and new.json, so no case depends on files left by another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.options;
    // Options come first, then the old and the new report path.
    arguments.push_back(report("old.json", c.old_edit));
    arguments.push_back(report("new.json", c.new_edit));
    const test_support::ProcessResult result = compare(arguments);
    EXPECT_EQ(result.status, c.status) << result.standard_output << result.standard_error;
    // Verdicts, regressions included, go to standard output, and standard error stays empty.
    EXPECT_EQ(result.standard_error, "");
    for (const std::string& text : c.shown) {
      EXPECT_THAT(result.standard_output, HasSubstr(text));
    }
    for (const std::string& text : c.not_shown) {
      EXPECT_THAT(result.standard_output, Not(HasSubstr(text)));
    }
  }
}

// Shards of a corpus in folders, in any layout: phases are matched by the
// snapshot's SHA-256 and the phase ID, whatever the file names, and two
// reports of one snapshot on one side pool their runs.
TEST_F(CompareRunsTest, ComparesFoldersOfShardedReports) {
  // Old side: two snapshots, the first one and other.json, in two job folders with 12 runs each.
  const Edit twelve = durations(1.0, 12);
  report("old-shards/job-1/report.json", twelve);
  report("old-shards/job-2/report.json", both(twelve, other_snapshot()));
  // New side: other.json with phase 2's horizon one cycle longer, which should be the only
  // regression.
  report("new-shards/a.json", both(both(twelve, other_snapshot()), horizon_plus_one(2)));
  // Five and five runs of the first snapshot: ten together, enough to test.
  report("new-shards/b/first-half.json", durations(1.0, 5));
  report("new-shards/b/second-half.json", durations(1.0, 5));

  const test_support::ProcessResult result = compare({path("old-shards"), path("new-shards")});
  EXPECT_EQ(result.status, 1) << result.standard_output << result.standard_error;
  // Three phases for each of two snapshots make six compared phases.
  EXPECT_THAT(result.standard_output, HasSubstr("Phases compared: 6;"));
  EXPECT_THAT(result.standard_output, HasSubstr("REGRESSION: phase 2 of other.json: horizonCycles"));
  EXPECT_THAT(result.standard_output, Not(HasSubstr("REGRESSION: phase 1")));
  EXPECT_THAT(result.standard_output, Not(HasSubstr("REGRESSION: phase 3")));
  // 12 old runs of the first snapshot are set against its two new halves, pooled into 10 runs.
  EXPECT_THAT(result.standard_output, HasSubstr("(12 old and 10 new timed runs)"));
  EXPECT_THAT(result.standard_output, Not(HasSubstr("too few runs")));
}

TEST_F(CompareRunsTest, RejectsInputsItCannotUse) {
  // A usable report to pair with each bad input.
  const std::string good = report("good.json", durations(1.0, 12));
  // Truncated JSON that cannot be parsed.
  std::ofstream(path("broken.json")) << "{\"context\":";
  // Valid JSON that does not have the shape of a bench report.
  std::ofstream(path("other.json")) << R"({"benchmarks":[]})";
  fs::create_directories(path("empty-folder"));
  // Two reports of one snapshot in one folder that differ in phase 3's horizon, so their runs
  // cannot be pooled.
  report("disagreeing/a.json", durations(1.0, 12));
  report("disagreeing/b.json", both(durations(1.0, 12), horizon_plus_one(3)));
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases{
      {path("missing.json"), "missing.json: no such file or folder"},
      {path("broken.json"), "broken.json: cannot read a JSON report: "},
      {path("other.json"), "other.json: not a bench JSON report"},
      {path("empty-folder"), "empty-folder: no *.json reports in this folder"},
      {path("disagreeing"), "phase 3 disagrees with "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Each bad input is tried as the old side and again as the new side.
    for (const auto& arguments : {std::vector<std::string>{c.input, good}, std::vector<std::string>{good, c.input}}) {
      const test_support::ProcessResult result = compare(arguments);
      // Status 2 with nothing on standard output: the tool stops before printing any comparison.
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_THAT(result.standard_error, HasSubstr("compare-runs: error: "));
      EXPECT_THAT(result.standard_error, HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace ploverkit
