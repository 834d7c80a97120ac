#pragma once
// Runs a piece of a test as a second local user: tests that show what
// another user on the machine can and cannot do to Kestrella fork a child
// that drops to that user's uid and gid. Header-only, like build_tree.hpp,
// so that any test may use it without linking the real-time guards.

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kestrella_testing {

// The user that tests act as: "nobody" on Debian.
inline constexpr uid_t kOtherUser = 65534;

// Runs `body` in a child that has become uid/gid `user` (supplementary
// groups dropped) and returns the child's exit code: `body`'s result, 255
// when the child could not change user, 128 + the signal when it was killed.
// The body should make only plain system calls: it runs in a forked copy of
// a possibly threaded process.
inline int as_other_user(const std::function<int()>& body, uid_t user = kOtherUser) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(255);
    ::_exit(body());
  }
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kestrella_testing
