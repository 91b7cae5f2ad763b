// The --html page of the built bench read back: it loads nothing from
// elsewhere, its data blocks are JSON that a parser reads back to the
// scheduler's output, and text from the command line cannot end a block
// early. How the page draws is checked in a browser (html_report_browser).
#include "html_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "phase_timeline.hpp"
#include "process.hpp"
#include "report_text.hpp"

namespace ploverkit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file byte for byte; binary mode keeps the page's line endings exactly as the
// bench wrote them.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of every <script> element whose opening tag contains marker.
std::vector<std::string> script_blocks(const std::string& page, const std::string& marker) {
  // Scans from each "<script" to the first '>' after it, which ends the opening tag, and takes the
  // text up to the next "</script>". The marker is searched only inside the opening tag, so a
  // marker in a block's body does not select that block. For `<script
  // id="summary-data">{...}</script>` the block is `{...}`.
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = page.find("<script", at)) != std::string::npos) {
    const std::size_t open_end = page.find('>', at);
    const std::size_t close = page.find("</script>", open_end);
    if (page.substr(at, open_end - at).find(marker) != std::string::npos) {
      blocks.push_back(page.substr(open_end + 1, close - open_end - 1));
    }
    // Resuming at the closing tag is enough: "</script>" does not start with "<script", so the
    // next find moves on to the following element.
    at = close;
  }
  return blocks;
}

// Each test gets a fresh directory of its own, and the directory is removed with everything in it
// afterwards.
class HtmlReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the string's own buffer is passed and
    // then read back as the directory's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-html-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::filesystem::path directory_;
};

TEST_F(HtmlReportTest, DataBlocksReadBackToTheScheduleAndTheReport) {
  // A snapshot under a directory named to close a script element early.
  const std::filesystem::path tricky = directory_ / "<" / "script><b>";
  // Joined, the two levels spell "</script><b>" in the snapshot path, and the bench then puts that
  // path into the page.
  std::filesystem::create_directories(tricky);
  const std::filesystem::path snapshot = tricky / "hazards.json";
  std::filesystem::copy_file(std::string(PLOVERKIT_EXAMPLES_DIR) + "/hazards-8.json", snapshot);
  const std::filesystem::path page_path = directory_ / "report.html";
  const test_support::ProcessResult result =
      test_support::run_process(PLOVERKIT_BINARY, {snapshot.string(), "--html", page_path.string()});
  ASSERT_EQ(result.status, 0) << result.standard_error;
  const std::string page = read_file(page_path);
  const std::vector<std::string> lines = test_support::report_lines(result.standard_output);

  // Nothing is fetched: no address, no linked style or script, no font.
  for (const std::string outside : {"http:", "https:", "<link", " src=", "@import", "url(", "@font-face"}) {
    EXPECT_THAT(page, Not(HasSubstr(outside)));
  }

  // Exactly one block may carry the summary; a second or a missing one would make the comparison
  // below ambiguous.
  const std::vector<std::string> summaries = script_blocks(page, "id=\"summary-data\"");
  ASSERT_EQ(summaries.size(), 1U);
  rapidjson::Document summary;
  summary.Parse(summaries[0].c_str());
  ASSERT_FALSE(summary.HasParseError());
  EXPECT_EQ(summary["header"].GetString(), lines.front());
  // Every report line except the first and the last is a phase line, so there must be one summary
  // entry for each.
  ASSERT_EQ(summary["phases"].Size(), lines.size() - 2);
  // Every field of the phase line, then the JSON report's other figures.
  for (rapidjson::SizeType k = 0; k < summary["phases"].Size(); ++k) {
    std::string line;
    std::vector<std::string> extra;
    for (const auto& figure : summary["phases"][k]["figures"].GetArray()) {
      const std::string field = std::string(figure[0].GetString()) + "=" + figure[1].GetString();
      // The check runs before the field is appended, so invariants=PASS itself still joins the
      // rebuilt line. Only the figures after it are collected, and only by name, since their
      // values are timings. For example, after "phase=3 ... invariants=PASS",
      // scheduleCodegenMeanMs goes to extra.
      if (line.ends_with("invariants=PASS")) {
        extra.push_back(figure[0].GetString());
      } else {
        line += (line.empty() ? "" : " ") + field;
      }
    }
    EXPECT_EQ(line, lines[k + 1]);
    EXPECT_EQ(extra, (std::vector<std::string>{"scheduleCodegenMeanMs", "scheduleCodegenStddevMs", "scheduleCodegenCv",
                                               "latencyLowerBoundCycles", "latencyGapCycles"}));
  }

  // The snapshot is read again and each phase scheduled again, so the page must hold exactly what
  // the scheduler gives for the same problem.
  FILE* file = std::fopen(snapshot.c_str(), "rb");
  const auto problems = ipu_codegen::exchange::read_snapshot(file);
  std::fclose(file);
  const std::vector<std::string> phases = script_blocks(page, "class=\"phase-data\"");
  ASSERT_EQ(phases.size(), problems->phases.size());
  for (std::size_t k = 0; k < phases.size(); ++k) {
    const auto& problem = problems->phases[k];
    SCOPED_TRACE("phase " + std::to_string(problem.phase));
    rapidjson::Document data;
    data.Parse(phases[k].c_str());
    ASSERT_FALSE(data.HasParseError());
    const auto output = ipu_codegen::exchange::schedule_exchange_problem(problems->tile_count, problem);
    const auto timeline = phase_timeline(problem, problems->tile_count, *output);
    EXPECT_EQ(data["phase"].GetUint(), problem.phase);
    EXPECT_EQ(data["horizonCycles"].GetUint(), output->horizon_cycles);
    std::vector<std::uint64_t> activities;  // tile, kind, transfer, start, end, memory end, address
    // Activities are flattened tile by tile, seven numbers each, in the order the comment above
    // names.
    for (std::size_t tile = 0; tile < output->activities.size(); ++tile) {
      for (const auto& a : output->activities[tile]) {
        activities.insert(activities.end(), {tile, static_cast<std::uint64_t>(a.kind), a.transfer, a.start_cycle,
                                             a.end_cycle, a.memory_end_cycle, a.address});
      }
    }
    std::vector<std::uint64_t> written;
    for (const auto& value : data["activities"].GetArray()) {
      written.push_back(value.GetUint64());
    }
    EXPECT_EQ(written, activities);
    std::vector<std::int64_t> predecessors;
    // Transfers take six numbers each on the page. The sixth number (index 5, 11, 17, …) is the
    // critical predecessor, written as -1 when the timeline has none.
    for (rapidjson::SizeType t = 5; t < data["transfers"].Size(); t += 6) {
      predecessors.push_back(data["transfers"][t].GetInt64());
    }
    ASSERT_EQ(predecessors.size(), timeline->transfers.size());
    for (std::size_t t = 0; t < predecessors.size(); ++t) {
      EXPECT_EQ(predecessors[t], timeline->transfers[t].critical_predecessor
                                     ? static_cast<std::int64_t>(*timeline->transfers[t].critical_predecessor)
                                     : -1);
    }
    // Each dependency edge is written as two numbers.
    EXPECT_EQ(data["dependencies"].Size(), 2 * timeline->dependencies.size());
    EXPECT_EQ(data["criticalPath"].Size(), timeline->critical_path.size());
  }
}

// The phase number is taken from the argument. Every key=value field, invariants included, becomes
// one figure, in the order the line gives.
TEST(PhaseSummaryTest, TakesEveryFieldOfAPhaseLineInOrder) {
  const PhaseSummary summary = PhaseSummary::from_phase_line(7, "phase=7 transfers=3 gapMs=0.500 invariants=PASS");
  std::vector<std::string> fields;
  for (const PhaseFigure& figure : summary.figures) {
    fields.push_back(figure.key + ":" + figure.value);
  }
  EXPECT_EQ(summary.phase, 7U);
  EXPECT_EQ(fields, (std::vector<std::string>{"phase:7", "transfers:3", "gapMs:0.500", "invariants:PASS"}));
}

}  // namespace
}  // namespace ploverkit
