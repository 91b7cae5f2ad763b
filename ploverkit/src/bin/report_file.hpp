#pragma once
// A report file that appears whole or not at all. It is written into a
// temporary file beside its final path and renamed into place, which a
// file system does in one step, so a crash or a full disk never leaves a
// half-written report where a reader expects a finished one.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_error.hpp"

namespace ploverkit {

class ReportFile {
 public:
  // Creates the temporary file, so that a path that cannot be written fails
  // here, before any work, with "open {}" and the operating system's reason.
  [[nodiscard]] static std::expected<ReportFile, BenchError> create(const std::filesystem::path& path);

  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  // Removes the temporary file if commit() did not rename it into place.
  ~ReportFile();

  // Writes text into the temporary file and renames it over the final path;
  // fails with "write {}" and the reason. Once only.
  [[nodiscard]] std::expected<void, BenchError> commit(std::string_view text);

 private:
  ReportFile(std::filesystem::path path, std::string temporary, int descriptor)
      : path_(std::move(path)), temporary_(std::move(temporary)), descriptor_(descriptor) {}
  void discard();

  std::filesystem::path path_;
  std::string temporary_;
  int descriptor_ = -1;
};

}  // namespace ploverkit
