/*
 * A background thread accepts clients on a Unix socket, cuts the received bytes into lines,
 * records each line and sends back either the reply a test has put into a table or a default one
 * built from the Script values. Meanwhile the test's own thread sets replies, pushes lines and
 * reads back what has arrived, raw or decoded and filtered by type. The client descriptor, the
 * reply table and the recorded lines are shared by both threads under one mutex. A reply has to be
 * set before the plug-in sends the command it is meant for.
 */
#pragma once
// A scripted stand-in for the daemon's socket: a Unix-socket server that
// records every line the plug-in sends and answers from a table, in the
// plug-in protocol's own JSON lines. One connection at a time; a new
// connection replaces the previous one.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrella_core/response.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace driver_test {

namespace proto = kestrella_driver_protocol;

class FakeDaemon {
 public:
  // What the default replies carry.
  struct Script {
    std::uint32_t daemon_pid = 0;
    float master_volume = 1.0f;
    bool master_mute = false;
    bool is_system_sleeping = false;
    bool native_sample_rate = true;
    std::map<std::uint32_t, kestrella_core::AppSettings> settings{};
  };

  // Removes a leftover socket file first, because bind() fails on an existing path. If bind() or
  // listen() fails, listen_fd_ goes back to -1 and no thread is started, which listening() then
  // reports.
  FakeDaemon(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    // Started in the body rather than the initializer list, because serve() uses members declared
    // after thread_, such as stop_ and mutex_, which must be constructed by then.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // serve() sees the flag at its next pass, at most one 20 ms poll later when idle. Joining
    // comes before closing, so the thread never polls a descriptor that is already closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    close_connection();
    ::unlink(path_.c_str());
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  [[nodiscard]] bool listening() const { return listen_fd_ >= 0; }

  // Replaces the default reply to `command` (e.g. "driver_register") by
  // these lines, written in one piece; no lines: no reply at all; the one
  // line HANG_UP: the connection is closed instead.
  static constexpr const char* HANG_UP = "<hang up>";
  void answer(const std::string& command, std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    table_[command] = std::move(lines);
  }

  // Writes to the current connection; false without one.
  bool push(const proto::DriverNotification& notification) { return push_line(notification.to_json()); }
  bool push_line(const std::string& line) {
    // Holding the mutex for the whole write keeps a pushed line from landing in the middle of a
    // reply that the serving thread is sending.
    std::lock_guard lock(mutex_);
    return write_locked(line + "\n");
  }

  // Every line received, across connections, and the decoded messages.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<proto::DriverMessage> messages() {
    std::vector<proto::DriverMessage> out;
    // Lines that do not decode are skipped, so this can return fewer entries than lines().
    for (const auto& line : lines()) {
      if (auto m = proto::DriverMessage::from_json(line)) out.push_back(std::move(*m));
    }
    return out;
  }
  // Messages of one kind, in arrival order.
  template <class T>
  std::vector<T> messages_of() {
    std::vector<T> out;
    for (auto& m : messages()) {
      if (auto* v = std::get_if<T>(&m.value)) out.push_back(std::move(*v));
    }
    return out;
  }
  // Events of one kind from "driver_notify".
  template <class T>
  std::vector<T> events_of() {
    std::vector<T> out;
    for (auto& n : messages_of<proto::DriverMessage::DriverNotify>()) {
      if (auto* v = std::get_if<T>(&n.event.value)) out.push_back(std::move(*v));
    }
    return out;
  }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // True once the current connection has asked for all settings (the
  // plug-in's handshake is done right after that reply).
  [[nodiscard]] int handshakes() const { return handshakes_.load(); }

  // Takes mutex_ itself, so it must not be called with the mutex held; on_line() already holds it
  // and therefore closes the descriptor by hand.
  void close_connection() {
    std::lock_guard lock(mutex_);
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = -1;
  }

 private:
  std::vector<std::string> default_reply(const proto::DriverMessage& message) {
    using R = proto::DriverResponse;
    return std::visit(
        [&](const auto& m) -> std::vector<std::string> {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, proto::DriverMessage::DriverRegister>) {
            R::Register r{true,
                          "KestrellaDriver",
                          script_.daemon_pid,
                          script_.master_volume,
                          script_.master_mute,
                          script_.is_system_sleeping,
                          script_.native_sample_rate};
            return {kestrella_core::Response::ok(R{r}.to_value()).to_json()};
          } else if constexpr (std::is_same_v<T, proto::DriverMessage::DriverQueryAll>) {
            return {kestrella_core::Response::ok(R{R::Query{script_.settings}}.to_value()).to_json()};
          } else if constexpr (std::is_same_v<T, proto::DriverMessage::DriverRequestAudioOutput>) {
            return {kestrella_core::Response::ok(R{R::RequestAudioOutput{true}}.to_value()).to_json()};
          } else if constexpr (std::is_same_v<T, proto::DriverMessage::RingBufferReattached>) {
            return {kestrella_core::Response::ok(R{R::RingBufferReattached{true}}.to_value()).to_json()};
          } else {
            // Every other message kind, "driver_notify" included, gets a plain notify
            // acknowledgement.
            return {kestrella_core::Response::ok(R{R::Notify{true}}.to_value()).to_json()};
          }
        },
        message.value);
  }

  static std::string command_of(const std::string& line) {
    // The last argument turns exceptions off: malformed JSON gives a discarded value, which is not
    // an object, so the result is an empty command.
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("command") || !value["command"].is_string()) return {};
    return value["command"].get<std::string>();
  }

  // The caller holds mutex_. send() may accept only part of the bytes, hence the loop, and
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the test
  // process.
  bool write_locked(const std::string& bytes) {
    if (client_fd_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(client_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  void on_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    // Recorded before any reply goes out, so a test that sees the effect of a reply also finds the
    // line that caused it.
    lines_.push_back(line);
    const std::string command = command_of(line);
    std::vector<std::string> reply;
    if (auto it = table_.find(command); it != table_.end()) {
      reply = it->second;
    } else if (auto message = proto::DriverMessage::from_json(line)) {
      reply = default_reply(*message);
    }
    // Counts over all connections and goes up before the reply is written, whatever the table
    // holds for this command.
    if (command == "driver_query_all") handshakes_ += 1;
    if (reply.size() == 1 && reply[0] == HANG_UP) {
      ::close(client_fd_);
      client_fd_ = -1;
      return;
    }
    std::string bytes;
    for (const auto& r : reply) bytes += r + "\n";
    if (!bytes.empty()) write_locked(bytes);
  }

  void serve() {
    int last_client = -1;
    while (!stop_) {
      int client = -1;
      {
        // Only the copy is made under the lock; polling with the mutex held would block pushes for
        // up to 20 ms at a time.
        std::lock_guard lock(mutex_);
        client = client_fd_;
      }
      if (client != last_client) {
        pending_.clear();  // bytes of an earlier connection
        last_client = client;
      }
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client, POLLIN, 0}};
      if (::poll(fds, client >= 0 ? 2 : 1, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // Accepted while the previous client is still open, the new descriptor gets a different
        // number, so the next pass notices the change and drops the old connection's partial line.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          close_connection();
          std::lock_guard lock(mutex_);
          client_fd_ = fd;
          connections_ += 1;
        }
        continue;
      }
      if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char chunk[4096];
        const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            std::lock_guard lock(mutex_);
            // The test may have called close_connection() since the copy was taken; the comparison
            // avoids closing the same descriptor twice.
            if (client_fd_ == client) {
              ::close(client_fd_);
              client_fd_ = -1;
            }
          }
          continue;
        }
        pending_.append(chunk, std::size_t(n));
        // A read can hold several lines or part of one: after "a\nb" the line "a" is handled and
        // "b" waits in pending_ for its newline.
        for (auto pos = pending_.find('\n'); pos != std::string::npos; pos = pending_.find('\n')) {
          const std::string line = pending_.substr(0, pos);
          pending_.erase(0, pos + 1);
          on_line(line);
        }
      }
    }
  }

  std::string path_;
  Script script_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int client_fd_ = -1;
  std::string pending_;  // the serving thread's only
  std::map<std::string, std::vector<std::string>> table_;
  std::vector<std::string> lines_;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
};

// Polls the predicate every 2 ms. It is tested before the deadline is looked at, so it runs at
// least once even with a zero timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace driver_test
