/*
 * Gathers a RunContext from build macros, the compiler's predefined macros, /proc/cpuinfo, sysconf
 * and the system clock.
 */
#include "run_context.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <string_view>

#include "ploverkit_build_commit.hpp"

namespace ploverkit {
namespace {

// The first "model name" of /proc/cpuinfo: every x86 processor of one
// machine shows the same name.
std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (!line.starts_with("model name")) {
      continue;
    }
    const std::size_t colon = line.find(':');
    // A line without a colon starts the search at its end, which yields npos, so that line is
    // skipped like one with only blanks after the colon.
    const std::size_t start = line.find_first_not_of(" \t", colon == std::string::npos ? line.size() : colon + 1);
    if (start != std::string::npos) {
      return line.substr(start);
    }
  }
  return "unknown";
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's struct instead of shared static storage.
  gmtime_r(&now, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

}  // namespace

RunContext current_context() {
  // sysconf gives -1 when the count is unknown; that case is reported as 0 CPUs.
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return RunContext{
      .version = PLOVERKIT_VERSION,
      .git_commit = PLOVERKIT_GIT_COMMIT,
      .build_type = PLOVERKIT_BUILD_TYPE,
#if defined(__clang__)
      .compiler_name = "clang",
      .compiler_version = __clang_version__,
#elif defined(__GNUC__)
      .compiler_name = "g++",
      .compiler_version = __VERSION__,
#else
      .compiler_name = "unknown",
      .compiler_version = "unknown",
#endif
      .cpu_model = cpu_model(),
      .logical_cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 0,
      .date = utc_now(),
  };
}

}  // namespace ploverkit
