#include "ipu_codegen/exchange/snapshot_reader.hpp"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace ipu_codegen::exchange {
namespace {

constexpr unsigned parse_flags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

// Values quoted in messages are cut to this many bytes, so a huge string
// cannot flood the error output.
constexpr std::size_t quoted_value_limit = 64;

struct TextPosition {
  std::uint64_t line;
  std::uint64_t column;
};

// Where the document's bytes come from: one fixed buffer refilled from a file
// or from a string. At the end of input the byte after the data is '\0', the
// end marker RapidJSON expects; at_end() tells it apart from a NUL byte inside
// the input.
//
// Positions are only worked out when an error happens. So that this works for
// a file that cannot be re-read (a pipe), the line breaks of each chunk are
// counted in one pass just before the chunk is dropped.
class ChunkSource {
 public:
  explicit ChunkSource(std::FILE* file) : file_(file) { refill(); }
  explicit ChunkSource(std::string_view text) : text_(text) { refill(); }
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;

  // The chunk's bytes are [begin(), last()]; at the end of input last() is
  // the end marker.
  [[nodiscard]] const char* begin() const { return buffer_.data(); }
  [[nodiscard]] const char* last() const { return last_; }
  [[nodiscard]] bool eof() const { return eof_; }
  [[nodiscard]] std::size_t chunk_start() const { return chunk_start_; }
  [[nodiscard]] bool at_end(std::size_t offset) const { return eof_ && offset >= bytes_read(); }
  [[nodiscard]] std::size_t bytes_read() const { return chunk_start_ + chunk_bytes_; }
  // The operating system's error number of a failed read, 0 when none failed.
  [[nodiscard]] int read_error() const { return read_error_; }

  void refill() {
    count_line_breaks();
    chunk_start_ += chunk_bytes_;
    chunk_bytes_ = fetch();
    if (chunk_bytes_ < buffer_.size()) {
      buffer_[chunk_bytes_] = '\0';
      last_ = buffer_.data() + chunk_bytes_;
      eof_ = true;
    } else {
      last_ = buffer_.data() + chunk_bytes_ - 1;
    }
  }

  [[nodiscard]] TextPosition position_of(std::size_t offset) const {
    if (offset < chunk_start_) {
      // Only a number or an escape sequence can start in a dropped chunk and
      // fail in the current one; neither holds a line break.
      return {lines_before_chunk_ + 1, offset + 1 - std::min(offset, line_start_before_chunk_)};
    }
    std::uint64_t lines = lines_before_chunk_;
    std::size_t line_start = line_start_before_chunk_;
    const char* const stop = begin() + std::min(offset - chunk_start_, chunk_bytes_);
    for_each_line_break(begin(), stop, [&](const char* after) {
      ++lines;
      line_start = chunk_start_ + static_cast<std::size_t>(after - begin());
    });
    return {lines + 1, offset - line_start + 1};
  }

 private:
  template <class OnBreak>
  static void for_each_line_break(const char* p, const char* end, OnBreak&& on_break) {
    while (p < end) {
      const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (found == nullptr) {
        return;
      }
      p = static_cast<const char*>(found) + 1;
      on_break(p);
    }
  }

  void count_line_breaks() {
    for_each_line_break(begin(), begin() + chunk_bytes_, [&](const char* after) {
      ++lines_before_chunk_;
      line_start_before_chunk_ = chunk_start_ + static_cast<std::size_t>(after - begin());
    });
  }

  std::size_t fetch() {
    if (file_ == nullptr) {
      const std::size_t bytes = std::min(text_.size(), buffer_.size());
      std::memcpy(buffer_.data(), text_.data(), bytes);
      text_.remove_prefix(bytes);
      return bytes;
    }
    errno = 0;
    const std::size_t bytes = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    if (bytes < buffer_.size() && std::ferror(file_) != 0) {
      read_error_ = errno != 0 ? errno : EIO;
    }
    return bytes;
  }

  std::FILE* file_ = nullptr;
  std::string_view text_;
  std::array<char, snapshot_read_buffer_bytes> buffer_{};
  const char* last_ = nullptr;
  std::size_t chunk_start_ = 0;
  std::size_t chunk_bytes_ = 0;
  std::uint64_t lines_before_chunk_ = 0;
  std::size_t line_start_before_chunk_ = 0;
  bool eof_ = false;
  int read_error_ = 0;
};

// The stream RapidJSON reads: a cursor into a ChunkSource. RapidJSON copies
// it into locals on its hot paths (see the StreamTraits below) and writes it
// back when they return; two words copy as one move, which keeps that cheap.
class SnapshotInput {
 public:
  using Ch = char;

  explicit SnapshotInput(ChunkSource& source) : current_(source.begin()), source_(&source) {}

  [[gnu::always_inline]] Ch Peek() const { return *current_; }
  [[gnu::always_inline]] Ch Take() {
    const Ch c = *current_;
    if (current_ < source_->last()) [[likely]] {
      ++current_;
    } else {
      next_chunk();
    }
    return c;
  }
  std::size_t Tell() const { return source_->chunk_start() + static_cast<std::size_t>(current_ - source_->begin()); }

  // Part of RapidJSON's stream concept; never called on an input stream.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  [[gnu::noinline]] void next_chunk() {
    if (!source_->eof()) {
      source_->refill();
      current_ = source_->begin();
    }
  }

  const char* current_;
  ChunkSource* source_;
};

}  // namespace
}  // namespace ipu_codegen::exchange

template <>
struct rapidjson::StreamTraits<ipu_codegen::exchange::SnapshotInput> {
  enum { copyOptimization = 0 };
};

namespace ipu_codegen::exchange {
namespace {

// Where the next JSON value goes: nowhere (skipped), the null of a width
// written as an object, an integer field, a width, a record or a list. The
// constructors tie each kind to its target type.
enum class SlotKind : std::uint8_t {
  Skip,
  Unit,
  U16,
  U32,
  Width,
  Snapshot,
  Problem,
  Transfer,
  Destination,
  Problems,
  Transfers,
  Addresses,
  Destinations,
};

class Slot {
 public:
  Slot() = default;
  static Slot unit() { return Slot(SlotKind::Unit, nullptr); }
  Slot(std::uint16_t* target) : Slot(SlotKind::U16, target) {}
  Slot(std::uint32_t* target) : Slot(SlotKind::U32, target) {}
  Slot(ExchangeItemWidth* target) : Slot(SlotKind::Width, target) {}
  Slot(ExchangeScheduleSnapshot* target) : Slot(SlotKind::Snapshot, target) {}
  Slot(ExchangeScheduleProblem* target) : Slot(SlotKind::Problem, target) {}
  Slot(ExchangeScheduleTransfer* target) : Slot(SlotKind::Transfer, target) {}
  Slot(ExchangeScheduleDestination* target) : Slot(SlotKind::Destination, target) {}
  Slot(std::vector<ExchangeScheduleProblem>* target) : Slot(SlotKind::Problems, target) {}
  Slot(std::vector<ExchangeScheduleTransfer>* target) : Slot(SlotKind::Transfers, target) {}
  Slot(std::vector<std::uint32_t>* target) : Slot(SlotKind::Addresses, target) {}
  Slot(std::vector<ExchangeScheduleDestination>* target) : Slot(SlotKind::Destinations, target) {}

  [[nodiscard]] SlotKind kind() const { return kind_; }
  [[nodiscard]] bool is_record() const { return kind_ >= SlotKind::Snapshot && kind_ <= SlotKind::Destination; }
  [[nodiscard]] bool is_list() const { return kind_ >= SlotKind::Problems; }
  template <class T>
  [[nodiscard]] T& as() const {
    return *static_cast<T*>(target_);
  }

 private:
  Slot(SlotKind kind, void* target) : kind_(kind), target_(target) {}

  SlotKind kind_ = SlotKind::Skip;
  void* target_ = nullptr;
};

template <class T>
struct Record;

template <>
struct Record<ExchangeScheduleSnapshot> {
  static constexpr std::string_view name = "struct ExchangeScheduleSnapshot";
  static constexpr std::string_view with_length = "struct ExchangeScheduleSnapshot with 3 elements";
  static constexpr std::array<std::string_view, 3> fields{"schema_version", "tile_count", "phases"};
  static Slot field(ExchangeScheduleSnapshot& record, std::size_t index) {
    switch (index) {
      case 0:
        return &record.schema_version;
      case 1:
        return &record.tile_count;
      default:
        return &record.phases;
    }
  }
};

template <>
struct Record<ExchangeScheduleProblem> {
  static constexpr std::string_view name = "struct ExchangeScheduleProblem";
  static constexpr std::string_view with_length = "struct ExchangeScheduleProblem with 2 elements";
  static constexpr std::array<std::string_view, 2> fields{"phase", "transfers"};
  static Slot field(ExchangeScheduleProblem& record, std::size_t index) {
    if (index == 0) {
      return &record.phase;
    }
    return &record.transfers;
  }
};

template <>
struct Record<ExchangeScheduleTransfer> {
  static constexpr std::string_view name = "struct ExchangeScheduleTransfer";
  static constexpr std::string_view with_length = "struct ExchangeScheduleTransfer with 5 elements";
  static constexpr std::array<std::string_view, 5> fields{"source", "source_addresses", "destinations", "words",
                                                          "width"};
  static Slot field(ExchangeScheduleTransfer& record, std::size_t index) {
    switch (index) {
      case 0:
        return &record.source;
      case 1:
        return &record.source_addresses;
      case 2:
        return &record.destinations;
      case 3:
        return &record.words;
      default:
        return &record.width;
    }
  }
};

template <>
struct Record<ExchangeScheduleDestination> {
  static constexpr std::string_view name = "struct ExchangeScheduleDestination";
  static constexpr std::string_view with_length = "struct ExchangeScheduleDestination with 2 elements";
  static constexpr std::array<std::string_view, 2> fields{"tile", "address"};
  static Slot field(ExchangeScheduleDestination& record, std::size_t index) {
    if (index == 0) {
      return &record.tile;
    }
    return &record.address;
  }
};

// The index of the field named key. The comparisons are unrolled so that each
// compares against a name of known length, which the compiler inlines.
template <class T, std::size_t... Index>
std::optional<std::size_t> field_index(std::string_view key, std::index_sequence<Index...>) {
  std::optional<std::size_t> found;
  static_cast<void>(((key == Record<T>::fields[Index] ? (found = Index, true) : false) || ...));
  return found;
}

template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
  return field_index<T>(key, std::make_index_sequence<Record<T>::fields.size()>());
}

// Calls action with the record that a record slot points at.
template <class Action>
decltype(auto) with_record(const Slot& slot, Action&& action) {
  switch (slot.kind()) {
    case SlotKind::Snapshot:
      return action(slot.as<ExchangeScheduleSnapshot>());
    case SlotKind::Problem:
      return action(slot.as<ExchangeScheduleProblem>());
    case SlotKind::Transfer:
      return action(slot.as<ExchangeScheduleTransfer>());
    default:
      return action(slot.as<ExchangeScheduleDestination>());
  }
}

// Appends a fresh element to a list. Address and destination lists are short;
// their first allocation takes room for as many elements as fit in the
// smallest block the allocator hands out anyway, which saves regrowing them
// element by element.
//
// A list beyond a megabyte grows by a quarter instead of doubling: while it
// moves to a larger block both blocks are alive, and doubling would make a
// list of millions of source addresses peak at three times its size (twice
// the text it came from) just before the document ends.
template <class T>
T* append(std::vector<T>& list) {
  constexpr std::size_t small_list_bytes = 24;
  constexpr std::size_t large_list_bytes = std::size_t{1} << 20;
  if constexpr (sizeof(T) <= small_list_bytes / 2) {
    if (list.capacity() == 0) {
      list.reserve(small_list_bytes / sizeof(T));
    }
  }
  if (list.size() == list.capacity() && list.capacity() * sizeof(T) >= large_list_bytes) {
    list.reserve(list.capacity() + list.capacity() / 4);
  }
  return &list.emplace_back();
}

Slot new_element(const Slot& list) {
  switch (list.kind()) {
    case SlotKind::Problems:
      return append(list.as<std::vector<ExchangeScheduleProblem>>());
    case SlotKind::Transfers:
      return append(list.as<std::vector<ExchangeScheduleTransfer>>());
    case SlotKind::Addresses:
      return append(list.as<std::vector<std::uint32_t>>());
    default:
      return append(list.as<std::vector<ExchangeScheduleDestination>>());
  }
}

// What a slot wants, as named in type errors.
std::string_view expectation(SlotKind kind) {
  switch (kind) {
    case SlotKind::Skip:
      return "any value";
    case SlotKind::Unit:
      return "null";
    case SlotKind::U16:
      return "u16";
    case SlotKind::U32:
      return "u32";
    case SlotKind::Width:
      return "enum ExchangeItemWidth";
    case SlotKind::Snapshot:
      return Record<ExchangeScheduleSnapshot>::name;
    case SlotKind::Problem:
      return Record<ExchangeScheduleProblem>::name;
    case SlotKind::Transfer:
      return Record<ExchangeScheduleTransfer>::name;
    case SlotKind::Destination:
      return Record<ExchangeScheduleDestination>::name;
    case SlotKind::Problems:
    case SlotKind::Transfers:
    case SlotKind::Addresses:
    case SlotKind::Destinations:
      return "a sequence";
  }
  return {};
}

constexpr std::string_view width_expectation = "`Word32` or `Paired64`";

std::optional<ExchangeItemWidth> width_named(std::string_view name) {
  if (name == "Word32") {
    return ExchangeItemWidth::Word32;
  }
  if (name == "Paired64") {
    return ExchangeItemWidth::Paired64;
  }
  return std::nullopt;
}

// Text from the document made safe to quote in a one-line message: control
// characters, quotes and backslashes escaped, long text cut at a character
// boundary.
std::string quotable(std::string_view text) {
  bool cut = false;
  if (text.size() > quoted_value_limit) {
    std::size_t end = quoted_value_limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
      --end;
    }
    text = text.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(text.size() + 3);
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20U) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  if (cut) {
    out += "...";
  }
  return out;
}

// A number RapidJSON read as floating point: it had a fraction or an
// exponent, or it was an integer too large for 64 bits.
std::string describe_floating(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) {
    text += ".0";
  }
  return fmt::format("floating point `{}`", text);
}

std::string_view syntax_fault(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorNone:
    case rapidjson::kParseErrorTermination:
    case rapidjson::kParseErrorUnspecificSyntaxError:
      return "syntax error";
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid:
      return "expected value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case rapidjson::kParseErrorObjectMissName:
      return "key must be a string";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected `:`";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate pair in \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape or control character in string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "missing closing quotation mark";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return "missing digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "missing digits in the exponent";
  }
  return "syntax error";
}

// A field-level failure. Parsing stops right after the handler refuses a
// token, so its position is taken from the stream afterwards: RapidJSON
// refuses a bracket before consuming it and any other token after.
struct HandlerFailure {
  SnapshotReadError::Kind kind;
  std::string detail;
  std::string_view expected;
  std::uint64_t count;
  bool at_bracket;
};

// Turns RapidJSON's events into the snapshot records. Each open object or
// array that is being read into a record or list has a frame; values that are
// skipped (unknown keys, surplus array elements) only move a depth counter, so
// skipping deeply nested values costs no frames. RapidJSON itself validates
// every skipped value in full.
class SnapshotHandler {
 public:
  explicit SnapshotHandler(ExchangeScheduleSnapshot& snapshot) : snapshot_(snapshot) {
    // Records nest at most eight deep (snapshot, phases, problem, transfers,
    // transfer, destinations, destination or width object).
    frames_.reserve(8);
  }

  [[nodiscard]] std::optional<HandlerFailure>& failure() { return failure_; }

  bool Null() {
    if (skipping()) {
      return true;
    }
    const Slot slot = next_slot();
    return slot.kind() == SlotKind::Skip || slot.kind() == SlotKind::Unit || fail_type("null", slot);
  }

  bool Bool(bool value) {
    if (skipping()) {
      return true;
    }
    const Slot slot = next_slot();
    return slot.kind() == SlotKind::Skip || fail_type(fmt::format("boolean `{}`", value), slot);
  }

  bool Uint(unsigned value) { return unsigned_integer(value); }
  bool Uint64(std::uint64_t value) { return unsigned_integer(value); }
  // RapidJSON reports non-negative integers as unsigned; only "-0" arrives
  // here as zero, and it reads as 0.
  bool Int(int value) { return signed_integer(value); }
  bool Int64(std::int64_t value) { return signed_integer(value); }

  bool Double(double value) {
    if (skipping()) {
      return true;
    }
    const Slot slot = next_slot();
    return slot.kind() == SlotKind::Skip || fail_type(describe_floating(value), slot);
  }

  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // numbers are parsed, not raw

  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (skipping()) {
      return true;
    }
    const std::string_view value(text, length);
    const Slot slot = next_slot();
    switch (slot.kind()) {
      case SlotKind::Skip:
        return true;
      case SlotKind::Width:
        return assign_width(value, slot.as<ExchangeItemWidth>());
      default:
        return fail_type(fmt::format("string \"{}\"", quotable(value)), slot);
    }
  }

  bool StartObject() {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    const Slot slot = next_slot();
    if (slot.kind() == SlotKind::Skip) {
      return start_skipping();
    }
    if (slot.kind() == SlotKind::Width) {
      return open(slot, Form::WidthObject);
    }
    if (slot.is_record()) {
      return open(slot, Form::Object);
    }
    return fail_bracket_type("map", slot);
  }

  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (skipping()) {
      return true;
    }
    const std::string_view key(text, length);
    Frame& frame = frames_.back();
    if (frame.form == Form::WidthObject) {
      return width_key(frame, key);
    }
    return with_record(frame.target, [&](auto& record) { return field_key(frame, key, record); });
  }

  bool EndObject(rapidjson::SizeType members) {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.form == Form::WidthObject) {
      return members == 1 || fail_bracket(SnapshotReadError::Kind::InvalidLength, {}, "map with a single key", members);
    }
    return with_record(frame.target, [&](auto& record) { return check_fields_present(frame, record); });
  }

  bool StartArray() {
    if (skipping()) {
      ++skip_depth_;
      return true;
    }
    const Slot slot = next_slot();
    if (slot.kind() == SlotKind::Skip) {
      return start_skipping();
    }
    if (slot.is_record()) {
      return open(slot, Form::Array);
    }
    if (slot.is_list()) {
      return open(slot, Form::List);
    }
    return fail_bracket_type("sequence", slot);
  }

  bool EndArray(rapidjson::SizeType elements) {
    if (skipping()) {
      --skip_depth_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.form == Form::List) {
      return true;
    }
    return with_record(frame.target, [&]<class T>(T&) {
      return elements == Record<T>::fields.size() ||
             fail_bracket(SnapshotReadError::Kind::InvalidLength, {}, Record<T>::with_length, elements);
    });
  }

 private:
  enum class Form : std::uint8_t { Object, Array, List, WidthObject };

  struct Frame {
    Slot target;
    // Object forms: where the value after the last key goes.
    Slot pending;
    // Array-form records: elements seen so far. Width objects: keys seen.
    std::uint64_t count = 0;
    // Object-form records: one bit per field already given.
    std::uint8_t seen = 0;
    Form form = Form::Object;
  };

  [[nodiscard]] bool skipping() const { return skip_depth_ != 0; }

  bool start_skipping() {
    skip_depth_ = 1;
    return true;
  }

  bool open(const Slot& target, Form form) {
    frames_.push_back(Frame{target, Slot(), 0, 0, form});
    return true;
  }

  // Decides where the value that has just begun goes.
  Slot next_slot() {
    if (frames_.empty()) {
      return &snapshot_;  // RapidJSON delivers exactly one root value
    }
    Frame& frame = frames_.back();
    switch (frame.form) {
      case Form::Object:
      case Form::WidthObject:
        return frame.pending;
      case Form::List:
        return new_element(frame.target);
      case Form::Array:
        break;
    }
    const std::uint64_t index = frame.count++;
    return with_record(frame.target, [&]<class T>(T& record) -> Slot {
      if (index < Record<T>::fields.size()) {
        return Record<T>::field(record, index);
      }
      return {};  // a surplus element: counted, and reported by EndArray
    });
  }

  bool unsigned_integer(std::uint64_t value) {
    if (skipping()) {
      return true;
    }
    const Slot slot = next_slot();
    switch (slot.kind()) {
      case SlotKind::Skip:
        return true;
      case SlotKind::U16:
        return assign_integer(value, slot.as<std::uint16_t>(), "u16");
      case SlotKind::U32:
        return assign_integer(value, slot.as<std::uint32_t>(), "u32");
      default:
        return fail_type(fmt::format("integer `{}`", value), slot);
    }
  }

  bool signed_integer(std::int64_t value) {
    if (value == 0) {
      return unsigned_integer(0);
    }
    if (skipping()) {
      return true;
    }
    const Slot slot = next_slot();
    switch (slot.kind()) {
      case SlotKind::Skip:
        return true;
      case SlotKind::U16:
      case SlotKind::U32:
        return fail(SnapshotReadError::Kind::InvalidValue, fmt::format("integer `{}`", value),
                    expectation(slot.kind()));
      default:
        return fail_type(fmt::format("integer `{}`", value), slot);
    }
  }

  template <class Unsigned>
  bool assign_integer(std::uint64_t value, Unsigned& target, std::string_view type_name) {
    if (value > std::numeric_limits<Unsigned>::max()) {
      return fail(SnapshotReadError::Kind::InvalidValue, fmt::format("integer `{}`", value), type_name);
    }
    target = static_cast<Unsigned>(value);
    return true;
  }

  template <class T>
  bool field_key(Frame& frame, std::string_view key, T& record) {
    const std::optional<std::size_t> found = field_index<T>(key);
    if (!found) {
      frame.pending = Slot();
      return true;
    }
    const std::size_t index = *found;
    const auto bit = static_cast<std::uint8_t>(1U << index);
    if ((frame.seen & bit) != 0) {
      return fail(SnapshotReadError::Kind::DuplicateField, std::string(Record<T>::fields[index]));
    }
    frame.seen |= bit;
    frame.pending = Record<T>::field(record, index);
    return true;
  }

  // A width written as an object names its variant as the only key, with null
  // as the value.
  bool width_key(Frame& frame, std::string_view key) {
    if (frame.count++ != 0) {
      frame.pending = Slot();  // surplus keys are reported by EndObject
      return true;
    }
    frame.pending = Slot::unit();
    return assign_width(key, frame.target.as<ExchangeItemWidth>());
  }

  template <class T>
  bool check_fields_present(const Frame& frame, T&) {
    for (std::size_t index = 0; index < Record<T>::fields.size(); ++index) {
      if ((frame.seen & (1U << index)) == 0) {
        return fail_bracket(SnapshotReadError::Kind::MissingField, std::string(Record<T>::fields[index]));
      }
    }
    return true;
  }

  bool assign_width(std::string_view name, ExchangeItemWidth& width) {
    const std::optional<ExchangeItemWidth> variant = width_named(name);
    if (!variant) {
      return fail(SnapshotReadError::Kind::UnknownVariant, quotable(name), width_expectation);
    }
    width = *variant;
    return true;
  }

  bool fail_type(std::string found, const Slot& slot) {
    return fail(SnapshotReadError::Kind::InvalidType, std::move(found), expectation(slot.kind()));
  }

  bool fail_bracket_type(std::string found, const Slot& slot) {
    return fail_bracket(SnapshotReadError::Kind::InvalidType, std::move(found), expectation(slot.kind()));
  }

  bool fail(SnapshotReadError::Kind kind, std::string detail, std::string_view expected = {}, std::uint64_t count = 0) {
    failure_ = HandlerFailure{kind, std::move(detail), expected, count, false};
    return false;
  }

  bool fail_bracket(SnapshotReadError::Kind kind, std::string detail, std::string_view expected = {},
                    std::uint64_t count = 0) {
    failure_ = HandlerFailure{kind, std::move(detail), expected, count, true};
    return false;
  }

  ExchangeScheduleSnapshot& snapshot_;
  std::vector<Frame> frames_;
  std::size_t skip_depth_ = 0;
  std::optional<HandlerFailure> failure_;
};

SnapshotReadError error_at(const ChunkSource& source, std::size_t offset, SnapshotReadError::Kind kind,
                           std::string detail = {}, std::string_view expected = {}, std::uint64_t count = 0) {
  const TextPosition position = source.position_of(offset);
  return SnapshotReadError(kind, position.line, position.column, std::move(detail), expected, count);
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_document(ChunkSource& source) {
  ExchangeScheduleSnapshot snapshot;
  SnapshotHandler handler(snapshot);
  SnapshotInput input(source);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<parse_flags>(input, handler);

  // A failed read ends the input early; report the cause, not its symptom.
  if (source.read_error() != 0) {
    return std::unexpected(
        error_at(source, source.bytes_read(), SnapshotReadError::Kind::Read, std::strerror(source.read_error())));
  }
  if (auto& failure = handler.failure()) {
    const std::size_t offset = input.Tell() - (failure->at_bracket ? 0 : 1);
    return std::unexpected(
        error_at(source, offset, failure->kind, std::move(failure->detail), failure->expected, failure->count));
  }
  if (result.IsError()) {
    const std::size_t offset = result.Offset();
    if (source.at_end(offset)) {
      return std::unexpected(error_at(source, offset, SnapshotReadError::Kind::UnexpectedEnd));
    }
    if (result.Code() == rapidjson::kParseErrorDocumentRootNotSingular) {
      return std::unexpected(error_at(source, offset, SnapshotReadError::Kind::TrailingCharacters));
    }
    return std::unexpected(
        error_at(source, offset, SnapshotReadError::Kind::Syntax, std::string(syntax_fault(result.Code()))));
  }
  // RapidJSON stops at a NUL byte as if the input had ended there.
  if (!source.at_end(input.Tell())) {
    return std::unexpected(error_at(source, input.Tell(), SnapshotReadError::Kind::TrailingCharacters));
  }
  return snapshot;
}

}  // namespace

std::string SnapshotReadError::message() const {
  const std::string at = fmt::format("at line {} column {}", line_, column_);
  switch (kind_) {
    case Kind::Syntax:
      return fmt::format("{} {}", detail_, at);
    case Kind::UnexpectedEnd:
      return fmt::format("unexpected end of input {}", at);
    case Kind::TrailingCharacters:
      return fmt::format("trailing characters {}", at);
    case Kind::Read:
      return fmt::format("read error: {} {}", detail_, at);
    case Kind::MissingField:
      return fmt::format("missing field `{}` {}", detail_, at);
    case Kind::DuplicateField:
      return fmt::format("duplicate field `{}` {}", detail_, at);
    case Kind::InvalidLength:
      return fmt::format("invalid length {}, expected {} {}", count_, expected_, at);
    case Kind::InvalidType:
      return fmt::format("invalid type: {}, expected {} {}", detail_, expected_, at);
    case Kind::InvalidValue:
      return fmt::format("invalid value: {}, expected {} {}", detail_, expected_, at);
    case Kind::UnknownVariant:
      return fmt::format("unknown variant `{}`, expected {} {}", detail_, expected_, at);
  }
  return {};
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::FILE* file) {
  ChunkSource source(file);
  return read_document(source);
}

std::expected<ExchangeScheduleSnapshot, SnapshotReadError> read_snapshot(std::string_view text) {
  ChunkSource source(text);
  return read_document(source);
}

}  // namespace ipu_codegen::exchange
