#include "report_file.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "path_text.hpp"

namespace ploverkit {
namespace {

// mkstemp creates its file readable by its owner only; a report is an
// ordinary file, readable as the user's umask allows.
void give_ordinary_permissions(int descriptor) {
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(descriptor, 0666 & ~mask);
}

}  // namespace

std::expected<ReportFile, BenchError> ReportFile::create(const std::filesystem::path& path) {
  std::error_code error;
  // The rename at the end would fail on a directory; say so now.
  if (std::filesystem::is_directory(path, error)) {
    return std::unexpected(BenchError::open(path_text(path), std::strerror(EISDIR)));
  }
  // Beside the final path, on the same file system, so the rename is atomic.
  std::string temporary = path.native() + ".tmp-XXXXXX";
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) {
    return std::unexpected(BenchError::open(path_text(path), std::strerror(errno)));
  }
  give_ordinary_permissions(descriptor);
  return ReportFile(path, std::move(temporary), descriptor);
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      descriptor_(std::exchange(other.descriptor_, -1)) {}

ReportFile::~ReportFile() { discard(); }

void ReportFile::discard() {
  if (descriptor_ < 0) {
    return;
  }
  close(descriptor_);
  descriptor_ = -1;
  unlink(temporary_.c_str());
}

std::expected<void, BenchError> ReportFile::commit(std::string_view text) {
  const auto fail = [&](int error) {
    discard();
    return std::unexpected(BenchError::write_report(path_text(path_), std::strerror(error)));
  };
  if (descriptor_ < 0) {
    return fail(EBADF);
  }
  while (!text.empty()) {
    const ssize_t written = write(descriptor_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must be on disk before the name points at it, or a crash
  // right after the rename could leave an empty file under the final name.
  if (fsync(descriptor_) != 0) {
    return fail(errno);
  }
  const int closed = close(std::exchange(descriptor_, -1));
  const int close_error = errno;
  if (closed != 0 || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = closed != 0 ? close_error : errno;
    unlink(temporary_.c_str());
    return std::unexpected(BenchError::write_report(path_text(path_), std::strerror(error)));
  }
  return {};
}

}  // namespace ploverkit
