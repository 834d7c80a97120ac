#include "installer_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "kestrella_core/line_framer.hpp"
#include "platform/paths.h"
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

InstallerTool::InstallerTool(int listener)
    : listener_(listener),
      log_dir_(platform::map_path("/var/log/kestrella")),
      log_path_(platform::map_path("/var/log/kestrella/installer.log")),
      driver_install_path_(platform::map_path("/Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver")),
      contents_dir_(own_contents_dir()) {}

void InstallerTool::log(const std::string& message) const {
  const std::string line = fmt::format("[{}] [Installer] {}", now_iso(), message);
  // The system log of this platform is our standard error.
  const std::string err_line = line + "\n";
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, err_line.data(), err_line.size());
  append_to_log_file(line);
}

void InstallerTool::append_to_log_file(const std::string& line) const {
  const std::string data = line + "\n";
  // One append of the whole line, so lines of parallel calls never mix.
  auto open_log = [&] {
    return ::open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  };
  int fd = open_log();
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(log_dir_, ec);
    fd = open_log();
  }
  if (fd < 0) return;
  [[maybe_unused]] const auto n = ::write(fd, data.data(), data.size());
  ::close(fd);
}

void InstallerTool::run() {
  log(fmt::format("Installer starting, version {}", ks::kKestrellaInstallerProtocolVersion));
  log(fmt::format("Running as uid={}, euid={}", ::getuid(), ::geteuid()));
  log(fmt::format("XPC listener active on {}", ks::kKestrellaInstallerMachServiceName));
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) ::usleep(100'000);
        continue;
      }
      log(fmt::format("accept failed: {}", std::strerror(errno)));
      std::fputs("RunLoop exited unexpectedly\n", stderr);
      std::abort();
    }
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

bool InstallerTool::admit(int fd, Caller& caller) const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) cred = ucred{0, 0, 0};
  caller = Caller{cred.pid, cred.uid, cred.gid};
  log(fmt::format("Incoming XPC connection from pid {}", cred.pid));
  auto reject = [&] {
    log("Rejected connection: code signature validation failed");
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
    log(fmt::format("Failed to get SecCode for pid {}: {}", cred.pid, status));
    return reject();
  }
  struct stat reference {};
  const std::string reference_path = contents_dir_ + "/MacOS/Kestrella";
  if (contents_dir_.empty() || ::stat(reference_path.c_str(), &reference) != 0) {
    log(fmt::format("Failed to create requirement: {}", contents_dir_.empty() ? ENOENT : errno));
    return reject();
  }
  // Only root may be able to change the program we trust.
  const bool reference_sound = reference.st_uid == 0 && (reference.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  const bool same_file = exe.st_dev == reference.st_dev && exe.st_ino == reference.st_ino;
  if (!reference_sound || !same_file) {
    log(fmt::format("Code signature validation failed for pid {}: {}", cred.pid, EPERM));
    return reject();
  }
  log(fmt::format("Code signature validated for pid {}", cred.pid));
  if (!send_line(fd, ks::encode_greeting())) {
    log("Connection invalidated");
    return false;
  }
  log(fmt::format("Accepted connection from pid {}", cred.pid));
  return true;
}

void InstallerTool::serve(int fd) const {
  Fd owner(fd);
  Caller caller;
  if (!admit(fd, caller)) return;
  kestrella_core::LineFramer framer(ks::kMaxLineBytes);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log("Connection invalidated");
      return;
    }
    framer.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto next = framer.next()) {
      if (!*next) {
        const std::string why = next->error().kind == kestrella_core::LineErrorKind::TooLong
                                    ? fmt::format("line over {} bytes", ks::kMaxLineBytes)
                                    : next->error().message();
        log(fmt::format("Closing connection from pid {}: {}", caller.pid, why));
        return;
      }
      auto call = ks::decode_call(**next);
      if (!call) {
        if (!call.error().id) {
          log(fmt::format("Closing connection from pid {}: unreadable call: {}", caller.pid, call.error().message));
          return;
        }
        log(fmt::format("Invalid call from pid {}: {}", caller.pid, call.error().message));
        if (!send_line(fd, ks::encode_reply(
                               {*call.error().id, false, "Invalid request: " + call.error().message, std::nullopt}))) {
          return;
        }
        continue;
      }
      if (!send_line(fd, ks::encode_reply(perform(*call, caller)))) {
        log("Connection invalidated");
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
        if constexpr (std::is_same_v<T, ks::calls::InstallDriver>) {
          return set(install_driver(c.driverPath, caller));
        } else if constexpr (std::is_same_v<T, ks::calls::InstallDaemon>) {
          return set(install_daemon(c.daemonPath, c.targetUserID, caller));
        } else if constexpr (std::is_same_v<T, ks::calls::RestartCoreAudio>) {
          return set(restart_core_audio());
        } else if constexpr (std::is_same_v<T, ks::calls::RunPackage>) {
          return set(run_package(c.packagePath, caller));
        } else if constexpr (std::is_same_v<T, ks::calls::GetVersion>) {
          log("getVersion called");
          reply.success = true;
          reply.version = std::string(ks::kKestrellaInstallerProtocolVersion);
          return reply;
        } else {
          log("ping called");
          reply.success = true;
          return reply;
        }
      },
      message.call);
}

}  // namespace kestrella_installer
