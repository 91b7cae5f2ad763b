#pragma once
// The identity of an input file for a saved report: its size and SHA-256,
// so that reports of the same snapshot can be matched whatever its path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "bench_error.hpp"

namespace ploverkit {

struct FileDigest {
  std::uintmax_t bytes = 0;
  // Lower-case hexadecimal, as sha256sum prints it.
  std::string sha256;
};

// Reads the file through once; fails with "open {}" and the operating
// system's reason when it cannot be read.
[[nodiscard]] std::expected<FileDigest, BenchError> file_digest(const std::filesystem::path& path);

}  // namespace ploverkit
