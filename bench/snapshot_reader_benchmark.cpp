// Reading a large snapshot: throughput of the streaming reader, and the peak
// resident memory of a process that reads it (which must stay below the
// file's size, since the text is never held whole).
//
// The snapshot is generated once into a temporary file: 1,000 phases of 250
// transfers each, written as objects one transfer per line, as an export
// looks; about 50 MB.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "ipu_codegen/exchange/snapshot_reader.hpp"

namespace {

using ipu_codegen::exchange::read_snapshot;

constexpr int phase_count = 1000;
constexpr int transfers_per_phase = 250;

// The generated file, removed again when the program ends.
struct GeneratedSnapshot {
  std::string path;
  std::uintmax_t bytes = 0;

  GeneratedSnapshot();
  ~GeneratedSnapshot() { std::filesystem::remove(path); }
  GeneratedSnapshot(const GeneratedSnapshot&) = delete;
  GeneratedSnapshot& operator=(const GeneratedSnapshot&) = delete;
};

// Writes the snapshot straight to the file, so that generating it does not
// raise the memory of the process that later measures reading.
GeneratedSnapshot::GeneratedSnapshot()
    : path((std::filesystem::temp_directory_path() / "ploverkit-reader-XXXXXX").string()) {
  const int descriptor = mkstemp(path.data());
  if (descriptor < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  std::FILE* file = fdopen(descriptor, "w");
  std::mt19937 random(2024);
  const auto below = [&](std::uint32_t bound) { return random() % bound; };
  fmt::print(file, "{{\n  \"schema_version\": 3,\n  \"tile_count\": 1472,\n  \"phases\": [\n");
  for (int phase = 0; phase < phase_count; ++phase) {
    fmt::print(file, "{}    {{\n      \"phase\": {},\n      \"transfers\": [\n", phase == 0 ? "" : ",\n", phase);
    for (int index = 0; index < transfers_per_phase; ++index) {
      const bool paired = below(8) == 0;
      const std::uint32_t alignment = paired ? 8 : 4;
      std::string addresses;
      for (std::uint32_t i = 0, n = 1 + below(3); i < n; ++i) {
        addresses += fmt::format("{}{}", i == 0 ? "" : ",", below(150'000) * alignment);
      }
      std::string destinations;
      for (std::uint32_t i = 0, n = 1 + below(5); i < n; ++i) {
        destinations +=
            fmt::format("{}{{\"tile\":{},\"address\":{}}}", i == 0 ? "" : ",", below(1472), below(150'000) * alignment);
      }
      fmt::print(file,
                 "{}        {{\"source\":{},\"source_addresses\":[{}],\"destinations\":[{}],\"words\":{},"
                 "\"width\":\"{}\"}}",
                 index == 0 ? "" : ",\n", below(1472), addresses, destinations,
                 paired ? 128 + 2 * below(1000) : 1 + below(4148), paired ? "Paired64" : "Word32");
    }
    fmt::print(file, "\n      ]\n    }}");
  }
  fmt::print(file, "\n  ]\n}}\n");
  std::fclose(file);
  bytes = std::filesystem::file_size(path);
}

const GeneratedSnapshot& snapshot_file() {
  static const GeneratedSnapshot snapshot;
  return snapshot;
}

std::size_t read_transfers(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  std::setvbuf(file, nullptr, _IONBF, 0);
  const auto snapshot = read_snapshot(file);
  std::fclose(file);
  if (!snapshot) {
    std::fprintf(stderr, "%s\n", snapshot.error().message().c_str());
    std::exit(1);
  }
  std::size_t transfers = 0;
  for (const auto& problem : snapshot->phases) {
    transfers += problem.transfers.size();
  }
  return transfers;
}

void BM_ReadSnapshotFile(benchmark::State& state) {
  const GeneratedSnapshot& snapshot = snapshot_file();
  std::size_t transfers = 0;
  for (auto _ : state) {
    transfers = read_transfers(snapshot.path);
    benchmark::DoNotOptimize(transfers);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(snapshot.bytes) * state.iterations());
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(snapshot.bytes) / 1e6 * iterations, benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(snapshot.bytes) / 1e6;
  state.counters["transfers"] = static_cast<double>(transfers);
}
BENCHMARK(BM_ReadSnapshotFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A figure of this process's memory from /proc/self/status, in MB.
double status_mb(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) {
      return std::stod(line.substr(key.size())) / 1000.0;  // the figures are in KiB
    }
  }
  return 0;
}

// The peak resident set while reading the snapshot once. Freed memory of
// earlier work is first handed back to the system and the peak is reset
// (clear_refs 5), so the peak is that of the reading, on top of what the
// process holds anyway (the baseline, also reported).
void BM_ReadSnapshotPeakMemory(benchmark::State& state) {
  const GeneratedSnapshot& snapshot = snapshot_file();
  double peak_mb = 0;
  double baseline_mb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    baseline_mb = status_mb("VmRSS:");
    benchmark::DoNotOptimize(read_transfers(snapshot.path));
    peak_mb = status_mb("VmHWM:");
  }
  state.counters["file_MB"] = static_cast<double>(snapshot.bytes) / 1e6;
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["baseline_rss_MB"] = baseline_mb;
  state.counters["peak_per_file"] = peak_mb * 1e6 / static_cast<double>(snapshot.bytes);
}
BENCHMARK(BM_ReadSnapshotPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
