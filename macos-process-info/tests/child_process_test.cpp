/*
 * Runs real system programs through run_child and checks what comes back: the collected output and
 * status, or an error with its kind and pid. The cases cover normal exits, death by signal, failed
 * starts, time-outs, and pipes that fill up or stay open. They share no state, and most pass a
 * time-out so that a hang becomes a failure.
 */
#include "macos_process_info/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using macos_process_info::ChildError;
using macos_process_info::ChildOptions;
using macos_process_info::run_child;
using namespace std::chrono_literals;

std::expected<macos_process_info::ChildOutput, ChildError> run(const std::string& program,
                                                               std::vector<std::string> args,
                                                               ChildOptions options = {}) {
  return run_child(program, args, options);
}

TEST(ChildProcess, CollectsBothStreamsAndTheExitStatus) {
  auto r = run("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->term_signal, 0);
  EXPECT_FALSE(r->success());

  // $$ is the shell's own pid, so the shell dies by the signal instead of exiting with a code.
  r = run("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->term_signal, SIGTERM);
  EXPECT_FALSE(r->success());
}

TEST(ChildProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // A shell would expand each of these arguments; echo prints them back unchanged and joined by
  // single spaces.
  auto r = run("/bin/echo", {"$HOME; *", "`id`", "a b"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "$HOME; * `id` a b\n");
}

TEST(ChildProcess, StandardInputIsEmpty) {
  // cat would wait forever on an inherited terminal or pipe.
  auto r = run("/bin/cat", {}, ChildOptions{.timeout = 10s});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "");
}

TEST(ChildProcess, InheritsNoDescriptorOfTheCaller) {
  // F_DUPFD takes the lowest free number from 57 up, so the result may be higher than 57.
  const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 57);  // no close-on-exec
  ASSERT_GE(leaked, 57);
  auto r = run("/bin/ls", {"/proc/self/fd"});
  ::close(leaked);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.find(std::to_string(leaked)), std::string::npos) << r->out;
}

TEST(ChildProcess, AProgramThatCannotStartIsASpawnError) {
  auto r = run("/nonexistent/tool", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ChildError::Kind::SpawnFailed);
  EXPECT_EQ(r.error().error_number, ENOENT);
}

TEST(ChildProcess, AChildPastItsTimeOutIsKilledAndReaped) {
  const auto started = std::chrono::steady_clock::now();
  auto r = run("/bin/sleep", {"30"}, ChildOptions{.timeout = 200ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ChildError::Kind::TimedOut);
  // The bound lies below the 30 s sleep, so waiting for the child to finish by itself would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const pid_t pid = r.error().pid;
  // waitpid reads 0 and negative pids as groups of children, so the checks below need a positive
  // one.
  ASSERT_GT(pid, 0);
  // Reaped: no zombie is left behind for this process to collect.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, ATimeOutAlsoEndsAChildThatKeepsWriting) {
  // Output never pauses, so a time-out checked only when the pipes are idle would never fire.
  auto r = run("/bin/sh", {"-c", "while :; do echo spam; echo spam >&2; done"}, ChildOptions{.timeout = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ChildError::Kind::TimedOut);
  EXPECT_EQ(::waitpid(r.error().pid, nullptr, WNOHANG), -1);
}

TEST(ChildProcess, NeverBlocksOnAFullPipe) {
  // 2 MiB on stderr before anything on stdout: a reader that only waits on
  // stdout would leave the child stuck on a full stderr pipe.
  auto r = run("/bin/sh", {"-c", "head -c 2097152 /dev/zero >&2; head -c 1048576 /dev/zero; echo end >&2"},
               ChildOptions{.timeout = 60s, .stdout_limit = 16u << 20, .stderr_limit = 4096});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success());
  // 1 MiB is below the 16 MiB limit, so stdout must arrive whole.
  EXPECT_EQ(r->out.size(), 1048576u);
  // Beyond its limit stderr was read and dropped.
  EXPECT_EQ(r->err.size(), 4096u);
}

TEST(ChildProcess, DoesNotWaitForAGrandchildThatHoldsThePipe) {
  // The background sleep inherits both pipes, so end of file would come only after 30 s, past the
  // time-out.
  auto r = run("/bin/sh", {"-c", "sleep 30 & echo $!"}, ChildOptions{.timeout = 20s});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->success());
  const pid_t grandchild = std::stoi(r->out);
  // kill with pid 0 would signal the test's own process group.
  ASSERT_GT(grandchild, 0);
  // Returned while the grandchild still holds the write ends.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  ::kill(grandchild, SIGKILL);
}

}  // namespace
