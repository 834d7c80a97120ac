#pragma once
// Newline-delimited JSON over Unix-domain sockets.
//
// Client: one connection, synchronous requests ({"id": n, "op": …} answered
// by {"id": n, …}) from any thread, and pushed messages (no "id") handed to
// a handler on the client's reader thread.
//
// Server: accepts connections and runs one thread per connection that calls
// the handler for each request line; replies and pushes share a per-connection
// write lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::ipc {

using Json = nlohmann::json;

// Bytes as base64 text and back (for samples and property data).
std::string base64_encode(const void* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);

class Client {
 public:
  using PushHandler = std::function<void(const Json&)>;
  using DisconnectHandler = std::function<void()>;

  static std::expected<std::unique_ptr<Client>, std::string> connect(const std::string& socket_path,
                                                                     PushHandler on_push = {},
                                                                     DisconnectHandler on_disconnect = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` (an object; "id" is added) and waits for its reply.
  std::expected<Json, std::string> request(Json request, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  [[nodiscard]] bool connected() const { return connected_.load(); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Client(int fd, std::string path, PushHandler on_push, DisconnectHandler on_disconnect);
  void reader();

  int fd_;
  std::string path_;
  PushHandler on_push_;
  DisconnectHandler on_disconnect_;
  std::atomic<bool> connected_{true};
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable replied_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::optional<Json>> waiting_;
  std::thread reader_;
};

class Server;

// One accepted connection, as the server's handlers see it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Writes one message; false once the peer is gone.
  bool send(const Json& message);
  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] bool open() const { return open_.load(); }
  // Free-form per-connection state owned by the handler.
  std::shared_ptr<void> state;

  Connection(int fd, std::uint64_t id) : fd_(fd), id_(id) {}
  ~Connection();

 private:
  friend class Server;
  void close();
  int fd_;
  std::uint64_t id_;
  std::atomic<bool> open_{true};
  std::mutex write_mutex_;
};

class Server {
 public:
  struct Handlers {
    // Runs on the accepting thread before the connection is served or seen
    // by broadcast(); keep it short.
    std::function<void(const std::shared_ptr<Connection>&)> on_open;
    // Returns the reply (its "id" is filled in); may block this connection.
    std::function<Json(const std::shared_ptr<Connection>&, const Json& request)> on_request;
    std::function<void(const std::shared_ptr<Connection>&)> on_close;
  };

  // Binds `socket_path` (a stale socket file is replaced) and starts accepting.
  static std::expected<std::unique_ptr<Server>, std::string> listen(const std::string& socket_path, Handlers handlers);
  // Binds without accepting yet: clients connect (their requests wait, as
  // with a server that is still starting up) and are served from start() on.
  static std::expected<std::unique_ptr<Server>, std::string> bind(const std::string& socket_path, Handlers handlers);
  void start();
  ~Server();  // stops accepting, closes every connection and joins its thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::vector<std::shared_ptr<Connection>> connections();
  void broadcast(const Json& message, const std::function<bool(const Connection&)>& filter = {});

 private:
  Server(int fd, std::string path, Handlers handlers);
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);

  int fd_;
  std::string path_;
  Handlers handlers_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;
  std::uint64_t next_id_ = 1;
  std::thread acceptor_;
  int wake_pipe_[2] = {-1, -1};
};

}  // namespace platform::ipc
