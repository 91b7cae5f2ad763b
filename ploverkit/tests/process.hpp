#pragma once
// Runs a program to completion and captures what it writes, for tests that
// drive the built bench the way a user does.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace ploverkit::test_support {

struct ProcessResult {
  int status;  // the exit status, 128 + the signal that ended the program, or -1 if it did not start
  std::string standard_output;
  std::string standard_error;
};

// Where the program's standard output goes.
enum class OutputSink : std::uint8_t {
  Captured,  // into ProcessResult::standard_output
  Full,      // /dev/full: every write fails with "No space left on device"
  Closed,    // no standard output at all
};

// Starts program with arguments under the given file actions; false if it
// could not be started.
inline bool spawn_program(const std::string& program, const std::vector<std::string>& arguments,
                          const posix_spawn_file_actions_t& actions, pid_t& pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0;
}

// Reads the program's standard output and standard error from their two
// descriptors until both end, then waits for the program. Both are drained
// together, so a program filling one of them cannot block while the other
// is being read. A pseudo-terminal's side reports an error once the program
// has closed its end, which takes the place of the end of file of a pipe.
inline ProcessResult collect_process(pid_t pid, int output_fd, int error_fd) {
  ProcessResult result{0, {}, {}};
  std::array<pollfd, 2> fds{pollfd{output_fd, POLLIN, 0}, pollfd{error_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.standard_output, &result.standard_error};
  int open_ends = 2;
  std::array<char, 65536> buffer{};
  while (open_ends > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t bytes = read(fds[i].fd, buffer.data(), buffer.size());
      if (bytes > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(bytes));
      } else if (bytes == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_ends;
      }
    }
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

// Runs program with arguments, standard input empty, and waits for it.
inline ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                                 OutputSink output = OutputSink::Captured) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (pipe2(out_pipe.data(), O_CLOEXEC) != 0 || pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    return {-1, {}, "cannot create pipes"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case OutputSink::Captured:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      break;
    case OutputSink::Full:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case OutputSink::Closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  pid_t pid = 0;
  const bool spawned = spawn_program(program, arguments, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!spawned) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return {-1, {}, "cannot start " + program};
  }
  return collect_process(pid, out_pipe[0], err_pipe[0]);
}

}  // namespace ploverkit::test_support
