/*
 * Tests `read_snapshot`, which turns JSON text or a `FILE*` into an `ExchangeScheduleSnapshot`.
 * Each record may be an object with named keys in any order or a positional array, and widths may
 * be a string or a single-key object with a null value. Tables of malformed documents pin the
 * exact message and line and column of every error, including errors in ignored unknown values, in
 * very deep nesting and across read-buffer refills. `SnapshotWriter` writes randomly generated
 * snapshots in random forms and whitespace, and the reader must return each one unchanged. The
 * reader only parses: out-of-range schema versions or tile counts come back as written.
 */
#include "ipu_codegen/exchange/snapshot_reader.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_codegen::exchange {
namespace {

using namespace std::string_literals;

// Puts text on line 2 as the only transfer of phase 1, so that positions in
// the expected messages count from the start of text.
std::string in_transfer(std::string_view text) {
  return fmt::format("{{\"schema_version\":3,\"tile_count\":8,\"phases\":[{{\"phase\":1,\"transfers\":[\n{}\n]}}]}}",
                     text);
}

// Puts text on line 2 as the only destination of a transfer.
std::string with_destination(std::string_view text) {
  // The snapshot is an object, but the phase, transfer and destination list are arrays. The
  // destination list opens before the newline.
  return fmt::format("{{\"schema_version\":3,\"tile_count\":8,\"phases\":[[1,[[0,[8],[\n{}\n],4,\"Word32\"]]]]}}",
                     text);
}

// Puts text on line 2 as the width of a transfer.
std::string with_width(std::string_view text) { return fmt::format("[3,8,[[1,[[0,[8],[[1,16]],4,\n{}\n]]]]]", text); }

// The arguments follow the positional order the array form uses: source, addresses, destinations,
// words, width.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> addresses,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                                  ExchangeItemWidth width) {
  return ExchangeScheduleTransfer{source, std::move(addresses), std::move(destinations), words, width};
}

// Wraps one transfer in a snapshot with schema 3, 8 tiles and phase 1, matching the frame that
// `in_transfer` writes.
ExchangeScheduleSnapshot one_transfer(ExchangeScheduleTransfer only) {
  return ExchangeScheduleSnapshot{3, 8, {ExchangeScheduleProblem{1, {std::move(only)}}}};
}

struct ReadCase {
  std::string_view name;
  std::string document;
  ExchangeScheduleSnapshot expected;
};

TEST(SnapshotReaderTest, ReadsRecordsInEveryForm) {
  // Phases stay in document order, 9 before 3, so the reader neither sorts nor merges them.
  const ExchangeScheduleSnapshot two_phases{
      3,
      1472,
      {ExchangeScheduleProblem{9,
                               {transfer(0, {4096, 8192}, {{5, 4096}, {6, 0}}, 16, ExchangeItemWidth::Word32),
                                transfer(6, {1024}, {{2, 2048}}, 128, ExchangeItemWidth::Paired64)}},
       ExchangeScheduleProblem{3, {}}}};
  // Every document in a row must read back as the same snapshot. The mixed-forms row also skips
  // unknown keys whose values hold nested objects, escapes and non-ASCII text.
  const std::vector<ReadCase> cases = {
      {"objects",
       R"({"schema_version":3,"tile_count":1472,"phases":[
           {"phase":9,"transfers":[
             {"source":0,"source_addresses":[4096,8192],
              "destinations":[{"tile":5,"address":4096},{"tile":6,"address":0}],"words":16,"width":"Word32"},
             {"source":6,"source_addresses":[1024],"destinations":[{"tile":2,"address":2048}],
              "words":128,"width":"Paired64"}]},
           {"phase":3,"transfers":[]}]})",
       two_phases},
      {"arrays",
       R"([3,1472,[[9,[[0,[4096,8192],[[5,4096],[6,0]],16,"Word32"],
                       [6,[1024],[[2,2048]],128,"Paired64"]]],
                   [3,[]]]])",
       two_phases},
      {"keys in any order, unknown keys skipped with their values, forms mixed",
       R"({"phases":[{"transfers":[
             {"width":"Word32","words":16,"note":{"a":[1,2.5,-3e4,{"b":null}],"c":"\u00e9\"\\"},
              "destinations":[[5,4096],{"address":0,"x":true,"tile":6}],"source_addresses":[4096,8192],"source":0},
             [6,[1024],[{"tile":2,"address":2048,"extra":[]}],128,{"Paired64":null}]],"phase":9,"y":false},
           {"phase":3,"transfers":[],"surplus":[{"ignored":[[]]}]}],
          "comment":"snapshot \u2713 ünïcödé","tile_count":1472,"schema_version":3})",
       two_phases},
      {"widths as names and as objects",
       R"([3,8,[[1,[[0,[8],[[1,16]],4,{"Word32":null}],[0,[8],[[1,16]],128,{"Paired64":null}],
                   [0,[8],[[1,16]],128,"Paired64"],[0,[8],[[1,16]],4,"Word32"]]]]])",
       ExchangeScheduleSnapshot{
           3,
           8,
           {ExchangeScheduleProblem{1,
                                    {transfer(0, {8}, {{1, 16}}, 4, ExchangeItemWidth::Word32),
                                     transfer(0, {8}, {{1, 16}}, 128, ExchangeItemWidth::Paired64),
                                     transfer(0, {8}, {{1, 16}}, 128, ExchangeItemWidth::Paired64),
                                     transfer(0, {8}, {{1, 16}}, 4, ExchangeItemWidth::Word32)}}}}},
      {"integer limits, and -0 as 0",
       in_transfer(R"([65535,[4294967295,0,-0],[[0,4294967295],[65535,-0]],4294967295,"Word32"])"),
       one_transfer(transfer(65535, {4294967295U, 0, 0}, {{0, 4294967295U}, {65535, 0}}, 4294967295U,
                             ExchangeItemWidth::Word32))},
      {"empty lists", in_transfer(R"([0,[],[],4,"Word32"])"),
       one_transfer(transfer(0, {}, {}, 4, ExchangeItemWidth::Word32))},
      {"no phases, whitespace around the document",
       " \t\r\n{\"schema_version\":2,\"tile_count\":0,\"phases\":[]}\r\n\t ", ExchangeScheduleSnapshot{2, 0, {}}},
  };
  // Each case stops at its own first failure. The trace names the case.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = read_snapshot(c.document);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_EQ(*snapshot, c.expected);
  }
}

struct ErrorCase {
  std::string_view name;
  std::string document;
  std::string message;
};

// Each document must be rejected with exactly the given message, and the position is part of that
// text.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto snapshot = read_snapshot(c.document);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().message(), c.message);
  }
}

// An absent field is reported where its record ends. For example, `{"tile_count":8,"phases":[]}`
// closes at column 28, the position in the first message.
TEST(SnapshotReaderTest, ReportsMissingDuplicateAndSurplusFields) {
  expect_errors({
      {"snapshot without schema_version", R"({"tile_count":8,"phases":[]})",
       "missing field `schema_version` at line 1 column 28"},
      {"snapshot without phases", R"({"schema_version":3,"tile_count":8})",
       "missing field `phases` at line 1 column 35"},
      {"repeated schema_version", R"({"schema_version":3,"phases":[],"schema_version":3})",
       "duplicate field `schema_version` at line 1 column 48"},
      {"short snapshot array", "[3,8]",
       "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 5"},
      {"empty snapshot array", "[]",
       "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 column 2"},
      {"problem without transfers", R"([3,8,[{"phase":1}]])", "missing field `transfers` at line 1 column 17"},
      {"short problem array", "[3,8,[[1]]]",
       "invalid length 1, expected struct ExchangeScheduleProblem with 2 elements at line 1 column 9"},
      {"long problem array", "[3,8,[[1,[],2]]]",
       "invalid length 3, expected struct ExchangeScheduleProblem with 2 elements at line 1 column 14"},
      {"transfer without width",
       in_transfer(R"({"source":0,"source_addresses":[8],"destinations":[[1,16]],"words":4})"),
       "missing field `width` at line 2 column 69"},
      {"transfer with words twice", in_transfer(R"({"words":4,"source":0,"words":4,"width":"Word32"})"),
       "duplicate field `words` at line 2 column 29"},
      {"four-element transfer", in_transfer(R"([0,[8],[[1,16]],4])"),
       "invalid length 4, expected struct ExchangeScheduleTransfer with 5 elements at line 2 column 18"},
      {"six-element transfer", in_transfer(R"([0,[8],[[1,16]],4,"Word32",{"x":[1]}])"),
       "invalid length 6, expected struct ExchangeScheduleTransfer with 5 elements at line 2 column 37"},
      {"destination without address", with_destination(R"({"tile":5})"), "missing field `address` at line 2 column 10"},
      {"three-element destination", with_destination("[5,4096,1]"),
       "invalid length 3, expected struct ExchangeScheduleDestination with 2 elements at line 2 column 10"},
      {"one-element destination", with_destination("[5]"),
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements at line 2 column 3"},
  });
}

// An integer outside the target type is an "invalid value". Any token written as a float, even
// 16.0 or 1e2, is an "invalid type" and shown as a double. 2^64 no longer fits an integer and so
// appears as the float 1.8446744073709552e+19.
TEST(SnapshotReaderTest, ReportsIntegersOfWrongFormOrRange) {
  expect_errors({
      {"tile above 16 bits", with_destination("[65536,0]"),
       "invalid value: integer `65536`, expected u16 at line 2 column 6"},
      {"negative address", with_destination("[5,-4]"), "invalid value: integer `-4`, expected u32 at line 2 column 5"},
      {"address above 32 bits", with_destination("[5,4294967296]"),
       "invalid value: integer `4294967296`, expected u32 at line 2 column 13"},
      {"address above 64 bits", with_destination("[5,18446744073709551616]"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 2 column 23"},
      {"fraction", with_destination("[5,1.5]"), "invalid type: floating point `1.5`, expected u32 at line 2 column 6"},
      {"zero fraction", with_destination("[5,16.0]"),
       "invalid type: floating point `16.0`, expected u32 at line 2 column 7"},
      {"exponent", with_destination("[5,1e2]"),
       "invalid type: floating point `100.0`, expected u32 at line 2 column 6"},
      {"negative zero fraction", with_destination("[-0.0,0]"),
       "invalid type: floating point `-0.0`, expected u16 at line 2 column 5"},
      {"string", with_destination(R"([5,"16"])"), "invalid type: string \"16\", expected u32 at line 2 column 7"},
      {"null", with_destination("[null,16]"), "invalid type: null, expected u16 at line 2 column 5"},
      {"boolean", with_destination("[true,16]"), "invalid type: boolean `true`, expected u16 at line 2 column 5"},
      {"array", with_destination("[[5],16]"), "invalid type: sequence, expected u16 at line 2 column 2"},
      {"object", with_destination("[5,{}]"), "invalid type: map, expected u32 at line 2 column 4"},
      {"source address", in_transfer(R"([0,[8,-8],[],4,"Word32"])"),
       "invalid value: integer `-8`, expected u32 at line 2 column 8"},
      {"words", in_transfer(R"({"words":4.5})"),
       "invalid type: floating point `4.5`, expected u32 at line 2 column 12"},
      {"phase", "[3,8,[[4294967296,[]]]]", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"schema_version", R"({"schema_version":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 21"},
  });
}

// Width names are exact and case-sensitive. An object width must hold exactly one known key whose
// value is null, and escapes in a name are shown escaped again in the message.
TEST(SnapshotReaderTest, ReportsWidthsThatNameNoVariant) {
  expect_errors({
      {"unknown name", with_width(R"("Word64")"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 8"},
      {"names are case-sensitive", with_width(R"("word32")"),
       "unknown variant `word32`, expected `Word32` or `Paired64` at line 2 column 8"},
      {"unknown name as key", with_width(R"({"Word64":null})"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 9"},
      {"variant key with a value", with_width(R"({"Paired64":0})"),
       "invalid type: integer `0`, expected null at line 2 column 13"},
      {"object without key", with_width("{}"), "invalid length 0, expected map with a single key at line 2 column 2"},
      {"object with two keys", with_width(R"({"Paired64":null,"Word32":null})"),
       "invalid length 2, expected map with a single key at line 2 column 31"},
      {"number", with_width("1"), "invalid type: integer `1`, expected enum ExchangeItemWidth at line 2 column 1"},
      {"array", with_width(R"(["Word32"])"),
       "invalid type: sequence, expected enum ExchangeItemWidth at line 2 column 1"},
      {"quoted control characters", with_width(R"("a\nb\"")"),
       "unknown variant `a\\nb\\\"`, expected `Word32` or `Paired64` at line 2 column 8"},
  });
}

// A string in a message is cut to its first 64 characters, followed by "...", while the position
// still points past the whole string.
TEST(SnapshotReaderTest, ReportsValuesOfTheWrongShape) {
  expect_errors({
      {"number as snapshot", "5",
       "invalid type: integer `5`, expected struct ExchangeScheduleSnapshot at line 1 column 1"},
      {"string as snapshot", R"("x")",
       "invalid type: string \"x\", expected struct ExchangeScheduleSnapshot at line 1 column 3"},
      {"null as snapshot", "null", "invalid type: null, expected struct ExchangeScheduleSnapshot at line 1 column 4"},
      {"object as phases", R"({"phases":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {"number as problem", "[3,8,[5]]",
       "invalid type: integer `5`, expected struct ExchangeScheduleProblem at line 1 column 7"},
      {"number as address list", in_transfer(R"({"source_addresses":4})"),
       "invalid type: integer `4`, expected a sequence at line 2 column 21"},
      {"string as destination", in_transfer(R"({"destinations":["a"]})"),
       "invalid type: string \"a\", expected struct ExchangeScheduleDestination at line 2 column 20"},
      {"long string quoted in part", fmt::format(R"({{"phases":"{}"}})", std::string(100, 'z')),
       "invalid type: string \"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz...\", expected a "
       "sequence at line 1 column 112"},
  });
}

// Lines are counted only at '\n', so "\r" adds a column. A byte-order mark, a NUL byte and any
// text after the document are rejected, and trailing whitespace is not.
TEST(SnapshotReaderTest, ReportsSyntaxErrorsWithTheirPosition) {
  const std::string valid = R"({"schema_version":3,"tile_count":8,"phases":[]})";
  expect_errors({
      {"empty input", "", "unexpected end of input at line 1 column 1"},
      {"only whitespace", "  \n ", "unexpected end of input at line 2 column 2"},
      {"cut short", R"({"schema_version":3,)", "unexpected end of input at line 1 column 21"},
      {"cut short in a string", R"({"schema_ver)", "unexpected end of input at line 1 column 13"},
      {"missing colon", R"({"schema_version" 3})", "expected `:` at line 1 column 19"},
      {"missing comma", R"({"schema_version":3 "tile_count":8})", "expected `,` or `}` at line 1 column 21"},
      {"bare key", R"({schema_version:3})", "key must be a string at line 1 column 2"},
      {"trailing comma in object", R"({"schema_version":3,})", "key must be a string at line 1 column 21"},
      {"trailing comma in array", "[3,8,[],]", "expected value at line 1 column 9"},
      {"missing bracket", "[3,8,[]}", "expected `,` or `]` at line 1 column 8"},
      {"byte order mark", "\xEF\xBB\xBF" + valid, "expected value at line 1 column 1"},
      {"line breaks counted, carriage returns are columns", "{\r\n\"schema_version\":3,\r\n\"x\":[1,]\r\n}",
       "expected value at line 3 column 8"},
      {"text after the document", valid + " x", "trailing characters at line 1 column 49"},
      {"second document", valid + "\n{}", "trailing characters at line 2 column 1"},
      {"NUL byte after the document", valid + "\0x"s, "trailing characters at line 1 column 48"},
      {"NUL byte alone after the document", valid + "\n\0"s, "trailing characters at line 2 column 1"},
      {"NUL byte inside the document",
       "[3,\0"
       "8,[]]"s,
       "expected value at line 1 column 4"},
  });
}

// Unknown keys are skipped, but their values are still parsed by full JSON rules, so a bad number,
// escape or UTF-8 sequence inside them still fails the read.
TEST(SnapshotReaderTest, ValidatesSkippedValuesInFull) {
  const auto skipped = [](std::string_view value) {
    return fmt::format(R"({{"x":{},"schema_version":3,"tile_count":8,"phases":[]}})", value);
  };
  expect_errors({
      {"trailing comma", skipped("[1,2,]"), "expected value at line 1 column 11"},
      {"bad literal", skipped(R"({"a":tru})"), "expected value at line 1 column 14"},
      {"leading zero", skipped("01"), "expected `,` or `}` at line 1 column 7"},
      {"fraction without digits", skipped("1."), "missing digits after the decimal point at line 1 column 8"},
      {"exponent without digits", skipped("1e+"), "missing digits in the exponent at line 1 column 9"},
      {"number beyond double", skipped("1e400"), "number out of range at line 1 column 6"},
      {"NaN", skipped("NaN"), "expected value at line 1 column 6"},
      {"invalid UTF-8", skipped("\"ab\xFF\""), "invalid UTF-8 in string at line 1 column 9"},
      {"overlong UTF-8", skipped("\"\xC0\xAF\""), "invalid UTF-8 in string at line 1 column 7"},
      {"UTF-8 encoded surrogate", skipped("\"\xED\xA0\x80\""), "invalid UTF-8 in string at line 1 column 7"},
      {"invalid UTF-8 in a key", skipped("{\"\xC3\x28\":1}"), "invalid UTF-8 in string at line 1 column 8"},
      {"unknown escape", skipped(R"("a\qb")"), "invalid escape or control character in string at line 1 column 8"},
      {"raw control character", skipped("\"a\tb\""),
       "invalid escape or control character in string at line 1 column 8"},
      {"short unicode escape", skipped(R"("\u12")"), "invalid \\u escape at line 1 column 7"},
      {"lone surrogate", skipped(R"("\ud800")"), "invalid surrogate pair in \\u escape at line 1 column 7"},
      {"unclosed nesting", R"({"x":[[{"a":[)", "unexpected end of input at line 1 column 14"},
  });
}

TEST(SnapshotReaderTest, SkipsDeeplyNestedValuesWithoutExhaustingTheStack) {
  // A million levels, far deeper than recursion per bracket could handle, so skipping must hold
  // its depth without recursing.
  constexpr std::size_t depth = 1'000'000;
  const std::string open(depth, '[');
  const std::string close(depth, ']');

  const auto skipped =
      read_snapshot(fmt::format(R"({{"x":{}{},"schema_version":3,"tile_count":8,"phases":[]}})", open, close));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(*skipped, (ExchangeScheduleSnapshot{3, 8, {}}));

  // One closing bracket short, so the input ends while one level is still open.
  const auto unclosed = read_snapshot(fmt::format(R"({{"x":{}{})", open, close.substr(1)));
  ASSERT_FALSE(unclosed.has_value());
  // `{"x":` is 5 characters, followed by depth opening and depth − 1 closing brackets, which gives
  // 2 × depth + 4 characters. End of input is reported one column later.
  EXPECT_EQ(unclosed.error().message(), fmt::format("unexpected end of input at line 1 column {}", 2 * depth + 5));

  // Where a value is wanted, the nesting is refused at its third bracket.
  const auto refused = read_snapshot(fmt::format(R"({{"phases":{}{}}})", open, close));
  ASSERT_FALSE(refused.has_value());
  // `{"phases":` takes 10 columns. Bracket 11 opens the phase list, 12 opens a problem array, and
  // 13 stands where the u32 phase id is expected.
  EXPECT_EQ(refused.error().message(), "invalid type: sequence, expected u32 at line 1 column 13");
}

// Errors far into the input, where the buffer has been refilled many times.
TEST(SnapshotReaderTest, PositionsErrorsAcrossBufferRefills) {
  const std::string filler_lines(3 * snapshot_read_buffer_bytes, '\n');
  // Longer than two buffers, so a single line crosses at least two refills before the error.
  const std::string long_string(2 * snapshot_read_buffer_bytes + 100, 'a');
  // 400 digits, so a number that starts near a buffer end certainly continues into the next
  // buffer.
  const std::string long_number(400, '1');
  const std::vector<ErrorCase> cases = {
      {"many lines before", filler_lines + "{\"schema_version\":-1}",
       "invalid value: integer `-1`, expected u32 at line 24577 column 20"},
      // 25 bytes precede the long string; its closing quote and ,"tile_count":-1 follow.
      {"long line spanning refills", fmt::format(R"({{"schema_version":3,"x":"{}","tile_count":-1}})", long_string),
       fmt::format("invalid value: integer `-1`, expected u16 at line 1 column {}", 25 + long_string.size() + 17)},
      {"line break inside the last refill", fmt::format("{{\"x\":\n\"{}\"\n,\n  \"tile_count\":\"x\"}}", long_string),
       "invalid type: string \"x\", expected u16 at line 4 column 18"},
  };
  expect_errors(cases);

  // A number that starts in one buffer and is refused in a later one is
  // reported at its first digit.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    // Shifts of 30 bytes move the start of the 400-digit number from before the buffer boundary to
    // past it, so the number begins in different places relative to the refill.
    const std::string padding(snapshot_read_buffer_bytes - 100 + shift * 30, ' ');
    const std::string document = fmt::format("{}\n {{\"x\":{}e400}}", padding, long_number);
    SCOPED_TRACE(shift);
    const auto snapshot = read_snapshot(document);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().message(), "number out of range at line 2 column 7");
  }
}

// Writes a snapshot as JSON, choosing the form of every record, the spelling
// of widths, whitespace and unknown keys at random.
class SnapshotWriter {
 public:
  // A fixed seed makes every document it writes reproducible.
  explicit SnapshotWriter(std::uint32_t seed) : random_(seed) {}

  // Clears `out_` so one writer can be reused. The top-level record writes straight into `out_`,
  // and nested records are captured by `nested`.
  std::string write(const ExchangeScheduleSnapshot& snapshot) {
    out_.clear();
    record({{"schema_version", fmt::to_string(snapshot.schema_version)},
            {"tile_count", fmt::to_string(snapshot.tile_count)},
            {"phases", list(snapshot.phases, [&](const ExchangeScheduleProblem& p) { return problem(p); })}});
    return out_;
  }

 private:
  using Fields = std::vector<std::pair<std::string_view, std::string>>;

  // Records write into `out_`, so `nested` runs the record against an empty buffer and returns its
  // text, which becomes a field value in the enclosing record.
  std::string problem(const ExchangeScheduleProblem& problem) {
    return nested([&] {
      record({{"phase", fmt::to_string(problem.phase)},
              {"transfers", list(problem.transfers, [&](const ExchangeScheduleTransfer& t) { return transfer(t); })}});
    });
  }

  // Destination records are nested one level deeper, inside the list lambda, for the same reason.
  std::string transfer(const ExchangeScheduleTransfer& transfer) {
    return nested([&] {
      record({{"source", fmt::to_string(transfer.source)},
              {"source_addresses", list(transfer.source_addresses, [](std::uint32_t a) { return fmt::to_string(a); })},
              {"destinations", list(transfer.destinations,
                                    [&](const ExchangeScheduleDestination& d) {
                                      return nested([&] {
                                        record(
                                            {{"tile", fmt::to_string(d.tile)}, {"address", fmt::to_string(d.address)}});
                                      });
                                    })},
              {"words", fmt::to_string(transfer.words)},
              {"width", width(transfer.width)}});
    });
  }

  // Picks the string form or the single-key object form with equal odds, matching the two
  // spellings the reader accepts.
  std::string width(ExchangeItemWidth width) {
    const std::string_view name = width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64";
    return chance(2) ? fmt::format("\"{}\"", name) : fmt::format("{{\"{}\":{}null}}", name, space());
  }

  template <class T, class Write>
  std::string list(const std::vector<T>& items, Write&& write_item) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += fmt::format("{}{}{}", i == 0 ? "" : ",", space(), write_item(items[i]));
    }
    return text + space() + "]";
  }

  // Half the time writes the positional array form, which must keep the declared field order.
  // Otherwise it writes an object with shuffled keys and sometimes an unknown key.
  void record(Fields fields) {
    if (chance(2)) {
      out_ += "[";
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out_ += fmt::format("{}{}{}", i == 0 ? "" : ",", space(), fields[i].second);
      }
      out_ += space() + "]";
      return;
    }
    // Shuffling is safe only in the object form, because keys there name their values.
    std::shuffle(fields.begin(), fields.end(), random_);
    if (chance(3)) {
      // The position is drawn from 0 to size, so the unknown key can also come first or last. Its
      // value holds an escaped quote followed by `]` to test string-aware skipping.
      fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(random_() % (fields.size() + 1)),
                    {"unknown", R"({"a":[1,-2.5e3,"\"]",{"b":[[]]},null,true]})"});
    }
    out_ += "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out_ += fmt::format("{}{}\"{}\"{}:{}{}", i == 0 ? "" : ",", space(), fields[i].first, space(), space(),
                          fields[i].second);
    }
    out_ += space() + "}";
  }

  // Swaps `out_` aside, runs `write` against an empty buffer, and restores it. This lets `record`
  // build inner records without mixing in the outer record's text.
  template <class Write>
  std::string nested(Write&& write) {
    std::string outer = std::move(out_);
    out_.clear();
    write();
    std::string inner = std::move(out_);
    out_ = std::move(outer);
    return inner;
  }

  // Empty half the time. Otherwise one of four choices, one of which is also empty, and the others
  // include newlines and a "\r\n\t " run that moves line and column counts.
  std::string space() {
    static constexpr std::array<std::string_view, 4> spaces = {"", " ", "\n", "\r\n\t "};
    return std::string(chance(2) ? "" : spaces[random_() % spaces.size()]);
  }

  // True with probability about 1/one_in, drawn from the same generator as every other choice.
  bool chance(std::uint32_t one_in) { return random_() % one_in == 0; }

  std::mt19937 random_;
  std::string out_;
};

// Values are drawn over each field's full range with no validation rules, because the reader
// returns whatever it parsed without checking it.
ExchangeScheduleSnapshot generate_snapshot(std::mt19937& random) {
  const auto below = [&](std::uint64_t bound) { return random() % bound; };
  // Schema version 0–4 and tile count 0–65535, covering values that `validate` would reject.
  ExchangeScheduleSnapshot snapshot{static_cast<std::uint32_t>(below(5)), static_cast<std::uint16_t>(below(65536)), {}};
  snapshot.phases.resize(below(8));
  for (ExchangeScheduleProblem& problem : snapshot.phases) {
    problem.phase = static_cast<std::uint32_t>(random());
    problem.transfers.resize(below(60));
    for (ExchangeScheduleTransfer& t : problem.transfers) {
      t.source = static_cast<std::uint16_t>(below(65536));
      t.source_addresses.resize(below(4));
      for (std::uint32_t& address : t.source_addresses) {
        address = static_cast<std::uint32_t>(random());
      }
      t.destinations.resize(below(5));
      for (ExchangeScheduleDestination& d : t.destinations) {
        d = {static_cast<std::uint16_t>(below(65536)), static_cast<std::uint32_t>(random())};
      }
      t.words = static_cast<std::uint32_t>(random());
      t.width = below(2) == 0 ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
    }
  }
  return snapshot;
}

TEST(SnapshotReaderTest, ReadsBackGeneratedSnapshotsInRandomForms) {
  // A fixed seed, so a failing round can be reproduced. The snapshots and the writer's formatting
  // come from separate generators.
  std::mt19937 random(20240611);
  SnapshotWriter writer(7);
  std::size_t longest = 0;
  for (int round = 0; round < 300; ++round) {
    const ExchangeScheduleSnapshot snapshot = generate_snapshot(random);
    // The writer draws from its own generator, so each round's layout differs even for similar
    // snapshots.
    const std::string document = writer.write(snapshot);
    longest = std::max(longest, document.size());
    // Only the first 200 characters are traced, to keep long documents out of the failure output.
    SCOPED_TRACE(document.substr(0, 200));
    const auto read = read_snapshot(document);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(*read, snapshot);
  }
  // Some documents must cross buffer refills for the test to cover them.
  EXPECT_GT(longest, 4 * snapshot_read_buffer_bytes);
}

// Lists beyond a megabyte grow by a quarter at a time; every element must
// still land in order, across many such steps.
TEST(SnapshotReaderTest, ReadsLongAddressListsExactly) {
  // 1.5 million addresses make a list long enough to need many growth steps.
  std::vector<std::uint32_t> addresses(1'500'000);
  std::mt19937 random(5);
  for (std::uint32_t& address : addresses) {
    address = static_cast<std::uint32_t>(random());
  }
  const ExchangeScheduleSnapshot snapshot{
      3,
      4,
      {ExchangeScheduleProblem{9, {ExchangeScheduleTransfer{1, addresses, {{2, 64}}, 4, ExchangeItemWidth::Word32}}}}};
  // The writer draws formatting from seed 3. The values come from the address generator above.
  const std::string document = SnapshotWriter(3).write(snapshot);
  const auto read = read_snapshot(document);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // On failure, EXPECT_TRUE prints no operands, unlike EXPECT_EQ, so a mismatch does not dump 1.5
  // million addresses.
  EXPECT_TRUE(*read == snapshot);
}

// `unique_ptr` calls this deleter only for a non-null pointer, so `fclose` never gets null.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

TEST(SnapshotReaderTest, ReadsFromAFileLikeFromText) {
  std::mt19937 random(99);
  const ExchangeScheduleSnapshot snapshot = generate_snapshot(random);
  // The trailing newline checks that whitespace after the document is also accepted when reading
  // from a file.
  const std::string document = SnapshotWriter(3).write(snapshot) + "\n";
  const File file(std::tmpfile());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(document.data(), 1, document.size(), file.get()), document.size());
  // Writing leaves the file position at the end, so it must be rewound, or the reader would see
  // empty input.
  std::rewind(file.get());
  // This overload reads from the stream, refilling its buffer as it goes.
  const auto read = read_snapshot(file.get());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, snapshot);
}

TEST(SnapshotReaderTest, ReportsTheOperatingSystemErrorOfAFailedRead) {
  // Opening a directory for reading succeeds on Linux; reading it fails.
  const File directory(std::fopen("/", "rb"));
  ASSERT_NE(directory, nullptr);
  const auto read = read_snapshot(directory.get());
  ASSERT_FALSE(read.has_value());
  // A failed `fread` gives a Read-kind error, which is distinct from parse errors.
  EXPECT_EQ(read.error().kind(), SnapshotReadError::Kind::Read);
  // The message carries the system's error text for the failed read, at position 1:1 because
  // nothing was consumed.
  EXPECT_EQ(read.error().message(), "read error: Is a directory at line 1 column 1");
}

}  // namespace
}  // namespace ipu_codegen::exchange
