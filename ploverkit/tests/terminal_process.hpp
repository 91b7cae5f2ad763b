#pragma once
// Runs a program with its standard error on a pseudo-terminal and its
// standard output on a pipe, for tests of what the bench shows only to a
// person watching a terminal.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "process.hpp"

namespace ploverkit::test_support {

// standard_error holds what the terminal received, after the terminal's own
// output processing (a newline arrives as "\r\n").
inline ProcessResult run_with_terminal_stderr(const std::string& program, const std::vector<std::string>& arguments) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
    return {-1, {}, "cannot open a pseudo-terminal"};
  }
  const std::string terminal_name = ptsname(terminal);
  std::array<int, 2> out_pipe{};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
    close(terminal);
    return {-1, {}, "cannot create a pipe"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, terminal_name.c_str(), O_RDWR | O_NOCTTY, 0);

  pid_t pid = 0;
  const bool spawned = spawn_program(program, arguments, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (!spawned) {
    close(out_pipe[0]);
    close(terminal);
    return {-1, {}, "cannot start " + program};
  }
  return collect_process(pid, out_pipe[0], terminal);
}

}  // namespace ploverkit::test_support
