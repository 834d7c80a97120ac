#pragma once
// Runs the real daemon binary with a private HOME, socket, ring name and log
// folder (through the end-to-end harness's process launcher), and talks to
// it over its socket line by line.
//
//   daemon_test::DaemonProcess daemon("mytest");
//   ASSERT_TRUE(daemon.start());
//   daemon_test::SocketClient client;
//   ASSERT_TRUE(client.connect(daemon.socket()));
//   auto snapshot = client.read_line();   // waits up to the deadline

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrella_e2e/process.hpp"
#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/shared_memory.hpp"
#include "support/common.hpp"

extern char** environ;

namespace daemon_test {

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
  // Ends the writing side only; replies can still be read.
  void shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }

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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
      if (!read_line(
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) &&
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// The daemon binary in a folder of its own: HOME, socket, ring name and log
// folder private to the test, the inherited HOME, KESTRELLA_*, AUDIOHOST_*,
// PLATFORM_ROOT and SPDLOG_* left out, debug logging and two worker threads.
// `extra_env` entries ("NAME=value") come last and replace a default of the
// same name; "NAME" alone removes it.
class DaemonProcess {
 public:
  explicit DaemonProcess(const std::string& tag, std::vector<std::string> extra_env = {})
      : extra_env_(std::move(extra_env)) {
    root_ = fs::temp_directory_path() / ("kdn-" + std::to_string(::getpid()) + "-" + tag);
    fs::remove_all(root_);
    fs::create_directories(home());
    fs::create_directories(log_dir());
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    socket_ = root_ / "run" / "d.sock";
    shm_name_ = "/kdn_" + std::to_string(::getpid()) + "_" + tag;
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess() {
    stop();
    ::shm_unlink(shm_name_.c_str());
    // What earlier test programs that were killed outright left behind.
    kestrella_testing::remove_orphaned_shared_memory();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const fs::path& root() const { return root_; }
  const fs::path& socket() const { return socket_; }
  const std::string& shm_name() const { return shm_name_; }
  fs::path home() const { return root_ / "home"; }
  fs::path log_dir() const { return root_ / "logs"; }
  fs::path support_dir() const { return home() / "Library" / "Application Support" / "Kestrella"; }
  fs::path state_file() const { return support_dir() / "daemon_state.json"; }

  // One more entry for `extra_env` (for values that name this daemon's folder).
  void add_env(std::string entry) { extra_env_.push_back(std::move(entry)); }

  // The environment every run of this daemon gets.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("KESTRELLA_") || entry.starts_with("AUDIOHOST_") ||
          entry.starts_with("PLATFORM_ROOT=") || entry.starts_with("SPDLOG_")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + home().string());
    env.push_back("KESTRELLA_SOCKET_PATH=" + socket_.string());
    env.push_back("KESTRELLA_SHM_NAME=" + shm_name_);
    env.push_back("KESTRELLA_LOG_DIR=" + log_dir().string());
    env.push_back("SPDLOG_LEVEL=debug");
    env.push_back("KESTRELLA_WORKER_THREADS=2");
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (const auto& extra : extra_env_) {
      std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name_of(extra); });
      if (extra.find('=') != std::string::npos) env.push_back(extra);
    }
    return env;
  }

  // Starts the daemon with `args` (output to "<name>.out" and "<name>.err",
  // fresh for each start) without waiting for it.
  void spawn(const std::vector<std::string>& args = {}, const std::string& name = "daemon") {
    stop();
    std::vector<std::string> argv{kestrella_testing::build_tree_path(KESTRELLA_DAEMON_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    out_ = root_ / (name + ".out");
    err_ = root_ / (name + ".err");
    std::error_code ignored;
    fs::remove(out_, ignored);
    fs::remove(err_, ignored);
    process_ = kestrella_e2e::Process::spawn(argv, environment(), out_, err_);
  }

  // Starts the daemon and waits until its socket answers; false when it
  // ended or did not answer in time.
  bool start(const std::vector<std::string>& args = {}, const std::string& name = "daemon") {
    spawn(args, name);
    return wait_for([&] {
             if (!process_.running()) return true;
             SocketClient probe;
             return probe.connect(socket_);
           }) &&
           process_.running();
  }

  // A second daemon of the same set-up (same socket, ring and HOME) run to
  // its end: exit status and output.
  kestrella_e2e::RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 15s) const {
    std::vector<std::string> argv{kestrella_testing::build_tree_path(KESTRELLA_DAEMON_BINARY)};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::run(argv, environment(), root_, limit);
  }

  // SIGKILL and reap.
  void stop() {
    if (!process_.running()) return;
    process_.signal(SIGKILL);
    (void)process_.wait(10s);
  }
  void terminate() { process_.signal(SIGTERM); }
  // The exit status (128 + signal when killed) once it ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) { return process_.wait(limit); }
  bool running() { return process_.running(); }
  pid_t pid() const { return process_.pid(); }

  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log_dir(), ec)) {
      if (entry.path().filename().string().starts_with("daemon")) all += read_file(entry.path());
    }
    return all;
  }
  bool log_has(const std::string& text) const { return log_text().find(text) != std::string::npos; }
  std::size_t log_count(const std::string& text) const {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // What the last start wrote to standard output and error.
  std::string output() const { return read_file(out_) + read_file(err_); }

 private:
  fs::path root_;
  fs::path socket_;
  std::string shm_name_;
  std::vector<std::string> extra_env_;
  fs::path out_;
  fs::path err_;
  kestrella_e2e::Process process_;
};

}  // namespace daemon_test
