#pragma once
// Where and with what a run happened: the bench's version and build, the
// compiler, the machine and the date. A saved report carries these so that
// two reports can be told apart (and trusted to compare) long after the run.
#include <string>

namespace ploverkit {

struct RunContext {
  std::string version;
  // The commit the bench was built from; "unknown" outside a git checkout.
  std::string git_commit;
  std::string build_type;
  std::string compiler_name;
  std::string compiler_version;
  // The processor's model name; "unknown" when the system does not say.
  std::string cpu_model;
  unsigned logical_cpus = 0;
  // The current time in UTC, ISO 8601 to the second ("2026-01-31T08:15:00Z").
  std::string date;
};

[[nodiscard]] RunContext current_context();

}  // namespace ploverkit
