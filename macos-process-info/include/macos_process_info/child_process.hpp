#pragma once
// Runs a helper tool as a child process and collects what it prints.
//
// The program is started directly from an argument vector (never through a
// shell), with standard input on /dev/null and no descriptor of ours beyond
// the three standard ones. Standard output and standard error are read at
// the same time, so a child never stalls on a full pipe, and a child that
// outlives its time-out is killed and reaped before the call returns.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace macos_process_info {

struct ChildOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(3)};
  // Wait for the child however long it runs (`timeout` is then ignored):
  // for work that takes as long as it takes, such as a package installation.
  bool no_timeout = false;
  // Bytes kept of each stream; anything beyond is read and dropped.
  std::size_t stdout_limit = 16u << 20;
  std::size_t stderr_limit = 64u << 10;
};

struct ChildOutput {
  // The exit status when the child exited, -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int term_signal = 0;
  std::string out;
  std::string err;

  bool success() const noexcept { return term_signal == 0 && exit_code == 0; }
};

struct ChildError {
  enum class Kind {
    SpawnFailed,  // the program could not be started
    TimedOut,     // killed (and reaped) after the time-out
    IoFailed,     // reading its output failed; the child was killed and reaped
  };
  Kind kind;
  int error_number = 0;  // errno where one applies
  pid_t pid = 0;         // the child, when one was started

  std::string to_string() const;
};

// Runs `program` with `args` as argv[1..] (argv[0] is `program`).
std::expected<ChildOutput, ChildError> run_child(const std::string& program, std::span<const std::string> args,
                                                 const ChildOptions& options = {});

}  // namespace macos_process_info
