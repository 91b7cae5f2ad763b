// The JSON report of the built bench, read back with a JSON parser: its
// figures and timings against the phase lines of the same run, the Google
// Benchmark entries, the context, keep-going runs, failing runs and an
// unwritable report path. Also the spread of the durations and the JSON
// string escaping on chosen and generated values.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "json_report.hpp"
#include "process.hpp"
#include "report_snapshots.hpp"
#include "report_text.hpp"
#include "run_statistics.hpp"

namespace ploverkit {
namespace {

using test_support::is_phase_line;
using test_support::is_total_line;
using test_support::report_field;
using test_support::report_lines;
using test_support::second_phase_fails;
using test_support::three_phases;
using test_support::untimed_part;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const char* const phase_8_message = "exchange schedule is not encodable: unencodable initial send control";

// The integer keys of a phase line, which the report repeats under the same names.
const std::vector<std::string> figure_keys{"transfers",
                                           "destinations",
                                           "initialHorizonCycles",
                                           "horizonCycles",
                                           "endpointLowerBoundCycles",
                                           "lowerBoundGapCycles",
                                           "neighborhoodImprovements",
                                           "rowWords",
                                           "maximumRowWords"};

const std::vector<std::string> statistic_keys{"scheduleCodegenMinMs", "scheduleCodegenMedianMs", "scheduleCodegenP95Ms",
                                              "scheduleCodegenMaxMs", "validationMedianMs"};

class JsonReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-json-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new std::filesystem::path(pattern);
    write("three-phases.json", three_phases);
    write("second-phase-fails.json", second_phase_fails);
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }

  static void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
  static std::string path(const std::string& name) { return (*directory_ / name).string(); }

  static test_support::ProcessResult bench(const std::vector<std::string>& arguments) {
    return test_support::run_process(PLOVERKIT_BINARY, arguments);
  }

  // The report at path, parsed; fails the test when it is not one JSON
  // document. Numbers are read to full precision, so a duration read back
  // is the bench's own double.
  static rapidjson::Document read_report(const std::string& report_path) {
    std::ifstream file(report_path);
    std::stringstream text;
    text << file.rdbuf();
    rapidjson::Document document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.str().c_str());
    EXPECT_FALSE(document.HasParseError()) << report_path << ": " << text.str();
    EXPECT_TRUE(document.IsObject());
    return document;
  }

  // Files other than the snapshots: reports and anything left behind.
  static std::vector<std::string> other_files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*directory_)) {
      const std::string name = entry.path().filename().string();
      if (name != "three-phases.json" && name != "second-phase-fails.json") {
        names.push_back(name);
      }
    }
    return names;
  }

  static void remove_other_files() {
    for (const std::string& name : other_files()) {
      std::filesystem::remove(path(name));
    }
  }

  void TearDown() override { remove_other_files(); }

  static inline std::filesystem::path* directory_ = nullptr;
};

std::vector<double> numbers(const rapidjson::Value& array) {
  std::vector<double> values;
  for (const auto& value : array.GetArray()) {
    values.push_back(value.GetDouble());
  }
  return values;
}

// The report holds what the text report printed: every figure, every
// statistic (to the three decimals printed), exactly `iterations` durations
// per phase in run order, and one benchmark entry per timed call.
TEST_F(JsonReportTest, HoldsTheFiguresAndTimingsOfThePhaseLines) {
  const std::string report_path = path("report.json");
  const test_support::ProcessResult result =
      bench({"--iterations", "4", "--warmup", "1", path("three-phases.json"), "--json", report_path});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  const std::vector<std::string> lines = report_lines(result.standard_output);
  ASSERT_EQ(lines.size(), 5U);
  const rapidjson::Document report = read_report(report_path);
  ASSERT_TRUE(report.IsObject());

  const auto& phases = report["phases"].GetArray();
  ASSERT_EQ(phases.Size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = lines[i + 1];
    const rapidjson::Value& phase = phases[static_cast<rapidjson::SizeType>(i)];
    SCOPED_TRACE(line);
    EXPECT_EQ(std::to_string(phase["phase"].GetUint()), report_field(line, "phase"));
    for (const std::string& key : figure_keys) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(phase[key.c_str()].IsUint64());
      EXPECT_EQ(std::to_string(phase[key.c_str()].GetUint64()), report_field(line, key));
    }
    for (const std::string& key : statistic_keys) {
      SCOPED_TRACE(key);
      EXPECT_EQ(fmt::format("{:.3f}", phase[key.c_str()].GetDouble()), report_field(line, key));
    }
    const std::vector<double> scheduling = numbers(phase["scheduleCodegenMs"]);
    const std::vector<double> validation = numbers(phase["validationMs"]);
    ASSERT_EQ(scheduling.size(), 4U);
    ASSERT_EQ(validation.size(), 4U);
    EXPECT_EQ(phase["scheduleCodegenMinMs"].GetDouble(), *std::ranges::min_element(scheduling));
    EXPECT_EQ(phase["scheduleCodegenMaxMs"].GetDouble(), *std::ranges::max_element(scheduling));
    const Spread expected = spread(scheduling);
    EXPECT_EQ(phase["scheduleCodegenMeanMs"].GetDouble(), expected.mean);
    EXPECT_EQ(phase["scheduleCodegenStddevMs"].GetDouble(), expected.stddev);
    EXPECT_EQ(phase["scheduleCodegenCv"].GetDouble(), expected.cv);
    EXPECT_STREQ(phase["invariants"].GetString(), "PASS");
    EXPECT_TRUE(phase["error"].IsNull());

    // Per phase two families of four repetitions, in run order, each the
    // same call as the duration lists show.
    const auto& benchmarks = report["benchmarks"].GetArray();
    ASSERT_EQ(benchmarks.Size(), 3U * 2U * 4U);
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t first = i * 8;
      const rapidjson::Value& schedule = benchmarks[static_cast<rapidjson::SizeType>(first + k)];
      const rapidjson::Value& validate = benchmarks[static_cast<rapidjson::SizeType>(first + 4 + k)];
      EXPECT_EQ(schedule["name"].GetString(), fmt::format("phase/{}/schedule", report_field(line, "phase")));
      EXPECT_EQ(validate["name"].GetString(), fmt::format("phase/{}/validation", report_field(line, "phase")));
      for (const rapidjson::Value* entry : {&schedule, &validate}) {
        EXPECT_STREQ((*entry)["run_type"].GetString(), "iteration");
        EXPECT_STREQ((*entry)["time_unit"].GetString(), "ms");
        EXPECT_EQ((*entry)["repetitions"].GetUint(), 4U);
        EXPECT_EQ((*entry)["repetition_index"].GetUint(), k);
        EXPECT_GE((*entry)["cpu_time"].GetDouble(), 0.0);
      }
      EXPECT_EQ(schedule["real_time"].GetDouble(), scheduling[k]);
      EXPECT_EQ(validate["real_time"].GetDouble(), validation[k]);
      EXPECT_EQ(std::to_string(schedule["horizonCycles"].GetUint()), report_field(line, "horizonCycles"));
    }
  }
  EXPECT_EQ(fmt::format("totalMs={:.3f}", report["totalMs"].GetDouble()), lines[4]);
  EXPECT_EQ(report["exitStatus"].GetInt(), 0);
  EXPECT_EQ(other_files(), std::vector<std::string>{"report.json"});
}

// Beside the phase line's figures each phase carries the latency-aware lower
// bound: never above the horizon, equal to it for phase 3's single transfer,
// and the gap is the difference.
TEST_F(JsonReportTest, CarriesTheLatencyLowerBoundOfEveryPhase) {
  const std::string report_path = path("report.json");
  const test_support::ProcessResult result =
      bench({"--iterations", "1", path("three-phases.json"), "--json", report_path});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const rapidjson::Document report = read_report(report_path);
  for (const rapidjson::Value& phase : report["phases"].GetArray()) {
    SCOPED_TRACE(phase["phase"].GetUint());
    const std::uint64_t horizon = phase["horizonCycles"].GetUint64();
    const std::uint64_t bound = phase["latencyLowerBoundCycles"].GetUint64();
    EXPECT_LE(phase["endpointLowerBoundCycles"].GetUint64(), bound);
    EXPECT_LE(bound, horizon);
    EXPECT_EQ(phase["latencyGapCycles"].GetUint64(), horizon - bound);
    if (phase["phase"].GetUint() == 3) {
      EXPECT_EQ(bound, horizon);
    }
  }
}

// The report changes nothing on standard output: the same lines, timings aside.
TEST_F(JsonReportTest, LeavesTheTextReportAsItIs) {
  const std::vector<std::string> options{"--iterations", "2", "--dump-tile", "1", path("three-phases.json")};
  std::vector<std::string> with_json = options;
  with_json.insert(with_json.end(), {"--json", path("report.json")});
  const test_support::ProcessResult plain = bench(options);
  const test_support::ProcessResult reported = bench(with_json);
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(reported.status, 0);
  EXPECT_EQ(reported.standard_error, "");
  const std::vector<std::string> plain_lines = report_lines(plain.standard_output);
  const std::vector<std::string> reported_lines = report_lines(reported.standard_output);
  ASSERT_EQ(plain_lines.size(), reported_lines.size());
  for (std::size_t i = 0; i + 1 < plain_lines.size(); ++i) {
    EXPECT_EQ(untimed_part(plain_lines[i]), untimed_part(reported_lines[i]));
  }
  EXPECT_TRUE(is_total_line(reported_lines.back()));
}

TEST_F(JsonReportTest, DescribesTheRunAndTheSnapshot) {
  const std::string snapshot = path("three-phases.json");
  const test_support::ProcessResult result = bench({"--phase", "2", "--phase", "1", "--warmup", "2", "--dump-tile", "0",
                                                    "--first-iteration-only", snapshot, "--json", path("report.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const rapidjson::Document report = read_report(path("report.json"));
  const rapidjson::Value& context = report["context"];

  const test_support::ProcessResult sha256sum = test_support::run_process("/usr/bin/sha256sum", {snapshot});
  ASSERT_EQ(sha256sum.status, 0);
  EXPECT_EQ(context["snapshot"]["sha256"].GetString(), sha256sum.standard_output.substr(0, 64));
  EXPECT_EQ(context["snapshot"]["bytes"].GetUint64(), std::filesystem::file_size(snapshot));
  EXPECT_EQ(context["snapshot"]["path"].GetString(), snapshot);

  const rapidjson::Value& options = context["options"];
  EXPECT_EQ(options["warmup"].GetUint(), 2U);
  EXPECT_EQ(options["iterations"].GetUint(), 1U);
  ASSERT_EQ(options["phases"].Size(), 2U);
  EXPECT_EQ(options["phases"][0].GetUint(), 2U);
  EXPECT_EQ(options["phases"][1].GetUint(), 1U);
  EXPECT_TRUE(options["first_iteration_only"].GetBool());
  EXPECT_EQ(options["dump_tile"].GetUint(), 0U);
  EXPECT_FALSE(options["keep_going"].GetBool());

  EXPECT_STREQ(context["version"].GetString(), "0.1.0");
  EXPECT_THAT(context["git_commit"].GetString(), MatchesRegex("[0-9a-f]{40}|unknown"));
  EXPECT_THAT(context["date"].GetString(),
              MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z"));
  EXPECT_GE(context["logical_cpus"].GetUint(), 1U);
  EXPECT_GT(context["cpu_model"].GetStringLength(), 0U);
  EXPECT_GT(context["compiler"]["version"].GetStringLength(), 0U);
  EXPECT_GT(context["build_type"].GetStringLength(), 0U);

  // Snapshot order, not option order.
  ASSERT_EQ(report["phases"].Size(), 2U);
  EXPECT_EQ(report["phases"][0]["phase"].GetUint(), 1U);
  EXPECT_EQ(report["phases"][1]["phase"].GetUint(), 2U);
}

// Phase 8 of 7, 8, 9 fails. With --keep-going the run reports it in place
// of its line and goes on; without, it ends there as always. Either way the
// report is saved with the error and what was done.
TEST_F(JsonReportTest, KeepsGoingPastAFailingPhase) {
  struct Case {
    std::string name;
    bool keep_going;
    std::vector<std::string> phases_run;  // in the report
  };
  const std::vector<Case> cases{{"keep going", true, {"7", "8", "9"}}, {"stop", false, {"7", "8"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"--iterations", "2", path("second-phase-fails.json"), "--json",
                                       path("report.json")};
    if (c.keep_going) {
      arguments.emplace_back("--keep-going");
    }
    const test_support::ProcessResult result = bench(arguments);
    EXPECT_EQ(result.status, 1);
    const std::vector<std::string> lines = report_lines(result.standard_output);
    if (c.keep_going) {
      ASSERT_EQ(lines.size(), 5U) << result.standard_output;
      EXPECT_EQ(report_field(lines[1], "phase"), "7");
      EXPECT_EQ(lines[2], fmt::format("phase=8 error=\"{}\"", phase_8_message));
      EXPECT_EQ(report_field(lines[3], "phase"), "9");
      EXPECT_TRUE(is_phase_line(lines[3]));
      EXPECT_TRUE(is_total_line(lines[4]));
      EXPECT_EQ(result.standard_error, fmt::format("Error: phase 8: {}\n", phase_8_message));
    } else {
      ASSERT_EQ(lines.size(), 2U) << result.standard_output;
      EXPECT_TRUE(is_phase_line(lines[1]));
      EXPECT_EQ(result.standard_error, fmt::format("Error: {}\n", phase_8_message));
    }

    const rapidjson::Document report = read_report(path("report.json"));
    EXPECT_EQ(report["exitStatus"].GetInt(), 1);
    const auto& phases = report["phases"].GetArray();
    ASSERT_EQ(phases.Size(), c.phases_run.size());
    for (std::size_t i = 0; i < c.phases_run.size(); ++i) {
      const rapidjson::Value& phase = phases[static_cast<rapidjson::SizeType>(i)];
      EXPECT_EQ(std::to_string(phase["phase"].GetUint()), c.phases_run[i]);
      if (c.phases_run[i] == "8") {
        EXPECT_STREQ(phase["error"].GetString(), phase_8_message);
        EXPECT_TRUE(phase["horizonCycles"].IsNull());
        EXPECT_TRUE(phase["latencyLowerBoundCycles"].IsNull());
        EXPECT_TRUE(phase["latencyGapCycles"].IsNull());
        EXPECT_TRUE(phase["invariants"].IsNull());
        EXPECT_EQ(phase["scheduleCodegenMs"].Size(), 0U);
      } else {
        EXPECT_TRUE(phase["error"].IsNull());
        EXPECT_EQ(phase["scheduleCodegenMs"].Size(), 2U);
      }
    }
    // The failed phase has no benchmark entries: there is no measurement
    // of it to compare.
    for (const auto& entry : report["benchmarks"].GetArray()) {
      EXPECT_THAT(entry["name"].GetString(), ::testing::Not(StartsWith("phase/8/")));
    }
    EXPECT_EQ(report["benchmarks"].Size(), (c.phases_run.size() - 1) * 2 * 2);
    if (c.keep_going) {
      EXPECT_EQ(fmt::format("totalMs={:.3f}", report["totalMs"].GetDouble()), lines[4]);
    }
  }
}

// A report path that cannot be written stops the run before the header,
// and leaves nothing behind.
TEST_F(JsonReportTest, RejectsAnUnwritablePathBeforeTheHeader) {
  struct Case {
    std::string report;
    std::string cause;
  };
  const std::vector<Case> cases{
      {path("missing-directory/report.json"), "No such file or directory"},
      {directory_->string(), "Is a directory"},
      {path("three-phases.json/report.json"), "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    const test_support::ProcessResult result = bench({path("three-phases.json"), "--json", c.report});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, fmt::format("Error: open {}\n\nCaused by:\n    {}\n", c.report, c.cause));
    EXPECT_EQ(other_files(), std::vector<std::string>{});
  }
}

// An earlier report at the path is replaced whole.
TEST_F(JsonReportTest, ReplacesAnEarlierReport) {
  write("report.json", std::string(100000, 'x'));
  const test_support::ProcessResult result =
      bench({"--phase", "3", path("three-phases.json"), "--json", path("report.json")});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const rapidjson::Document report = read_report(path("report.json"));
  EXPECT_EQ(report["phases"].Size(), 1U);
  EXPECT_EQ(other_files(), std::vector<std::string>{"report.json"});
}

// Google Benchmark's own comparison tool reads two reports as they are and
// lists every phase's two families.
TEST_F(JsonReportTest, ReadsInGoogleBenchmarksCompareTool) {
  const std::string compare = "/usr/share/benchmark/compare.py";
  if (!std::filesystem::exists(compare)) {
    GTEST_SKIP() << compare << " is not installed (tools/setup-deps installs it)";
  }
  for (const std::string name : {"a.json", "b.json"}) {
    const test_support::ProcessResult result =
        bench({"--iterations", "3", path("three-phases.json"), "--json", path(name)});
    ASSERT_EQ(result.status, 0) << result.standard_error;
  }
  const test_support::ProcessResult result =
      test_support::run_process("/usr/bin/python3", {compare, "benchmarks", path("a.json"), path("b.json")});
  ASSERT_EQ(result.status, 0) << result.standard_output << result.standard_error;
  for (const std::string phase : {"1", "2", "3"}) {
    for (const std::string family : {"schedule", "validation"}) {
      const std::string name = fmt::format("phase/{}/{}", phase, family);
      SCOPED_TRACE(name);
      // Three repetitions, then the U test line of the family.
      std::size_t count = 0;
      for (const std::string& line : report_lines(result.standard_output)) {
        count += line.find(name + " ") != std::string::npos || line.find(name + "\x1b") != std::string::npos;
      }
      EXPECT_EQ(count, 3U) << result.standard_output;
      EXPECT_NE(result.standard_output.find(name + "_pvalue"), std::string::npos);
    }
  }
}

TEST(RunStatisticsTest, GivesTheMeanAndTheSampleStandardDeviation) {
  struct Case {
    std::vector<double> values;
    Spread expected;
  };
  const std::vector<Case> cases{
      {{5.0}, {5.0, 0.0, 0.0}},
      {{2, 4, 4, 4, 5, 5, 7, 9}, {5.0, std::sqrt(32.0 / 7.0), std::sqrt(32.0 / 7.0) / 5.0}},
      {{1.5, 1.5, 1.5}, {1.5, 0.0, 0.0}},
      {{0.0, 0.0}, {0.0, 0.0, 0.0}},
      {{-1.0, 1.0}, {0.0, std::sqrt(2.0), 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    const Spread actual = spread(c.values);
    EXPECT_DOUBLE_EQ(actual.mean, c.expected.mean);
    EXPECT_DOUBLE_EQ(actual.stddev, c.expected.stddev);
    EXPECT_DOUBLE_EQ(actual.cv, c.expected.cv);
  }
}

// Any message, read back by a JSON parser, is the message: quotes,
// backslashes, control characters and non-ASCII text included.
TEST(JsonStringTest, RoundTripsAnyMessage) {
  std::vector<std::string> messages{
      "", "plain", "say \"hi\"", "back\\slash", "line\nbreak\ttab", "\x01\x1f", "caf\xC3\xA9 \xE2\x82\xAC"};
  std::mt19937 random(16);
  for (int i = 0; i < 500; ++i) {
    std::string message;
    const int length = static_cast<int>(random() % 40);
    for (int j = 0; j < length; ++j) {
      // ASCII only, control characters included: any byte sequence the
      // bench's messages hold is valid UTF-8 made of these and whole
      // multi-byte characters, which pass through unchanged.
      message += static_cast<char>(random() % 128);
    }
    messages.push_back(message);
  }
  for (const std::string& message : messages) {
    const std::string literal = json_string(message);
    rapidjson::Document document;
    document.Parse(literal.c_str(), literal.size());
    ASSERT_FALSE(document.HasParseError()) << literal;
    ASSERT_TRUE(document.IsString());
    EXPECT_EQ(std::string(document.GetString(), document.GetStringLength()), message);
    EXPECT_EQ(literal.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace ploverkit
