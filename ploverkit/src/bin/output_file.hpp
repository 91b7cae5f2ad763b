#pragma once
// A file the bench writes besides its report (--trace, --html): opened before
// the run starts so that an unwritable path fails early, written through one
// buffer as the run goes so the content is never held whole in memory, and
// compressed with gzip on request.
//
// Write failures are remembered rather than returned at every call, so that
// writers can stream without checking each byte; close() reports the first.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "bench_error.hpp"

namespace ploverkit {

class OutputFile {
 public:
  enum class Compression : bool { None, Gzip };

  // Creates or truncates the file; Open with the operating system's reason.
  [[nodiscard]] static std::expected<OutputFile, BenchError> create(const std::filesystem::path& path,
                                                                    Compression compression);

  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();

  void put(char c) {
    if (size_ == capacity) {
      drain();
    }
    buffer_[size_++] = c;
  }
  void write(std::string_view text);

  // Writes what is buffered and closes the file; WriteReport with the first failure.
  [[nodiscard]] std::expected<void, BenchError> close();

 private:
  struct Sink;
  static constexpr std::size_t capacity = 1 << 16;

  OutputFile(std::unique_ptr<Sink> sink, std::string path);
  void drain();

  std::unique_ptr<Sink> sink_;
  std::string path_;  // as text, for messages
  std::unique_ptr<char[]> buffer_;
  std::size_t size_ = 0;
};

// True when the path's name ends in ".gz".
[[nodiscard]] bool names_gzip_file(const std::filesystem::path& path);

// A RapidJSON output stream over an OutputFile.
class JsonFileStream {
 public:
  using Ch = char;
  explicit JsonFileStream(OutputFile& file) : file_(&file) {}
  void Put(char c) { file_->put(c); }
  void Flush() {}

 private:
  OutputFile* file_;
};

}  // namespace ploverkit
