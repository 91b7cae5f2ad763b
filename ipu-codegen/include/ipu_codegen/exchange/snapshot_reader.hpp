#pragma once
// Reading an exchange-schedule snapshot from its JSON document.
//
// The document is streamed through a fixed 8192-byte buffer, so a snapshot of
// any size is read without holding its text in memory. Records may be written
// as objects (keys in any order, unknown keys skipped with their values) or as
// arrays of their field values in declaration order. Every failure carries the
// line and column where it showed; nothing beyond the JSON form is checked here.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_codegen/exchange/snapshot.hpp"

namespace ipu_codegen::exchange {

// Bytes read from the input at a time.
inline constexpr std::size_t snapshot_read_buffer_bytes = 8192;

class SnapshotReadError {
 public:
  enum class Kind : std::uint8_t {
    Syntax,              // the text is not JSON; detail() names the fault
    UnexpectedEnd,       // the input ended inside the document
    TrailingCharacters,  // something other than whitespace follows the document
    Read,                // the operating system failed to read; detail() is its message
    MissingField,        // detail() is the field name
    DuplicateField,      // detail() is the field name
    InvalidLength,       // count() elements where expected() was wanted
    InvalidType,         // detail() describes the value found, expected() what was wanted
    InvalidValue,        // detail() describes the value found, expected() what was wanted
    UnknownVariant,      // detail() is the name found
  };

  SnapshotReadError(Kind kind, std::uint64_t line, std::uint64_t column, std::string detail = {},
                    std::string_view expected = {}, std::uint64_t count = 0)
      : kind_(kind), line_(line), column_(column), count_(count), detail_(std::move(detail)), expected_(expected) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  // 1-based position of the byte where the fault showed: the offending byte
  // for syntax faults, the last byte of the offending token for field faults
  // (for an array or object of the wrong type its opening bracket; for a
  // missing field or a wrong element count the record's closing bracket),
  // one past the last byte when the input ended early.
  [[nodiscard]] std::uint64_t line() const { return line_; }
  [[nodiscard]] std::uint64_t column() const { return column_; }
  [[nodiscard]] std::string_view detail() const { return detail_; }
  [[nodiscard]] std::string_view expected() const { return expected_; }
  [[nodiscard]] std::uint64_t count() const { return count_; }

  // For example "missing field `width` at line 3 column 17".
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::uint64_t line_;
  std::uint64_t column_;
  std::uint64_t count_;
  std::string detail_;
  std::string_view expected_;  // always static text
};

// Reads the whole remaining content of file as one snapshot document.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::FILE* file);

// Reads text as one snapshot document, through the same buffered path as a file.
[[nodiscard]] std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::string_view text);

}  // namespace ipu_codegen::exchange
