#pragma once
// The driver shared by the fuzz executables: under libFuzzer its entry point;
// under the AFL++ plugin compiler a persistent loop over inputs in shared
// memory; otherwise one run per file named on the command line (or standard
// input), to replay findings.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "ploverkit_fuzz/fuzz_cases.hpp"

namespace ploverkit_fuzz {

using FuzzCase = std::expected<CaseResult, Finding> (*)(std::span<const std::uint8_t>);

// A finding must stop the process abnormally for the fuzzer to keep it.
// Replays name each input's end, to tally what a corpus exercises.
inline void run_or_abort(FuzzCase run_case, std::span<const std::uint8_t> bytes, const char* name = nullptr) {
  const auto outcome = run_case(bytes);
  if (!outcome.has_value()) {
    std::fprintf(stderr, "fuzz finding: %s\n", outcome.error().what.c_str());
    std::abort();
  }
  if (name != nullptr) {
    std::printf("%s\t%s\n", name, outcome->outcome == CaseOutcome::Accepted ? "accepted" : outcome->reason.c_str());
  }
}

inline std::vector<std::uint8_t> read_input(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace ploverkit_fuzz

// Persistent mode needs the runtime of the fuzzer's compiler plugin; the
// assembler-level fallback compiler has only the fork server, which runs the
// plain driver on standard input.
#if defined(PLOVERKIT_LIBFUZZER)
// libFuzzer brings its own main, which fuzzes, replays files and merges corpora.
#define PLOVERKIT_FUZZ_MAIN(run_case)                                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {  \
    ploverkit_fuzz::run_or_abort(run_case, std::span<const std::uint8_t>(data, size)); \
    return 0;                                                                          \
  }
#elif defined(PLOVERKIT_AFL_PERSISTENT) && defined(__AFL_FUZZ_TESTCASE_LEN)
#include <unistd.h>  // the fuzzer's input macros read the test case with read()

__AFL_FUZZ_INIT();
#define PLOVERKIT_FUZZ_MAIN(run_case)                                                        \
  int main() {                                                                               \
    __AFL_INIT();                                                                            \
    const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;                                   \
    while (__AFL_LOOP(10000)) {                                                              \
      const auto length = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);                 \
      ploverkit_fuzz::run_or_abort(run_case, std::span<const std::uint8_t>(buffer, length)); \
    }                                                                                        \
    return 0;                                                                                \
  }
#else
#define PLOVERKIT_FUZZ_MAIN(run_case)                                                   \
  int main(int argc, char** argv) {                                                     \
    for (int index = 1; index < argc; ++index) {                                        \
      const std::vector<std::uint8_t> bytes = ploverkit_fuzz::read_input(argv[index]);  \
      ploverkit_fuzz::run_or_abort(run_case, bytes, argv[index]);                       \
    }                                                                                   \
    if (argc == 1) {                                                                    \
      const std::vector<std::uint8_t> bytes = ploverkit_fuzz::read_input("/dev/stdin"); \
      ploverkit_fuzz::run_or_abort(run_case, bytes);                                    \
    }                                                                                   \
    return 0;                                                                           \
  }
#endif
