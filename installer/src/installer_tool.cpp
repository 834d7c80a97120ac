#include "installer_tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrella_core/line_framer.hpp"
#include "kestrella_logging/untrusted.hpp"
#include "platform/paths.h"
#include "platform/session.h"
#include "platform/users.h"
#include "safe_fs.hpp"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kestrella_installer {

namespace ks = kestrella_shared;

namespace {

std::string now_iso() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

bool send_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Our bundle's "Contents" folder, from where this executable lies
// (".../Kestrella.app/Contents/MacOS/KestrellaInstaller").
std::string own_contents_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path().string();
}

}  // namespace

// The log file's size before it is rotated.
constexpr std::uint64_t kLogFileBytes = 8u << 20;

InstallerTool::InstallerTool(int listener, int stop)
    : listener_(listener),
      log_file_(platform::map_path("/var/log/kestrella"), "installer.log", kLogFileBytes),
      reports_(std::make_unique<RefusalReport[]>(static_cast<std::size_t>(Limited::Count))),
      work_dir_(platform::map_path("/var/run/kestrella-installer")),
      driver_install_path_(platform::map_path("/Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver")),
      contents_dir_(own_contents_dir()) {
  stop_fd_ = stop;
  // Accepted after poll: a caller gone in between must not block the loop.
  ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
}

void InstallerTool::log(const std::string& message) const {
  std::string line = fmt::format("[{}] [Installer] ", now_iso());
  // Nothing in a message (a caller's path, a child's output) may start a
  // line of its own.
  kestrella_logging::escape_controls(line, message);
  // The system log of this platform is our standard error.
  const std::string err_line = line + "\n";
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, err_line.data(), err_line.size());
  // One append of the whole line, so lines of parallel calls never mix.
  log_file_.append(line);
}

void InstallerTool::log_limited(Limited kind, const std::string& message) const {
  if (const auto count = reports_[static_cast<std::size_t>(kind)].refused()) {
    log(*count > 1 ? fmt::format("{} ({} like it in the last minute)", message, *count) : message);
  }
}

void InstallerTool::log_for(const Caller& caller, const std::string& message) const {
  if (caller.authorized) {
    log(message);
  } else {
    log_limited(Limited::Unauthorized, message);
  }
}

InstallerTool::Share InstallerTool::share_of(uid_t uid, gid_t gid) const {
  if (uid == 0 || uid == platform::console_user()) return Share::Owner;
  return platform::is_administrator(uid, gid) ? Share::Authorized : Share::Unauthorized;
}

bool InstallerTool::take_slot(uid_t uid, Share share) const {
  std::lock_guard lock(slots_mutex_);
  int& mine = per_user_[uid];
  bool room = false;
  switch (share) {
    case Share::Owner:
      room = owners_ < kOwnersConnections && (uid == 0 || mine < kMaxConnectionsPerUser);
      break;
    case Share::Authorized:
      room = others_ < kMaxConnections - kOwnersConnections && mine < kMaxConnectionsPerUser;
      break;
    case Share::Unauthorized:
      room = others_ < kMaxConnections - kOwnersConnections && unauthorized_ < kMaxUnauthorizedConnections &&
             mine < kMaxUnauthorizedPerUser;
      break;
  }
  if (!room) {
    if (mine == 0) per_user_.erase(uid);
    return false;
  }
  ++mine;
  ++(share == Share::Owner ? owners_ : others_);
  if (share == Share::Unauthorized) ++unauthorized_;
  return true;
}

void InstallerTool::release_slot(uid_t uid, Share share) const {
  std::lock_guard lock(slots_mutex_);
  --(share == Share::Owner ? owners_ : others_);
  if (share == Share::Unauthorized) --unauthorized_;
  if (--per_user_[uid] <= 0) per_user_.erase(uid);
}

bool InstallerTool::begin_call() const {
  std::lock_guard lock(calls_mutex_);
  if (stopping_) return false;
  ++calls_;
  return true;
}

void InstallerTool::end_call() const {
  std::lock_guard lock(calls_mutex_);
  --calls_;
  calls_done_.notify_all();
}

void InstallerTool::stop() const {
  std::unique_lock lock(calls_mutex_);
  stopping_ = true;
  if (calls_ > 0) log(fmt::format("Stopping: waiting for {} call(s) in progress", calls_));
  calls_done_.wait(lock, [&] { return calls_ == 0; });
  log("Installer stopped");
  // Idle connections end with the process; no call is left half done.
  ::_exit(0);
}

void InstallerTool::run() {
  log(fmt::format("Installer starting, version {}", ks::kKestrellaInstallerProtocolVersion));
  log(fmt::format("Running as uid={}, euid={}", ::getuid(), ::geteuid()));
  log(fmt::format("XPC listener active on {}", ks::kKestrellaInstallerMachServiceName));
  for (;;) {
    pollfd waits[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(waits, stop_fd_ >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (stop_fd_ >= 0 && waits[1].revents != 0) {
      ::close(listener_);
      stop();
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        ::usleep(100'000);
        continue;
      }
      log(fmt::format("accept failed: {}", std::strerror(errno)));
      std::fputs("RunLoop exited unexpectedly\n", stderr);
      std::abort();
    }
    // Connections are counted per user and by what the user may call: no
    // number of others holding connections keeps root or the console user
    // out, and a user who may call nothing privileged holds only a few.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred = ucred{0, 65534, 65534};
    const Share share = share_of(cred.uid, cred.gid);
    if (!take_slot(cred.uid, share)) {
      ::close(fd);
      const std::string line = fmt::format("Connection limit reached ({}), rejecting connection from pid {} (uid {})",
                                           kMaxConnections, cred.pid, cred.uid);
      if (cred.uid == 0) {
        log(line);
      } else {
        log_limited(Limited::OverLimit, line);
      }
      continue;
    }
    // Admission is a few system calls, done here: a refused connection
    // (the common case of a flood) costs no thread.
    Caller caller;
    if (!admit(fd, caller)) {
      ::close(fd);
      release_slot(cred.uid, share);
      continue;
    }
    try {
      std::thread([this, fd, share, caller = std::move(caller)] {
        serve(fd, caller);
        release_slot(caller.uid, share);
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      release_slot(cred.uid, share);
    }
  }
}

bool InstallerTool::admit(int fd, Caller& caller) const {
  // A caller that stops reading its replies cannot hold a thread.
  const timeval send_limit{kCallArrivalSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred = ucred{0, 65534, 65534};
  caller = Caller{cred.pid, cred.uid, cred.gid, false, {}};
  // Until the outcome is known the lines are held: a refusal of anyone but
  // root is reported at most once a minute.
  std::vector<std::string> lines{fmt::format("Incoming XPC connection from pid {}", cred.pid)};
  auto reject = [&] {
    lines.push_back("Rejected connection: code signature validation failed");
    if (cred.uid == 0) {
      for (const std::string& line : lines) log(line);
    } else if (const auto count = reports_[static_cast<std::size_t>(Limited::Rejected)].refused()) {
      for (const std::string& line : lines) log(line);
      if (*count > 1) log(fmt::format("{} connections rejected in the last minute", *count));
    }
    return false;
  };
  // A pidfd pins the process the kernel recorded, so a pid reused by another
  // program after the caller exits cannot pass the check in its place.
  int pidfd = -1;
  socklen_t pidfd_len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_len) != 0) pidfd = -1;
  Fd pidfd_owner(pidfd);
  struct stat exe {};
  int status = 0;
  if (cred.pid <= 0) {
    status = ESRCH;
  } else if (::stat(fmt::format("/proc/{}/exe", cred.pid).c_str(), &exe) != 0) {
    status = errno;
  } else if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) {
    status = errno;
  }
  if (status != 0) {
    lines.push_back(fmt::format("Failed to get SecCode for pid {}: {}", cred.pid, status));
    return reject();
  }
  struct stat reference {};
  const std::string reference_path = contents_dir_ + "/MacOS/Kestrella";
  if (contents_dir_.empty() || ::stat(reference_path.c_str(), &reference) != 0) {
    lines.push_back(fmt::format("Failed to create requirement: {}", contents_dir_.empty() ? ENOENT : errno));
    return reject();
  }
  // Only root may be able to change the program we trust.
  const bool reference_sound = reference.st_uid == 0 && (reference.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  const bool same_file = exe.st_dev == reference.st_dev && exe.st_ino == reference.st_ino;
  if (!reference_sound || !same_file) {
    lines.push_back(fmt::format("Code signature validation failed for pid {}: {}", cred.pid, EPERM));
    return reject();
  }
  lines.push_back(fmt::format("Code signature validated for pid {}", cred.pid));
  // Who may have the privileged calls done, from the user database.
  caller.authorized =
      cred.uid == 0 || cred.uid == platform::console_user() || platform::is_administrator(cred.uid, cred.gid);
  if (const auto user = platform::lookup_user(cred.uid); user && user->home.starts_with('/')) caller.home = user->home;
  if (!send_line(fd, ks::encode_greeting())) {
    lines.push_back("Connection invalidated");
    for (const std::string& line : lines) log_for(caller, line);
    return false;
  }
  lines.push_back(fmt::format("Accepted connection from pid {}", cred.pid));
  if (caller.authorized) {
    for (const std::string& line : lines) log(line);
  } else {
    log_limited(Limited::Unauthorized,
                fmt::format("Accepted connection from pid {} of uid {}, neither the console user nor an "
                            "administrator: privileged calls are refused",
                            cred.pid, cred.uid));
  }
  return true;
}

void InstallerTool::serve(int fd, const Caller& caller) const {
  Fd owner(fd);
  kestrella_core::LineFramer framer(ks::kMaxLineBytes);
  char buffer[16384];
  // Bytes of a call that has not arrived whole yet, and since when.
  std::size_t pending = 0;
  auto pending_since = std::chrono::steady_clock::now();
  for (;;) {
    // A call that has begun must arrive whole in time; a caller without the
    // privileged calls is not kept waiting on for ever either. The
    // application's own connection may rest as long as it likes.
    int wait_ms = -1;
    if (pending > 0) {
      const auto left = std::chrono::seconds(kCallArrivalSeconds) - (std::chrono::steady_clock::now() - pending_since);
      wait_ms =
          static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    } else if (!caller.authorized) {
      wait_ms = kUnauthorizedIdleSeconds * 1000;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      log_for(caller, fmt::format("Closing connection from pid {}: {}", caller.pid,
                                  pending > 0 ? "a call did not arrive whole in time" : "idle"));
      return;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_for(caller, "Connection invalidated");
      return;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto last_newline = chunk.rfind('\n');
    const std::size_t before = pending;
    pending = last_newline == std::string_view::npos ? pending + chunk.size() : chunk.size() - last_newline - 1;
    if (pending > 0 && (before == 0 || last_newline != std::string_view::npos)) {
      pending_since = std::chrono::steady_clock::now();
    }
    framer.feed(chunk);
    bool answered = false;
    while (auto next = framer.next()) {
      if (!*next) {
        const std::string why = next->error().kind == kestrella_core::LineErrorKind::TooLong
                                    ? fmt::format("line over {} bytes", ks::kMaxLineBytes)
                                    : next->error().message();
        log_for(caller, fmt::format("Closing connection from pid {}: {}", caller.pid, why));
        return;
      }
      auto call = ks::decode_call(**next);
      if (!call) {
        if (!call.error().id) {
          log_for(caller, fmt::format("Closing connection from pid {}: unreadable call: {}", caller.pid,
                                      kestrella_logging::untrusted(call.error().message)));
          return;
        }
        log_for(caller, fmt::format("Invalid call from pid {}: {}", caller.pid,
                                    kestrella_logging::untrusted(call.error().message)));
        if (!send_line(fd, ks::encode_reply(
                               {*call.error().id, false, "Invalid request: " + call.error().message, std::nullopt}))) {
          return;
        }
        continue;
      }
      // A stopping helper begins no call: the caller's next connection
      // reaches the helper started after it.
      if (!begin_call()) {
        log_for(caller, fmt::format("Closing connection from pid {}: the helper is stopping", caller.pid));
        return;
      }
      const bool sent = send_line(fd, ks::encode_reply(perform(*call, caller)));
      end_call();
      if (!sent) {
        log_for(caller, "Connection invalidated");
        return;
      }
      answered = true;
    }
    // A caller who may call nothing privileged keeps no connection open
    // once what it sent is answered.
    if (!caller.authorized && answered && pending == 0) {
      pollfd more{fd, POLLIN, 0};
      if (::poll(&more, 1, 0) == 0) {
        log_for(caller, fmt::format("Closing connection from pid {}: its calls are answered", caller.pid));
        return;
      }
    }
  }
}

ks::Reply InstallerTool::perform(const ks::CallMessage& message, const Caller& caller) const {
  ks::Reply reply{message.id, false, std::nullopt, std::nullopt};
  auto set = [&](ks::Reply r) {
    r.id = message.id;
    return r;
  };
  return std::visit(
      [&](const auto& c) -> ks::Reply {
        using T = std::decay_t<decltype(c)>;
        constexpr bool privileged = !std::is_same_v<T, ks::calls::GetVersion> && !std::is_same_v<T, ks::calls::Ping>;
        if constexpr (privileged) {
          if (!caller.authorized) {
            log_limited(Limited::NotAuthorized,
                        fmt::format("Not authorized: {} from pid {} of uid {}, neither the console user nor an "
                                    "administrator",
                                    T::json_tag, caller.pid, caller.uid));
            return set(ks::Reply{0, false, std::string("Not authorized"), std::nullopt});
          }
        }
        if constexpr (std::is_same_v<T, ks::calls::InstallDriver>) {
          return set(install_driver(c.driverPath, caller));
        } else if constexpr (std::is_same_v<T, ks::calls::InstallDaemon>) {
          return set(install_daemon(c.daemonPath, c.targetUserID, caller));
        } else if constexpr (std::is_same_v<T, ks::calls::RestartCoreAudio>) {
          return set(restart_core_audio(caller));
        } else if constexpr (std::is_same_v<T, ks::calls::RunPackage>) {
          return set(run_package(c.packagePath, caller));
        } else if constexpr (std::is_same_v<T, ks::calls::GetVersion>) {
          log_for(caller, "getVersion called");
          reply.success = true;
          reply.version = std::string(ks::kKestrellaInstallerProtocolVersion);
          return reply;
        } else {
          log_for(caller, "ping called");
          reply.success = true;
          return reply;
        }
      },
      message.call);
}

}  // namespace kestrella_installer
