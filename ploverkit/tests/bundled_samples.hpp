#pragma once
// The snapshots bundled in examples/, for tests that run every one of them:
// their paths in a fixed order, and one read into memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "ipu_codegen/exchange/snapshot.hpp"
#include "ipu_codegen/exchange/snapshot_reader.hpp"

namespace ploverkit::test_support {

// Every .json file of examples/, sorted by path so that failures read the same on every run.
inline std::vector<std::filesystem::path> bundled_samples() {
  std::vector<std::filesystem::path> samples;
  for (const auto& entry : std::filesystem::directory_iterator(PLOVERKIT_EXAMPLES_DIR)) {
    if (entry.path().extension() == ".json") {
      samples.push_back(entry.path());
    }
  }
  std::ranges::sort(samples);
  return samples;
}

// The snapshot at path; a sample that cannot be opened or read fails the
// calling test and yields an empty snapshot.
inline ipu_codegen::exchange::ExchangeScheduleSnapshot read_sample(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) {
    return {};
  }
  auto snapshot = ipu_codegen::exchange::read_snapshot(file);
  std::fclose(file);
  EXPECT_TRUE(snapshot.has_value()) << path;
  return snapshot ? std::move(*snapshot) : ipu_codegen::exchange::ExchangeScheduleSnapshot{};
}

}  // namespace ploverkit::test_support
