/*
 * Buffers output in a 64 KiB array owned by OutputFile and hands full buffers to a Sink that wraps
 * either a stdio file or a zlib gzip stream. put and write fill the buffer, drain passes it on
 * when it is full, and close drains the rest, closes the handle and turns the first recorded
 * failure into an error. Once the Sink has failed, it ignores further writes, so callers can keep
 * streaming and check once at close.
 */
#include "output_file.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "path_text.hpp"

namespace ploverkit {

// Exactly one of the two handles is set. The first failure's reason is kept.
struct OutputFile::Sink {
  std::FILE* file = nullptr;
  gzFile gzip = nullptr;
  std::string failure;

  void fail(std::string reason) {
    if (failure.empty()) {
      failure = std::move(reason);
    }
  }
  std::string gzip_reason() {
    int code = Z_OK;
    const char* text = gzerror(gzip, &code);
    // Z_ERRNO means the failure came from a file-system call, so errno holds the reason; otherwise
    // zlib's own text is used.
    return code == Z_ERRNO ? std::strerror(errno) : text;
  }
  void write(const char* data, std::size_t size) {
    if (!failure.empty() || size == 0) {
      return;
    }
    if (file != nullptr) {
      if (std::fwrite(data, 1, size, file) != size) {
        fail(std::strerror(errno));
      }
    } else if (gzwrite(gzip, data, static_cast<unsigned>(size)) == 0) {
      fail(gzip_reason());
    }
  }
  // Each handle is set to null after closing, so a later call from the destructor does nothing.
  void close() {
    if (file != nullptr) {
      if (std::fclose(file) != 0) {
        fail(std::strerror(errno));
      }
      file = nullptr;
    }
    if (gzip != nullptr) {
      const int status = gzclose(gzip);
      if (status != Z_OK) {
        fail(status == Z_ERRNO ? std::strerror(errno) : "gzip stream error");
      }
      gzip = nullptr;
    }
  }
};

std::expected<OutputFile, BenchError> OutputFile::create(const std::filesystem::path& path, Compression compression) {
  auto sink = std::make_unique<Sink>();
  // errno is cleared so that a failed open that sets no errno can be recognised.
  errno = 0;
  if (compression == Compression::Gzip) {
    sink->gzip = gzopen(path.c_str(), "wb");
  } else {
    sink->file = std::fopen(path.c_str(), "wb");
  }
  if (sink->file == nullptr && sink->gzip == nullptr) {
    // Taken before anything else can change errno; zlib leaves it 0 when it
    // failed for want of memory.
    const int reason = errno != 0 ? errno : ENOMEM;
    return std::unexpected(BenchError::open(path_text(path), std::strerror(reason)));
  }
  if (sink->file != nullptr) {
    // The file gets whole buffers of ours; a second buffer in stdio would
    // only copy them.
    std::setvbuf(sink->file, nullptr, _IONBF, 0);
  }
  return OutputFile(std::move(sink), path_text(path));
}

OutputFile::OutputFile(std::unique_ptr<Sink> sink, std::string path)
    : sink_(std::move(sink)), path_(std::move(path)), buffer_(std::make_unique<char[]>(capacity)) {}

OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

OutputFile::~OutputFile() {
  // The sink is null in an OutputFile that has been moved from.
  if (sink_) {
    sink_->close();
  }
}

void OutputFile::write(std::string_view text) {
  while (!text.empty()) {
    // The buffer is drained only when full; e.g. writing 100,000 bytes into an empty buffer drains
    // once at 65,536 and leaves 34,464 bytes buffered.
    if (size_ == capacity) {
      drain();
    }
    const std::size_t count = std::min(capacity - size_, text.size());
    std::memcpy(buffer_.get() + size_, text.data(), count);
    size_ += count;
    text.remove_prefix(count);
  }
}

void OutputFile::drain() {
  sink_->write(buffer_.get(), size_);
  size_ = 0;
}

std::expected<void, BenchError> OutputFile::close() {
  // An empty buffer writes nothing, since Sink::write returns at once for size 0.
  drain();
  sink_->close();
  if (!sink_->failure.empty()) {
    return std::unexpected(BenchError::write_report(path_, sink_->failure));
  }
  return {};
}

// Only the file name is compared, and case-sensitively, so "a.GZ" does not count.
bool names_gzip_file(const std::filesystem::path& path) { return path.filename().string().ends_with(".gz"); }

}  // namespace ploverkit
