/*
 * Starts a helper program with posix_spawn and gathers both of its output streams up to a
 * deadline. The run moves from pipes and spawn settings to the spawn itself, then to a poll loop
 * that watches both pipes and, where the kernel offers one, a descriptor announcing the child's
 * exit. Small owner types release descriptors and spawn objects on every return path. Once the
 * child has a pid, it must be reaped exactly once, either by the loop or by the kill path, before
 * the call returns.
 */
#include "macos_process_info/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

// Passed unchanged to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace macos_process_info {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, with -1 meaning empty. It moves but does not copy, since two
// owners would close the same number twice, and the second close could hit a descriptor that was
// opened in between.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // May be called repeatedly, because the field goes back to -1 after the close. run_child also
  // uses it to mark a stream as finished.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

// Returns the pipe or the errno of the failure. Close-on-exec is set as the pipe is created, so a
// program started by another thread at that moment cannot inherit a write end and hold back end of
// file.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  // Our end never blocks: the loop below only reads what poll announced and
  // drains the rest after the child is gone.
  const int flags = ::fcntl(p.read_end.get(), F_GETFL);
  ::fcntl(p.read_end.get(), F_SETFL, flags | O_NONBLOCK);
  return p;
}

// A descriptor that becomes readable when the child exits; invalid where the
// kernel has none (the loop then polls waitpid).
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return Fd(static_cast<int>(fd));
  }
#else
  (void)pid;
#endif
  return Fd();
}

// Ties the spawn file actions to a scope. Only a successful init is paired with a destroy, and
// copying is disabled because a copy would destroy the same object twice.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Same ownership scheme as FileActions, for the spawn attributes.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// One output pipe and where its bytes go. The sink points into run_child's result, so that object
// must stay in place while the stream is in use.
struct Stream {
  Fd fd;
  std::string* sink;
  std::size_t limit;
};

// Reads what is available now. Returns false at end of file or on an error
// (errno is then set, 0 for end of file).
bool drain_available(Stream& s) {
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
    if (n > 0) {
      // With a limit of 100, 90 bytes stored and 30 read, room is 10: ten bytes are kept and
      // twenty dropped. Once room is 0, reading still goes on so that the pipe keeps emptying and
      // the child can write.
      const std::size_t room = s.limit > s.sink->size() ? s.limit - s.sink->size() : 0;
      s.sink->append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) {
      // A read that returns 0 leaves errno untouched, so it is cleared here; otherwise the caller
      // could take an old value for a read error.
      errno = 0;
      return false;
    }
    if (errno == EINTR) continue;
    // The pipe is empty but a writer still has it open. This return relies on the read end being
    // non-blocking; a blocking one would wait here, past the deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Must run only while the child is unreaped: until then its pid cannot be reused, so the signal
// reaches the right process. SIGKILL cannot be caught, and the wait that follows removes the
// zombie.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Splits a wait status into the two result fields: a child that exits with 3 gives exit_code 3 and
// term_signal 0, one ended by SIGKILL gives -1 and 9.
void fill_status(ChildOutput& out, int status) {
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
    out.term_signal = 0;
  } else if (WIFSIGNALED(status)) {
    out.exit_code = -1;
    out.term_signal = WTERMSIG(status);
  }
}

}  // namespace

std::string ChildError::to_string() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return fmt::format("could not start the program: {} (errno={})", std::strerror(error_number), error_number);
    case Kind::TimedOut:
      return fmt::format("timed out; process {} killed", pid);
    case Kind::IoFailed:
      return fmt::format("reading the output of process {} failed: {} (errno={})", pid, std::strerror(error_number),
                         error_number);
  }
  // Reached only if kind holds a value outside the enumeration.
  return "unknown child process error";
}

std::expected<ChildOutput, ChildError> run_child(const std::string& program, std::span<const std::string> args,
                                                 const ChildOptions& options) {
  // The clock starts before the pipes and the spawn, so their time counts against the time-out.
  // With no_timeout the deadline is the largest time point, which the loop's check does not reach.
  const auto deadline = options.no_timeout ? Clock::time_point::max() : Clock::now() + options.timeout;
  auto spawn_error = [](int e) { return std::unexpected(ChildError{ChildError::Kind::SpawnFailed, e, 0}); };

  auto out_pipe = make_pipe();
  if (!out_pipe) return spawn_error(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return spawn_error(err_pipe.error());

  FileActions actions;
  SpawnAttr attr;
  // The wrappers keep only a flag, not the init error, so ENOMEM is reported for either failure.
  if (!actions.ok() || !attr.ok()) return spawn_error(ENOMEM);
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write_end.get(), STDERR_FILENO);
  // Descriptors the caller opened without close-on-exec stay ours.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // The child starts with default signal handling and an empty mask, whatever
  // the calling thread has set up (a daemon typically ignores SIGPIPE).
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setsigmask(attr.get(), &empty_mask);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow the strings of program and args, which outlive the spawn call. The two
  // extra slots are argv[0] and the terminating null pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  // posix_spawn returns its error number directly instead of setting errno.
  if (rc != 0) return spawn_error(rc);
  // Our copies of the write ends must go now. While this process held them, the pipes would have a
  // writer left and would not report end of file.
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();

  ChildOutput result;
  std::array<Stream, 2> streams{{
      {std::move(out_pipe->read_end), &result.out, options.stdout_limit},
      {std::move(err_pipe->read_end), &result.err, options.stderr_limit},
  }};
  Fd pidfd = open_pidfd(pid);

  bool exited = false;
  int status = 0;
  // Checks without blocking whether the child has ended. True means status is filled and the pid
  // is released, so nothing may wait on or signal that pid afterwards.
  auto try_reap = [&] {
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  };

  while (!exited) {
    const auto now = Clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      return std::unexpected(ChildError{ChildError::Kind::TimedOut, 0, pid});
    }
    // Rounds up, so 0.4 ms left becomes 1 ms; rounding down would give 0 and make the loop spin
    // until the deadline.
    auto wait_ms =
        options.no_timeout
            ? std::int64_t{-1}
            : static_cast<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    // Without a pidfd the exit is noticed by polling waitpid.
    if (!pidfd.valid()) wait_ms = wait_ms < 0 ? 20 : std::min<std::int64_t>(wait_ms, 20);

    std::array<pollfd, 3> fds{};
    std::array<Stream*, 3> owners{};
    nfds_t count = 0;
    for (Stream& s : streams) {
      if (!s.fd.valid()) continue;
      fds[count] = pollfd{s.fd.get(), POLLIN, 0};
      owners[count] = &s;
      ++count;
    }
    // The pidfd goes in last, after however many streams are still open; the exit check below
    // relies on finding it at count - 1.
    if (pidfd.valid()) {
      fds[count] = pollfd{pidfd.get(), POLLIN, 0};
      owners[count] = nullptr;
      ++count;
    }
    // poll takes an int, so a longer wait is capped; when it runs out, the loop computes the
    // remainder and polls again.
    const int ready = ::poll(fds.data(), count, static_cast<int>(std::min<std::int64_t>(wait_ms, INT32_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill_and_reap(pid);
      return std::unexpected(ChildError{ChildError::Kind::IoFailed, e, pid});
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event counts, including a hang-up that was not asked for, because the read then
      // reports the end of file. A null owner marks the pidfd, which has no data to drain.
      if (fds[i].revents == 0 || owners[i] == nullptr) continue;
      if (!drain_available(*owners[i])) {
        if (errno != 0) {
          const int e = errno;
          kill_and_reap(pid);
          return std::unexpected(ChildError{ChildError::Kind::IoFailed, e, pid});
        }
        // A finished stream leaves the poll set; kept in, its hang-up would wake poll at once on
        // every round.
        owners[i]->fd.reset();
      }
    }
    const bool pid_ready = pidfd.valid() && count > 0 && fds[count - 1].revents != 0;
    // Tries to reap when the pidfd fired, on every round when there is no pidfd, and when both
    // streams have closed. Closed streams alone do not prove an exit, so a child that still runs
    // keeps the loop going.
    if (pid_ready || !pidfd.valid() || (!streams[0].fd.valid() && !streams[1].fd.valid())) {
      exited = try_reap();
    }
    if (!exited && pid_ready) {
      // The pidfd said the child is gone; reap it (it can no longer block).
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
  }

  // The child is gone; take what it left in the pipes. A grandchild that
  // still holds a pipe open is not waited for.
  for (Stream& s : streams) {
    if (s.fd.valid()) drain_available(s);
  }
  fill_status(result, status);
  return result;
}

}  // namespace macos_process_info
