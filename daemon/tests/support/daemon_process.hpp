#pragma once
// Runs the real daemon binary with a private HOME, socket, ring name and log
// folder, and talks to it over its socket line by line.
//
//   daemon_test::DaemonProcess daemon("mytest");
//   ASSERT_TRUE(daemon.start());
//   daemon_test::SocketClient client;
//   ASSERT_TRUE(client.connect(daemon.socket()));
//   auto snapshot = client.read_line();   // waits up to the deadline

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One connection to a Unix socket with line-wise reads under a deadline.
class SocketClient {
 public:
  SocketClient() = default;
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;
  SocketClient(SocketClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ~SocketClient() { close(); }

  bool connect(const fs::path& path) {
    close();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close();
      return false;
    }
    return true;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    eof_ = false;
  }

  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }

  // The next line without its "\n", or none when the deadline passes or the
  // peer closed before a full line came.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when the peer closes the connection within the limit; lines that
  // come before the close are skipped.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) &&
          eof_) {
        return true;
      }
    }
    return eof_;
  }

  // Reads lines until one satisfies `match` or the deadline passes.
  std::optional<std::string> read_until(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (match(*line)) return line;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};

// The daemon binary in a folder of its own.
class DaemonProcess {
 public:
  explicit DaemonProcess(const std::string& tag, std::vector<std::string> extra_env = {})
      : extra_env_(std::move(extra_env)) {
    root_ = fs::temp_directory_path() / ("kdn-" + std::to_string(::getpid()) + "-" + tag);
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "logs");
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    socket_ = root_ / "run" / "d.sock";
    shm_name_ = "/kdn_" + std::to_string(::getpid()) + "_" + tag;
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() {
    stop();
    ::shm_unlink(shm_name_.c_str());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& socket() const { return socket_; }
  const fs::path& root() const { return root_; }

  // Starts the daemon and waits until its socket answers.
  bool start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("KESTRELLA_") || entry.starts_with("AUDIOHOST_") ||
          entry.starts_with("SPDLOG_")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("KESTRELLA_SOCKET_PATH=" + socket_.string());
    env.push_back("KESTRELLA_SHM_NAME=" + shm_name_);
    env.push_back("KESTRELLA_LOG_DIR=" + (root_ / "logs").string());
    env.push_back("SPDLOG_LEVEL=debug");
    env.push_back("KESTRELLA_WORKER_THREADS=2");
    for (const auto& extra : extra_env_) env.push_back(extra);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = KESTRELLA_DAEMON_BINARY;
    char* argv[] = {binary.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (root_ / "daemon.out").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    return wait_for([&] {
      SocketClient probe;
      return probe.connect(socket_);
    });
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ / "logs", ec)) {
      if (entry.path().filename().string().starts_with("daemon")) all += read_file(entry.path());
    }
    return all;
  }
  bool log_has(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  std::string output() const { return read_file(root_ / "daemon.out"); }

 private:
  fs::path root_;
  fs::path socket_;
  std::string shm_name_;
  std::vector<std::string> extra_env_;
  pid_t pid_ = -1;
};

}  // namespace daemon_test
