// run_without_syscalls: runs a function in a forked child where every system
// call other than read, write, exit and sigreturn kills the process.
//
// This is seccomp strict mode's rule, installed as a seccomp filter rather
// than with SECCOMP_MODE_STRICT: strict mode kills only the offending thread
// and forbids exit_group, and ThreadSanitizer starts a helper thread in every
// forked child, so under TSan a strict-mode child would never end. The filter
// kills the whole process instead and also lets it leave with exit_group.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kestrella_testing/rt_guard.hpp"

namespace kestrella_testing {

namespace {

// Exit codes the child uses to tell the parent what happened.
constexpr int kChildPassed = 0;
constexpr int kChildReportedFailure = 1;
constexpr int kChildThrew = 2;
constexpr int kChildNoSeccomp = 3;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp audit architecture for this target"
#endif

// Allows read, write, exit, exit_group and rt_sigreturn; anything else, or a
// call through another system-call ABI, kills the whole process.
bool enter_no_syscall_mode() {
  constexpr std::uint32_t allowed[] = {SYS_read, SYS_write, SYS_exit, SYS_exit_group, SYS_rt_sigreturn};
  constexpr std::size_t count = sizeof allowed / sizeof allowed[0];
  sock_filter program[4 + count + 2] = {};
  std::size_t at = 0;
  program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (std::size_t i = 0; i < count; ++i) {
    // On a match, jump over the remaining comparisons and the kill.
    const auto skip = static_cast<unsigned char>(count - i);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[i], skip, 0);
  }
  program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  program[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const sock_fprog fprog{static_cast<unsigned short>(at), program};
  // Not dumpable: a killed child leaves no core file behind.
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

// exit_group straight away: no atexit handler, stdio flush or sanitizer exit
// report runs (each of those would make system calls of its own). Always
// inlined: AddressSanitizer precedes every call to a function that does not
// return with a check of the signal stack (sigaltstack), which the filter
// would kill; unoptimised builds would otherwise make that call.
[[noreturn, gnu::always_inline]] inline void raw_exit(int code) {
  for (;;) ::syscall(SYS_exit_group, code);
}

}  // namespace

bool syscall_guard_available() noexcept { return true; }

namespace detail {

::testing::AssertionResult run_in_strict_child(bool (*body)(void*), void* context, std::chrono::milliseconds timeout) {
  // Anything still buffered would otherwise be inherited, and the child's raw
  // exit never flushes it, but make the parent's own output order obvious.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    return ::testing::AssertionFailure() << "fork failed: " << std::strerror(errno);
  }
  if (child == 0) {
    if (!enter_no_syscall_mode()) raw_exit(kChildNoSeccomp);
    bool passed = false;
    try {
      passed = body(context);
    } catch (...) {
      raw_exit(kChildThrew);
    }
    raw_exit(passed ? kChildPassed : kChildReportedFailure);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      return ::testing::AssertionFailure() << "waitpid failed: " << std::strerror(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return ::testing::AssertionFailure()
             << "the function did not finish within " << timeout.count() << " ms in the no-syscall child";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGSYS) {
      return ::testing::AssertionFailure()
             << "the no-syscall child was killed by its seccomp filter (SIGSYS): the function made a "
                "system call other than read/write/exit/sigreturn";
    }
    return ::testing::AssertionFailure() << "the no-syscall child died of signal " << signal << " ("
                                         << ::strsignal(signal) << ")";
  }
  switch (WEXITSTATUS(status)) {
    case kChildPassed:
      return ::testing::AssertionSuccess();
    case kChildReportedFailure:
      return ::testing::AssertionFailure() << "the function returned false in the no-syscall child";
    case kChildThrew:
      return ::testing::AssertionFailure() << "the function threw in the no-syscall child";
    case kChildNoSeccomp:
      return ::testing::AssertionFailure() << "the child could not install its seccomp filter";
    default:
      return ::testing::AssertionFailure()
             << "the no-syscall child exited with unexpected status " << WEXITSTATUS(status);
  }
}

}  // namespace detail

}  // namespace kestrella_testing
