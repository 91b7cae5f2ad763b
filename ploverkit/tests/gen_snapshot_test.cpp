// The snapshot generator (tools/gen-snapshot) end to end: every workload
// family must write snapshots that the bench accepts, the same bytes for the
// same seed, laid out the way tile memory allows, and the bundled samples
// must be exactly what the commands in examples/README.md produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "ipu_codegen/exchange/memory_dependencies.hpp"
#include "ipu_codegen/exchange/snapshot.hpp"
#include "ipu_codegen/exchange/snapshot_check.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"
#include "std_regex.hpp"

namespace {

namespace fs = std::filesystem;
using ipu_codegen::exchange::ExchangeItemWidth;
using ipu_codegen::exchange::ExchangeScheduleSnapshot;

const fs::path kExamplesDir = PLOVERKIT_EXAMPLES_DIR;
const fs::path kRepository = kExamplesDir.parent_path();
const fs::path kGenerator = kRepository / "tools" / "gen-snapshot";
const fs::path kBench = PLOVERKIT_BINARY;

constexpr std::uint32_t kTileMemoryBytes = 624 * 1024;
const std::vector<std::string> kFamilies = {"shift",  "transpose", "broadcast", "matmul",   "gather", "reduce",
                                            "paired", "repeat",    "hazards",   "loopback", "mixed"};

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) {
    result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return result + "'";
}

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    result.output.append(buffer, count);
  }
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string joined(const std::vector<std::string>& names) {
  std::string result;
  for (const auto& name : names) {
    result += (result.empty() ? "" : ",") + name;
  }
  return result;
}

// Writes a snapshot with `arguments` into `path`; the generator must succeed.
void generate(const std::string& arguments, const fs::path& path) {
  const auto result = run("python3 " + quoted(kGenerator) + " " + arguments + " -o " + quoted(path));
  ASSERT_EQ(result.status, 0) << arguments << "\n" << result.output;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::expected<ExchangeScheduleSnapshot, std::string> load(const fs::path& path) {
  auto snapshot = ipu_codegen::exchange::read_snapshot(read_file(path));
  if (!snapshot) {
    return std::unexpected(snapshot.error().message());
  }
  return std::move(*snapshot);
}

// The snapshot check the bench runs before its header line: schema version,
// tile count, unique phases and every transfer rule.
void expect_snapshot_check_passes(const ExchangeScheduleSnapshot& snapshot) {
  const auto checked = snapshot.validate();
  EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message());
}

// A snapshot that breaks a transfer rule fails here with the check's
// message. Every phase line the bench prints must report that its
// invariants held.
void expect_bench_accepts(const fs::path& snapshot, int tiles, std::size_t phases) {
  const auto result = run(quoted(kBench) + " --iterations 1 " + quoted(snapshot));
  ASSERT_EQ(result.status, 0) << result.output;
  const auto lines = lines_of(result.output);
  ASSERT_GE(lines.size(), 2U) << result.output;
  EXPECT_EQ(lines.front(), "snapshot=" + snapshot.string() + " tiles=" + std::to_string(tiles) +
                               " phases=" + std::to_string(phases) + " warmup=0 iterations=1 repeatAware=true");
  EXPECT_TRUE(lines.back().starts_with("totalMs=")) << lines.back();
  std::size_t phase_lines = 0;
  for (const auto& line : lines) {
    if (line.starts_with("phase=")) {
      ++phase_lines;
      EXPECT_TRUE(line.ends_with(" invariants=PASS")) << line;
    }
  }
  EXPECT_EQ(phase_lines, phases) << result.output;
}

class GenSnapshotTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs of other build trees on this machine apart.
    directory_ = fs::path(testing::TempDir()) / ("gen_snapshot_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path path(const std::string& name) const { return directory_ / name; }

 private:
  fs::path directory_;
};

struct FamilyCase {
  int tiles;
  int seed;
  int transfers;
  const char* form;
};

// Tile counts from the full card down to one tile (where no transfer is
// possible and every phase is empty), odd counts whose last tile has no pair
// partner, and both record forms.
constexpr FamilyCase kFamilyCases[] = {
    {1472, 1, 80, "object"}, {1471, 6, 30, "array"}, {64, 2, 60, "object"},
    {5, 3, 30, "object"},    {2, 4, 12, "array"},    {1, 5, 8, "object"},
};

TEST_F(GenSnapshotTest, EveryFamilyPassesTheSnapshotCheckAndTheBench) {
  for (const auto& c : kFamilyCases) {
    SCOPED_TRACE(testing::Message() << "tiles " << c.tiles << " seed " << c.seed << " form " << c.form);
    const auto file = path("families.json");
    generate("--tiles " + std::to_string(c.tiles) + " --seed " + std::to_string(c.seed) + " --transfers " +
                 std::to_string(c.transfers) + " --form " + c.form + " --phases " + joined(kFamilies),
             file);
    const auto snapshot = load(file);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(snapshot->tile_count, c.tiles);
    ASSERT_EQ(snapshot->phases.size(), kFamilies.size());
    for (const auto& phase : snapshot->phases) {
      // A family fills its phase whenever the tiles allow it any transfer:
      // one tile allows none, paired needs two whole pairs.
      const auto& family = kFamilies[phase.phase];
      const bool needs_pairs = family == "paired" || family == "mixed";
      if (c.tiles >= 4 || (c.tiles >= 2 && !needs_pairs)) {
        EXPECT_EQ(phase.transfers.size(), static_cast<std::size_t>(c.transfers)) << family;
      } else if (c.tiles == 1 || family == "paired") {
        EXPECT_TRUE(phase.transfers.empty()) << family;
      }
    }
    expect_snapshot_check_passes(*snapshot);
    expect_bench_accepts(file, c.tiles, kFamilies.size());
  }
}

// Some payload sizes have no encodable route whatever the schedule (the
// README's "Known limits"). Word ranges made of such sizes only must still
// give snapshots the bench schedules.
TEST_F(GenSnapshotTest, AvoidsPayloadsWithoutEncodableRoutes) {
  const char* const cases[] = {
      "--phases loopback --words 28:29",
      "--phases paired --words 128:196",
  };
  for (const char* arguments : cases) {
    SCOPED_TRACE(arguments);
    const auto file = path("clashes.json");
    generate(std::string(arguments) + " --tiles 1472 --transfers 200", file);
    expect_bench_accepts(file, 1472, 1);
  }
}

TEST_F(GenSnapshotTest, SameSeedGivesSameBytesAndAnotherSeedDoesNot) {
  const std::string arguments = "--tiles 300 --transfers 60 --phases " + joined(kFamilies);
  generate(arguments + " --seed 11", path("first.json"));
  generate(arguments + " --seed 11", path("second.json"));
  generate(arguments + " --seed 12", path("other.json"));
  const auto first = read_file(path("first.json"));
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, read_file(path("second.json")));
  EXPECT_NE(first, read_file(path("other.json")));
}

// Spans of one transfer on one tile, in the order the transfers are listed.
struct Access {
  std::size_t transfer;
  std::uint64_t start;
  std::uint64_t end;
  bool write;
};

// Transfers in a longest path of the dependency graph (1 without dependencies).
std::size_t longest_chain(const ipu_codegen::exchange::MemoryDependencies& dependencies, std::size_t transfers) {
  std::vector<std::size_t> depth(transfers, 1);
  // Walking the edges by ascending later settles a transfer's depth before
  // any edge leaves it, since earlier < later.
  auto edges = dependencies;
  std::ranges::sort(edges, {}, &ipu_codegen::exchange::MemoryDependency::later);
  std::size_t longest = transfers == 0 ? 0 : 1;
  for (const auto& edge : edges) {
    depth[edge.later] = std::max(depth[edge.later], depth[edge.earlier] + 1);
    longest = std::max(longest, depth[edge.later]);
  }
  return longest;
}

struct HazardKinds {
  bool read_after_write = false;
  bool write_after_read = false;
  bool write_after_write = false;
  bool any() const { return read_after_write || write_after_read || write_after_write; }
};

HazardKinds hazards_between(const std::map<unsigned, std::vector<Access>>& accesses) {
  HazardKinds kinds;
  for (const auto& [tile, list] : accesses) {
    for (std::size_t j = 0; j < list.size(); ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        const auto& a = list[i];
        const auto& b = list[j];
        if (a.transfer == b.transfer || a.end <= b.start || b.end <= a.start) {
          continue;
        }
        kinds.read_after_write |= a.write && !b.write;
        kinds.write_after_read |= !a.write && b.write;
        kinds.write_after_write |= a.write && b.write;
      }
    }
  }
  return kinds;
}

// What the transfer rules leave open but a real tile and the paired route
// need: spans inside the first 624 KiB, Paired64 destinations in complete
// pairs away from the source's pair, and buffers that overlap only where the
// hazards family reuses them, in chains no longer than asked for, so that
// the phases stay schedulable.
TEST_F(GenSnapshotTest, LayoutFitsTileMemoryAndOnlyHazardsReuseBuffers) {
  const std::vector<std::string> families(kFamilies.begin(), kFamilies.end() - 1);  // not mixed
  constexpr std::size_t kChain = 5;
  for (const int tiles : {1472, 40, 6}) {
    SCOPED_TRACE(testing::Message() << "tiles " << tiles);
    const auto file = path("layout.json");
    generate("--seed 21 --tiles " + std::to_string(tiles) + " --transfers 150 --chain " + std::to_string(kChain) +
                 " --phases " + joined(families),
             file);
    const auto snapshot = load(file);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    ASSERT_EQ(snapshot->phases.size(), families.size());
    for (std::size_t p = 0; p < families.size(); ++p) {
      SCOPED_TRACE(families[p]);
      const auto& problem = snapshot->phases[p];
      std::map<unsigned, std::vector<Access>> accesses;
      for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
        const auto& transfer = problem.transfers[t];
        const std::uint64_t bytes = 4ULL * transfer.words;
        for (const std::uint64_t address : transfer.source_addresses) {
          EXPECT_LE(address + bytes, kTileMemoryBytes);
          accesses[transfer.source].push_back({t, address, address + bytes, false});
        }
        std::set<unsigned> destination_tiles;
        for (const auto& destination : transfer.destinations) {
          EXPECT_LE(destination.address + bytes, kTileMemoryBytes);
          accesses[destination.tile].push_back({t, destination.address, destination.address + bytes, true});
          destination_tiles.insert(destination.tile);
        }
        // The paired route needs the source's partner among the phase's
        // tiles and whole destination pairs; the check leaves both to it.
        if (transfer.width == ExchangeItemWidth::Paired64) {
          const unsigned partner = transfer.source ^ 1U;
          EXPECT_LT(partner, static_cast<unsigned>(tiles));
          EXPECT_FALSE(destination_tiles.contains(transfer.source) || destination_tiles.contains(partner));
          for (const unsigned tile : destination_tiles) {
            EXPECT_TRUE(destination_tiles.contains(tile ^ 1U)) << "transfer " << t << " tile " << tile;
          }
        }
      }
      const auto pending = ipu_codegen::exchange::pending_from_problem(problem, snapshot->tile_count);
      ASSERT_TRUE(pending.has_value()) << pending.error().message();
      const auto dependencies = memory_dependencies(*pending, snapshot->tile_count);
      const auto length = longest_chain(dependencies, pending->size());
      const auto kinds = hazards_between(accesses);
      if (families[p] == "hazards") {
        EXPECT_TRUE(kinds.read_after_write);
        EXPECT_TRUE(kinds.write_after_read);
        EXPECT_TRUE(kinds.write_after_write);
        EXPECT_GT(length, 2U);
        EXPECT_LE(length, kChain);
      } else {
        EXPECT_FALSE(kinds.any());
        EXPECT_TRUE(dependencies.empty());
      }
    }
  }
}

// Each bundled sample is listed in examples/README.md with the command that
// wrote it and a command that runs the bench on it; regenerating it must give
// the committed bytes, and the bench must accept it, as that command too.
TEST_F(GenSnapshotTest, BundledSamplesAreReproducibleAndAccepted) {
  const std::string marker = " -o examples/";
  std::set<std::string> listed;
  for (const auto& line : lines_of(read_file(kExamplesDir / "README.md"))) {
    const auto command_start = line.find("tools/gen-snapshot ");
    const auto output = line.find(marker);
    if (command_start == std::string::npos || output == std::string::npos) {
      continue;
    }
    const std::string name = line.substr(output + marker.size());
    SCOPED_TRACE(name);
    listed.insert(name);
    const std::string arguments = line.substr(command_start + std::string("tools/gen-snapshot ").size(),
                                              output - command_start - std::string("tools/gen-snapshot ").size());
    generate(arguments, path(name));
    const auto bundled = read_file(kExamplesDir / name);
    EXPECT_EQ(read_file(path(name)), bundled) << "regenerate " << name << " with the command of examples/README.md";
    EXPECT_LT(bundled.size(), 1U << 20);
    const auto snapshot = load(kExamplesDir / name);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    expect_snapshot_check_passes(*snapshot);
    expect_bench_accepts(kExamplesDir / name, snapshot->tile_count, snapshot->phases.size());
  }
  EXPECT_TRUE(listed.contains("sample.json"));

  // The command that runs the bench on each sample must work as written.
  const std::string bench_command = "build/release/ploverkit/ploverkit ";
  std::set<std::string> runnable;
  for (const auto& line : lines_of(read_file(kExamplesDir / "README.md"))) {
    const auto indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line.compare(indent, bench_command.size(), bench_command) != 0) {
      continue;
    }
    const std::string arguments = line.substr(indent + bench_command.size());
    SCOPED_TRACE(arguments);
    runnable.insert(fs::path(arguments.substr(0, arguments.find(' '))).filename().string());
    const auto result = run("cd " + quoted(kRepository) + " && " + quoted(kBench) + " " + arguments);
    EXPECT_EQ(result.status, 0) << result.output;
  }
  EXPECT_EQ(runnable, listed) << "every sample needs a bench command in examples/README.md";

  for (const auto& entry : fs::directory_iterator(kExamplesDir)) {
    if (entry.path().extension() == ".json") {
      EXPECT_TRUE(listed.contains(entry.path().filename().string()))
          << entry.path() << " has no generator command in examples/README.md";
    }
  }
}

// The one-tile shapes load a single tile ever more as the transfer count
// grows: a stream from tile 0 to tile 1, every other tile sending to tile 0,
// tiles multicasting to all others. Each transfer moves one word into its own
// buffer, and the senders take turns evenly.
TEST_F(GenSnapshotTest, OneTileShapesLoadTheirTileWithDistinctBuffers) {
  struct ShapeCase {
    const char* shape;
    int tiles;
    int transfers;
  };
  constexpr ShapeCase kCases[] = {{"stream", 4, 300}, {"fanin", 40, 100}, {"allcast", 12, 30}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shape);
    const auto file = path("shape.json");
    generate(std::string("--seed 8 --phases ") + c.shape + " --tiles " + std::to_string(c.tiles) + " --transfers " +
                 std::to_string(c.transfers),
             file);
    const auto snapshot = load(file);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    ASSERT_EQ(snapshot->phases.size(), 1U);
    const auto& transfers = snapshot->phases[0].transfers;
    ASSERT_EQ(transfers.size(), static_cast<std::size_t>(c.transfers));
    std::map<unsigned, int> sends;
    std::set<std::pair<unsigned, std::uint32_t>> spans;
    std::size_t spans_expected = 0;
    const std::string shape = c.shape;
    for (const auto& transfer : transfers) {
      EXPECT_EQ(transfer.words, 1U);
      ++sends[transfer.source];
      std::vector<unsigned> receivers;
      for (const auto& destination : transfer.destinations) {
        receivers.push_back(destination.tile);
        spans.insert({destination.tile, destination.address});
      }
      spans.insert({transfer.source, transfer.source_addresses.at(0)});
      spans_expected += transfer.destinations.size() + 1;
      if (shape == "stream") {
        EXPECT_EQ(transfer.source, 0U);
        EXPECT_EQ(receivers, std::vector<unsigned>{1});
      } else if (shape == "fanin") {
        EXPECT_NE(transfer.source, 0U);
        EXPECT_EQ(receivers, std::vector<unsigned>{0});
      } else {
        std::vector<unsigned> others;
        for (unsigned tile = 0; tile < static_cast<unsigned>(c.tiles); ++tile) {
          if (tile != transfer.source) {
            others.push_back(tile);
          }
        }
        EXPECT_EQ(receivers, others);
      }
    }
    EXPECT_EQ(spans.size(), spans_expected) << "a buffer is used twice";
    const auto [fewest, most] = std::ranges::minmax(sends | std::views::values);
    EXPECT_LE(most - fewest, 1);
    expect_snapshot_check_passes(*snapshot);
    expect_bench_accepts(file, c.tiles, 1);
  }
}

struct RejectedCase {
  std::string arguments;
  int status;
  std::string message;  // found on the last line of the output
  fs::path output;
};

// Usage errors end with status 2, requests that cannot be met or written
// with status 1; either way with one clear line and no Python traceback.
TEST_F(GenSnapshotTest, RejectsRequestsItCannotMeet) {
  const fs::path written = path("x.json");
  const RejectedCase cases[] = {
      {"--tiles 0", 2, "tile count 0 is outside 1..1472", written},
      {"--tiles 1473", 2, "tile count 1473 is outside 1..1472", written},
      {"--tiles many", 2, "argument --tiles: 'many' is not an integer", written},
      {"--phases shift,warp", 2, "unknown family 'warp'", written},
      {"--phases mixed+shift", 2, "mixed already holds every family", written},
      {"--group 1", 2, "a group of 1 tiles exchanges nothing", written},
      {"--words 0:10", 2, "word range 0:10 is outside 1..4148", written},
      {"--words 10:4149", 2, "word range 10:4149 is outside 1..4148", written},
      {"--words 10:5", 2, "word range 10:5 has MIN above MAX", written},
      {"--words 10", 2, "10 is not MIN:MAX", written},
      {"--first-phase -1", 2, "argument --first-phase: phase ID -1 is outside 0..4294967295", written},
      {"--first-phase 4294967296", 2, "phase ID 4294967296 is outside 0..4294967295", written},
      {"--first-phase 4294967295 --phases shift,shift", 2,
       "--first-phase 4294967295 leaves no room for 2 phases: the last ID would be 4294967296, above 4294967295",
       written},
      {"--tiles 4 --phases paired --transfers 5000", 1, "too many buffers for a paired payload", written},
      {"--tiles 2 --phases repeat --repeats 200 --transfers 800", 1, "too many for 624 KiB of tile memory", written},
      {"--tiles 4", 1, "gen-snapshot: cannot write " + path("missing/x.json").string() + ": No such file or directory",
       path("missing/x.json")},
      {"--tiles 4", 1, "gen-snapshot: cannot write " + path("").string() + ": Is a directory", path("")},
      {"--tiles 4", 1, "gen-snapshot: cannot write /dev/full: No space left on device", "/dev/full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments + " -o " + c.output.string());
    const auto result = run("python3 " + quoted(kGenerator) + " " + c.arguments + " -o " + quoted(c.output));
    EXPECT_EQ(result.status, c.status) << result.output;
    const auto lines = lines_of(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.message), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Traceback"), std::string::npos) << result.output;
    if (c.status == 1) {
      EXPECT_EQ(lines.size(), 1U) << result.output;
    }
    EXPECT_FALSE(fs::exists(written));
  }
}

// The help names the default of every option that has one, and leaving an
// option out must give the same bytes as giving the default the help names.
TEST_F(GenSnapshotTest, HelpShowsTheDefaultsItUses) {
  const auto help = run("python3 " + quoted(kGenerator) + " --help");
  ASSERT_EQ(help.status, 0) << help.output;
  // Option entries as one line each, without the usage synopsis; argparse
  // wraps them at the terminal width.
  const std::string text =
      std::regex_replace(help.output.substr(help.output.find("options:")), std::regex("\\s+"), " ");
  for (const char* option : {"--tiles", "--seed", "--phases", "--transfers", "--first-phase", "--words", "--fanout",
                             "--group", "--chain", "--repeats", "--form", "--output"}) {
    SCOPED_TRACE(option);
    const std::regex entry(std::string(option) + " [^-]*?\\(default");
    EXPECT_TRUE(std::regex_search(text, entry)) << text;
  }

  struct Default {
    std::string family;
    std::string option;
    std::string value;
  };
  std::vector<Default> defaults;
  const std::regex per_family("--(words|fanout|group) [A-Z:]+ .*?\\(default per family: ([^;)]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), per_family), end; it != end; ++it) {
    const std::string list = (*it)[2];
    const std::regex item("(\\w+) ([0-9:]+)");
    for (std::sregex_iterator i(list.begin(), list.end(), item); i != end; ++i) {
      defaults.push_back({(*i)[1], (*it)[1], (*i)[2]});
    }
  }
  const std::regex single("--(chain|repeats) [A-Z]+ [^(]*\\(default ([0-9]+)\\)");
  for (std::sregex_iterator it(text.begin(), text.end(), single), end; it != end; ++it) {
    defaults.push_back({(*it)[1] == "chain" ? "hazards" : "repeat", (*it)[1], (*it)[2]});
  }
  // Thirteen families draw words (the ten and the three one-tile shapes),
  // four take a fanout, two a fixed group; one family each takes a chain
  // length and a Repeat count.
  ASSERT_EQ(defaults.size(), 21U) << text;

  for (const auto& d : defaults) {
    SCOPED_TRACE(d.family + " --" + d.option + " " + d.value);
    const std::string base = "python3 " + quoted(kGenerator) + " --tiles 100 --transfers 60 --phases " + d.family;
    const auto implicit = run(base);
    const auto explicit_default = run(base + " --" + d.option + " " + d.value);
    ASSERT_EQ(implicit.status, 0) << implicit.output;
    EXPECT_EQ(explicit_default.output, implicit.output);
  }
}

}  // namespace
