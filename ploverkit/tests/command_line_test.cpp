// The command-line parser called in this process: the Arguments each accepted
// command line yields, field by field, and the exit it answers otherwise.
// The messages a user sees are checked on the built binary (bench_cli_test).
#include "command_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ploverkit {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts the program name first as argv[0], as a real command line would. The char pointers point
// into words, which outlives the call.
std::expected<Arguments, ParserExit> parse(const std::vector<std::string>& words) {
  std::vector<const char*> argv{"ploverkit"};
  for (const std::string& word : words) {
    argv.push_back(word.c_str());
  }
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Every field, so that a case states the whole outcome.
void expect_arguments(const Arguments& actual, const Arguments& expected) {
  EXPECT_EQ(actual.snapshot, expected.snapshot);
  EXPECT_EQ(actual.phases, expected.phases);
  EXPECT_EQ(actual.warmup, expected.warmup);
  EXPECT_EQ(actual.iterations, expected.iterations);
  EXPECT_EQ(actual.first_iteration_only, expected.first_iteration_only);
  EXPECT_EQ(actual.dump_tile, expected.dump_tile);
  EXPECT_EQ(actual.json, expected.json);
  EXPECT_EQ(actual.keep_going, expected.keep_going);
  EXPECT_EQ(actual.trace, expected.trace);
  EXPECT_EQ(actual.html, expected.html);
}

// The Arguments of a command line naming s.json, changed by `edit`.
Arguments parsed_as(const std::function<void(Arguments&)>& edit) {
  // Starts from a default Arguments, so every field a case does not edit is expected to keep its
  // default member value.
  Arguments arguments;
  arguments.snapshot = "s.json";
  edit(arguments);
  return arguments;
}

TEST(CommandLineTest, ReadsEveryAcceptedFormIntoItsField) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    Arguments expected;
  };
  // Each case gives the words after the program name and the whole Arguments the parser must
  // return for them.
  const std::vector<Case> cases{
      {"defaults", {"s.json"}, parsed_as([](Arguments&) {})},
      {"every option",
       {"--phase", "3", "--warmup", "2", "--iterations", "5", "--first-iteration-only", "--dump-tile", "7", "--json",
        "r.json", "--keep-going", "--trace", "t.json.gz", "--html", "h.html", "s.json"},
       parsed_as([](Arguments& a) {
         a.phases = {3};
         a.warmup = 2;
         a.iterations = 5;
         a.first_iteration_only = true;
         a.dump_tile = 7;
         a.json = "r.json";
         a.keep_going = true;
         a.trace = "t.json.gz";
         a.html = "h.html";
       })},
      // Phases stay in command-line order, repeats included.
      {"phases in order", {"--phase", "9", "s.json", "--phase", "1", "--phase=9"}, parsed_as([](Arguments& a) {
         a.phases = {9, 1, 9};
       })},
      // Present with value 0 differs from absent.
      {"dump tile 0", {"--dump-tile", "0", "s.json"}, parsed_as([](Arguments& a) { a.dump_tile = 0; })},
      // Leading zeros are decimal, not octal.
      {"leading zeros", {"--warmup", "010", "--phase", "00", "s.json"}, parsed_as([](Arguments& a) {
         a.phases = {0};
         a.warmup = 10;
       })},
      {"largest values",
       {"--phase", "4294967295", "--iterations", "18446744073709551615", "s.json"},
       parsed_as([](Arguments& a) {
         // 4294967295 is the largest 32-bit unsigned value and 18446744073709551615 the largest
         // 64-bit one, so a phase takes the full 32-bit range and iterations the full 64-bit
         // range.
         a.phases = {4294967295U};
         a.iterations = 18446744073709551615ULL;
       })},
      {"zero iterations", {"--iterations", "0", "s.json"}, parsed_as([](Arguments& a) { a.iterations = 0; })},
      {"path kept as typed", {"./a dir/../snap shot.json"}, parsed_as([](Arguments& a) {
         a.snapshot = "./a dir/../snap shot.json";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.words);
    // If the parser exits instead, its error text is printed to explain why.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().standard_error;
    expect_arguments(*parsed, c.expected);
  }
}

TEST(CommandLineTest, EndsTheProgramForHelpVersionAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int status;
    std::string standard_output_start;
    std::string standard_error_part;
  };
  // Help and version exit with status 0 and text on standard output; -V wins even when a snapshot
  // is given. Usage errors exit with status 2 and text on standard error. In --phase 1 2 s.json,
  // --phase takes only 1, 2 becomes the snapshot, and s.json is left as an unexpected word.
  const std::vector<Case> cases{
      {"help", {"--help"}, 0, "Replay and validate", ""},
      {"version", {"-V", "s.json"}, 0, "ploverkit 0.1.0\n", ""},
      {"no snapshot", {}, 2, "", "SNAPSHOT is required"},
      {"wrapped negative", {"--warmup", "-1", "s.json"}, 2, "", "'-1' is not an unsigned decimal integer"},
      {"phase above 32 bits", {"--phase", "4294967296", "s.json"}, 2, "", "4294967296 is outside 0..4294967295"},
      {"two values for one --phase", {"--phase", "1", "2", "s.json"}, 2, "", "not expected: s.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.words);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, c.status);
    // StartsWith an empty string always holds, so the usage-error cases are checked only on
    // standard error.
    EXPECT_THAT(parsed.error().standard_output, StartsWith(c.standard_output_start));
    // An empty expected part means standard error must be empty, not merely contain the empty
    // string.
    if (c.standard_error_part.empty()) {
      EXPECT_EQ(parsed.error().standard_error, "");
    } else {
      EXPECT_THAT(parsed.error().standard_error, HasSubstr(c.standard_error_part));
    }
  }
}

}  // namespace
}  // namespace ploverkit
