// The --trace file of the built bench read back with a JSON parser and held
// against the scheduler's output for the same phases: one complete event per
// activity on a named track, a flow bound to both transfers of every
// dependency pair, and the critical path marked up to the transfer that
// completes last. Compressed and plain traces hold the same document.
#include "trace_writer.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bundled_samples.hpp"
#include "ipu_codegen/exchange/scheduling_driver.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "ipu_exchange/topology.hpp"
#include "phase_timeline.hpp"
#include "process.hpp"

namespace ploverkit {
namespace {

using ipu_codegen::exchange::ExchangeActivityKind;
using ipu_codegen::exchange::ExchangeScheduleProblem;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;
using test_support::read_sample;

// Reads in binary so the gzip bytes compared below are not altered.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Decompresses in 64 KiB chunks until gzread returns 0 at the end, or a negative count on error.
std::string read_gzip(const std::filesystem::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  std::string text;
  std::vector<char> buffer(1 << 16);
  int count = 0;
  while ((count = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  gzclose(file);
  return text;
}

// The temporary directory is shared by every test of the suite. It is made once before the first
// test and removed after the last, and each trace_of call overwrites the same trace.json in it.
class TraceWriterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ploverkit-trace-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new std::filesystem::path(pattern);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete directory_;
  }
  static std::string path(const std::string& name) { return (*directory_ / name).string(); }

  // Runs the bench on a bundled sample with --trace and parses the trace.
  static rapidjson::Document trace_of(const std::string& sample, const std::vector<std::string>& options = {}) {
    // Two iterations are requested. The extra options are appended after these arguments.
    std::vector<std::string> arguments{std::string(PLOVERKIT_EXAMPLES_DIR) + "/" + sample, "--trace",
                                       path("trace.json"), "--iterations", "2"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const test_support::ProcessResult result = test_support::run_process(PLOVERKIT_BINARY, arguments);
    // A failed run is recorded but does not stop the test here, so the trace file is still parsed.
    EXPECT_EQ(result.status, 0) << result.standard_error;
    rapidjson::Document trace;
    trace.Parse(read_file(path("trace.json")).c_str());
    EXPECT_FALSE(trace.HasParseError());
    return trace;
  }

  static inline std::filesystem::path* directory_ = nullptr;
};

// An activity as the trace shows it: track, transfer, kind, start, duration,
// words, width, destination count, memory end, address.
using EventKey = std::tuple<std::uint32_t, std::uint32_t, std::string, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::string, std::uint32_t, std::uint32_t, std::string>;

struct PhaseEvents {
  // A multiset keeps repeated events, so a doubled event makes the comparison with the expected
  // set fail.
  std::multiset<EventKey> complete;
  std::map<std::uint32_t, std::string> track_names;
  // Flow id to its start and finish: track, time.
  std::map<std::uint64_t, std::pair<std::pair<std::uint32_t, double>, std::pair<std::uint32_t, double>>> flows[2];
  std::set<std::uint32_t> critical_transfers;
  // The pid of the last event read for this phase.
  std::uint32_t process = 0;
};

// The events of every process, by the phase its name gives.
std::map<std::uint32_t, PhaseEvents> events_by_phase(const rapidjson::Document& trace) {
  std::map<std::uint32_t, std::uint32_t> phase_of_process;
  for (const auto& event : trace["traceEvents"].GetArray()) {
    if (std::string(event["ph"].GetString()) == "M" && std::string(event["name"].GetString()) == "process_name") {
      const std::string name = event["args"]["name"].GetString();
      // The phase number is parsed from the seventh character of the process name on; stoul stops
      // at the first non-digit.
      phase_of_process[event["pid"].GetUint()] = static_cast<std::uint32_t>(std::stoul(name.substr(6)));
    }
  }
  std::map<std::uint32_t, PhaseEvents> phases;
  for (const auto& event : trace["traceEvents"].GetArray()) {
    // at throws for an event whose pid has no process_name event, so every event must belong to a
    // named process.
    PhaseEvents& phase = phases[phase_of_process.at(event["pid"].GetUint())];
    phase.process = event["pid"].GetUint();
    const std::string ph = event["ph"].GetString();
    if (ph == "X") {
      const auto& args = event["args"];
      EXPECT_EQ(std::string(event["name"].GetString()), "transfer " + std::to_string(args["transfer"].GetUint()));
      phase.complete.insert({event["tid"].GetUint(), args["transfer"].GetUint(), args["kind"].GetString(),
                             event["ts"].GetUint(), event["dur"].GetUint(), args["words"].GetUint(),
                             args["width"].GetString(), args["destinationCount"].GetUint(),
                             args["memoryEndCycle"].GetUint(), args["address"].GetString()});
      if (std::string(event["cat"].GetString()) == "critical") {
        phase.critical_transfers.insert(args["transfer"].GetUint());
      }
    } else if (ph == "M" && std::string(event["name"].GetString()) == "thread_name") {
      phase.track_names[event["tid"].GetUint()] = event["args"]["name"].GetString();
    } else if (ph == "s" || ph == "f") {
      // Flow starts and finishes are paired by id, and split by category: index 1 holds the
      // critical links and index 0 the dependency flows.
      const int critical = std::string(event["cat"].GetString()) == "critical" ? 1 : 0;
      auto& flow = phase.flows[critical][event["id"].GetUint64()];
      (ph == "s" ? flow.first : flow.second) = {event["tid"].GetUint(), event["ts"].GetDouble()};
    }
  }
  return phases;
}

TEST_F(TraceWriterTest, HoldsEveryActivityDependencyAndTheCriticalPath) {
  for (const std::string sample : {"hazards-8.json", "paired-repeat-loopback-16.json", "collectives-64.json"}) {
    SCOPED_TRACE(sample);
    const rapidjson::Document trace = trace_of(sample);
    ASSERT_TRUE(trace.IsObject());
    EXPECT_THAT(trace["otherData"]["timeUnit"].GetString(), ::testing::HasSubstr("1 cycle"));
    std::map<std::uint32_t, PhaseEvents> phases = events_by_phase(trace);
    const ExchangeScheduleSnapshot snapshot = read_sample(std::string(PLOVERKIT_EXAMPLES_DIR) + "/" + sample);
    ASSERT_EQ(phases.size(), snapshot.phases.size());
    for (const ExchangeScheduleProblem& problem : snapshot.phases) {
      SCOPED_TRACE("phase " + std::to_string(problem.phase));
      const PhaseEvents& events = phases[problem.phase];
      // The scheduler is rerun in this process on the same phase, and the trace must agree with
      // its activities.
      const auto output = ipu_codegen::exchange::schedule_exchange_problem(snapshot.tile_count, problem);
      ASSERT_TRUE(output.has_value());
      const auto timeline = phase_timeline(problem, snapshot.tile_count, *output);

      // One complete event per activity, on its tile's named track.
      std::multiset<EventKey> expected;
      // Only Send activities are kept here. They are what flow ends are matched against below.
      std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> send_slices;  // transfer: start, end
      for (std::uint16_t tile = 0; tile < output->activities.size(); ++tile) {
        for (const auto& activity : output->activities[tile]) {
          // Every kind other than Receive is drawn on the tile's send track.
          const bool send = activity.kind != ExchangeActivityKind::Receive;
          const std::uint32_t track = send ? send_track(tile) : receive_track(tile);
          expected.insert(
              {track, activity.transfer, std::string(ipu_codegen::exchange::activity_kind_name(activity.kind)),
               activity.start_cycle, activity.end_cycle - activity.start_cycle, activity.words,
               activity.width == ipu_codegen::exchange::ExchangeItemWidth::Word32 ? "Word32" : "Paired64",
               activity.destination_count, activity.memory_end_cycle, fmt::format("0x{:x}", activity.address)});
          EXPECT_EQ(events.track_names.at(track), "tile " + std::to_string(tile) + (send ? " send" : " receive"));
          if (activity.kind == ExchangeActivityKind::Send) {
            send_slices[activity.transfer] = {activity.start_cycle, activity.end_cycle};
          }
        }
      }
      EXPECT_EQ(events.complete, expected);

      // Each flow starts inside the earlier transfer's send and ends inside
      // the later one's; the pairs are the dependency set.
      const auto transfer_at = [&](const std::pair<std::uint32_t, double>& end) {
        for (const auto& [transfer, slice] : send_slices) {
          if (send_track(problem.transfers[transfer].source) == end.first && end.second > slice.first &&
              end.second < slice.second) {
            return transfer;
          }
        }
        ADD_FAILURE() << "a flow end outside every send";
        return 0U;
      };
      std::vector<ipu_codegen::exchange::MemoryDependency> flows;
      for (const auto& [id, ends] : events.flows[0]) {
        flows.push_back({transfer_at(ends.first), transfer_at(ends.second)});
      }
      // The flows map is ordered by flow id, not by transfer, so the pairs are sorted before they
      // are compared with the timeline's dependencies.
      std::ranges::sort(flows);
      EXPECT_EQ(flows, timeline->dependencies);

      // The critical links chain from the path's first transfer to the one
      // that completes last; only the path's events are marked.
      std::map<std::uint32_t, std::uint32_t> next;
      for (const auto& [id, ends] : events.flows[1]) {
        next[transfer_at(ends.first)] = transfer_at(ends.second);
      }
      // Starts from the timeline's first critical transfer and follows one critical link per step
      // until a transfer has no outgoing link.
      std::vector<std::uint32_t> path{timeline->critical_path.front()};
      while (next.contains(path.back())) {
        path.push_back(next.at(path.back()));
      }
      EXPECT_EQ(path, timeline->critical_path);
      EXPECT_EQ(events.critical_transfers, std::set<std::uint32_t>(path.begin(), path.end()));
      std::uint32_t last = 0;
      for (std::uint32_t t = 0; t < timeline->transfers.size(); ++t) {
        // The >= gives ties to the highest index. For example, completions 30, 40, 40 pick
        // transfer 2.
        if (timeline->transfers[t].completion_cycle >= timeline->transfers[last].completion_cycle) {
          last = t;
        }
      }
      EXPECT_EQ(path.back(), last);
    }
  }
}

TEST_F(TraceWriterTest, NamesTracksWithTheirPlaceOnTheCard) {
  // Only logical tiles listed in places are checked; the names of all other tracks are skipped.
  const rapidjson::Document trace = trace_of("sample.json", {"--phase", "0"});
  // Logical tile: physical id, row, column.
  const std::map<std::uint32_t, std::tuple<std::uint32_t, int, int>> places{
      {0, {0, 0, 0}}, {2, {64, 1, 0}}, {45, {1410, 22, 0}}, {90, {1, 0, 1}}, {92, {4, 0, 2}}, {1471, {63, 0, 31}}};
  std::set<std::uint32_t> seen;
  for (const auto& event : trace["traceEvents"].GetArray()) {
    // Only thread_name events carry the logicalTile, physicalTile, row and column arguments read
    // below.
    if (std::string(event["name"].GetString()) != "thread_name") {
      continue;
    }
    const auto& args = event["args"];
    const std::uint32_t tile = args["logicalTile"].GetUint();
    const auto place = places.find(tile);
    if (place == places.end()) {
      continue;
    }
    SCOPED_TRACE(tile);
    seen.insert(tile);
    EXPECT_EQ(args["physicalTile"].GetUint(), std::get<0>(place->second));
    EXPECT_EQ(args["row"].GetInt(), std::get<1>(place->second));
    EXPECT_EQ(args["column"].GetInt(), std::get<2>(place->second));
  }
  // Ensures at least one listed tile appeared, so the loop cannot pass by checking nothing.
  EXPECT_FALSE(seen.empty());
}

TEST_F(TraceWriterTest, CompressesWhenTheNameEndsInGz) {
  const std::string sample = std::string(PLOVERKIT_EXAMPLES_DIR) + "/mixed-array-256.json";
  // The same sample is written once plain and once with the .gz name, so the two traces can be
  // compared byte for byte.
  for (const std::string name : {"trace.json", "trace.json.gz"}) {
    const test_support::ProcessResult result =
        test_support::run_process(PLOVERKIT_BINARY, {sample, "--trace", path(name)});
    ASSERT_EQ(result.status, 0) << result.standard_error;
  }
  const std::string compressed = read_file(path("trace.json.gz"));
  ASSERT_GE(compressed.size(), 2U);
  // 0x1F 0x8B are the gzip magic bytes, which show that the .gz name chose compression.
  EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1F);
  EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8B);
  EXPECT_LT(compressed.size(), read_file(path("trace.json")).size());
  // After decompression the compressed trace must equal the plain one exactly.
  EXPECT_EQ(read_gzip(path("trace.json.gz")), read_file(path("trace.json")));
}

}  // namespace
}  // namespace ploverkit
