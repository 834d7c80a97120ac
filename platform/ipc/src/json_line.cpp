/*
 * Carries JSON messages, one per line, over a Unix stream socket, and codes binary values as
 * base64 text. A client's request() registers an id, writes its line and sleeps until the reader
 * thread files the reply under that id; a message without an unsigned id goes to the push handler
 * instead. The server accepts on one thread and runs serve() on a thread per connection, which
 * answers lines in order. A server may be bound first and started later, with clients connecting
 * in between. Sockets are shut down to wake a blocked reader and closed only after that reader has
 * finished.
 */
#include "platform_ipc/json_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::ipc {

namespace {

// Bounds what a peer can make LineReader hold without sending a newline: 256 MiB. The test comes
// before the next read, so the buffer can pass it by up to one chunk.
constexpr std::size_t kMaxLine = 256u << 20;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the process. After false, part of a line may
// already be out, so the stream is no good for another message.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += std::size_t(n);
  }
  return true;
}

// Reads complete lines; false at end of stream or on error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      const auto newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line.assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        // The rest of the buffer may already hold further lines, so the next search starts at its
        // front.
        scanned_ = 0;
        return true;
      }
      // What is buffered so far holds no newline, so the next search covers just the new bytes and
      // a long line is not rescanned for each chunk.
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxLine) return false;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // Bytes after the last newline are dropped here: an unfinished line is not handed out.
      if (n <= 0) return false;
      buffer_.append(chunk, std::size_t(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

bool make_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so a size equal to the array is refused; with
  // Linux's 108 bytes the longest path is 107.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, which gives 19, 22,
  // 5 and 46, so "TWFu".
  for (; i + 2 < size; i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The tail is filled up with zero bits and "=": "M" alone becomes "TQ==", and "Ma" below becomes
  // "TWE=".
  if (i + 1 == size) {
    const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == size) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + std::size_t(k)];
      // Padding counts only in the third and fourth place of the last group. Elsewhere "=" falls
      // through to value() and fails the text.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun nothing else may follow, so "ab=c" is refused.
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t n =
        (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(std::uint8_t(n >> 16));
    // Each "=" takes one byte off the group: "TQ==" yields one byte, "TWE=" two.
    if (pad < 2) out.push_back(std::uint8_t(n >> 8));
    if (pad < 1) out.push_back(std::uint8_t(n));
  }
  return out;
}

// ---- client ----

std::expected<std::unique_ptr<Client>, std::string> Client::connect(const std::string& socket_path, PushHandler on_push,
                                                                    DisconnectHandler on_disconnect) {
  sockaddr_un address;
  if (!make_address(socket_path, address)) return std::unexpected("socket path too long or empty: " + socket_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Kept because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected("connect " + socket_path + ": " + std::strerror(error));
  }
  return std::unique_ptr<Client>(new Client(fd, socket_path, std::move(on_push), std::move(on_disconnect)));
}

Client::Client(int fd, std::string path, PushHandler on_push, DisconnectHandler on_disconnect)
    : fd_(fd), path_(std::move(path)), on_push_(std::move(on_push)), on_disconnect_(std::move(on_disconnect)) {
  // Started in the body, when the members the thread uses have been initialised.
  reader_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "ipc-client");
    reader();
  });
}

// The shutdown makes the reader's recv return, and the join comes before close so that the
// descriptor number cannot be reused under a running reader. The disconnect handler runs on the
// reader thread during this too. Neither handler may destroy the client, as the thread would then
// join itself.
Client::~Client() {
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

void Client::reader() {
  LineReader lines(fd_);
  std::string line;
  while (lines.next(line)) {
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) continue;
    auto id = message.find("id");
    if (id != message.end() && id->is_number_unsigned()) {
      std::lock_guard lock(mutex_);
      // A reply whose request has already timed out finds no entry and is dropped.
      auto it = waiting_.find(id->get<std::uint64_t>());
      if (it != waiting_.end()) {
        it->second = std::move(message);
        replied_.notify_all();
      }
      continue;
    }
    // Runs on the reader thread without the mutex. A handler that calls request() here blocks the
    // one thread that could deliver its reply, so the request would run into its timeout.
    if (on_push_) on_push_(message);
  }
  {
    // Changed under the mutex so that a request between testing its condition and falling asleep
    // cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    connected_ = false;
    replied_.notify_all();
  }
  if (on_disconnect_) on_disconnect_();
}

std::expected<Json, std::string> Client::request(Json request, std::chrono::milliseconds timeout) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::unexpected("not connected to " + path_);
    id = next_id_++;
    // The empty slot must exist before the line is sent, or a quick reply would find no one
    // waiting and be lost.
    waiting_[id] = std::nullopt;
  }
  request["id"] = id;
  bool sent;
  {
    // A mutex of its own keeps concurrent lines from mixing, while a slow send does not stop the
    // reader from filing replies.
    std::lock_guard lock(write_mutex_);
    sent = write_all(fd_, request.dump() + "\n");
  }
  std::unique_lock lock(mutex_);
  if (sent) {
    // The timeout covers this wait, not the sending. A lost connection ends the wait early.
    replied_.wait_for(lock, timeout, [&] { return waiting_[id].has_value() || !connected_; });
  }
  auto reply = std::move(waiting_[id]);
  waiting_.erase(id);
  // The slot is looked at first, so a reply that arrived just before the connection broke is still
  // returned.
  if (!reply)
    return std::unexpected(sent && connected_ ? "no reply from " + path_ : "connection to " + path_ + " lost");
  return std::move(*reply);
}

// ---- server ----

Connection::~Connection() { ::close(fd_); }

bool Connection::send(const Json& message) {
  if (!open_) return false;
  std::lock_guard lock(write_mutex_);
  // A failed write may have left half a line behind, so the connection is given up; the shutdown
  // also wakes serve() from its recv.
  if (!write_all(fd_, message.dump() + "\n")) {
    open_ = false;
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  return true;
}

void Connection::close() {
  open_ = false;
  ::shutdown(fd_, SHUT_RDWR);
}

std::expected<std::unique_ptr<Server>, std::string> Server::listen(const std::string& socket_path, Handlers handlers) {
  auto server = bind(socket_path, std::move(handlers));
  if (server) (*server)->start();
  return server;
}

std::expected<std::unique_ptr<Server>, std::string> Server::bind(const std::string& socket_path, Handlers handlers) {
  sockaddr_un address;
  if (!make_address(socket_path, address)) return std::unexpected("socket path too long or empty: " + socket_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  struct stat info {};
  // A socket file left behind would make bind fail. Another kind of file stays, and bind then
  // reports it.
  if (::lstat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected("bind " + socket_path + ": " + std::strerror(error));
  }
  return std::unique_ptr<Server>(new Server(fd, socket_path, std::move(handlers)));
}

Server::Server(int fd, std::string path, Handlers handlers)
    : fd_(fd), path_(std::move(path)), handlers_(std::move(handlers)) {
  // Without a pipe the accept loop still notices stopping_ through its 200 ms poll timeout.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

void Server::start() {
  if (!acceptor_.joinable()) acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so that no connection can appear after the others are closed. The
// serving threads are joined outside the mutex because serve() needs it to finish; having lost
// their entries in threads_, they no longer add to finished_.
Server::~Server() {
  stopping_ = true;
  if (wake_pipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &byte, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, connection] : connections_) connection->close();
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
  for (auto& thread : finished_) thread.join();
  ::close(fd_);
  ::unlink(path_.c_str());
  for (int end : wake_pipe_) {
    if (end >= 0) ::close(end);
  }
}

void Server::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, 200);
    {
      // Join the threads of connections that have ended.
      std::vector<std::thread> done;
      {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
      }
      for (auto& thread : done) thread.join();
    }
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that stops reading makes a send fail after about five seconds instead of blocking
    // the sender for good.
    timeval send_timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    // Held until the thread is stored, so a serve() that ends at once waits and finds its entry.
    // The on_open handler runs under this mutex and must not call connections() or broadcast(),
    // which take it as well.
    std::lock_guard lock(mutex_);
    auto connection = std::make_shared<Connection>(client, next_id_++);
    // Set up before anyone else (broadcasts) can see the connection.
    if (handlers_.on_open) handlers_.on_open(connection);
    connections_[connection->id()] = connection;
    threads_[connection->id()] = std::thread([this, connection] { serve(connection); });
  }
}

void Server::serve(std::shared_ptr<Connection> connection) {
  LineReader lines(connection->fd_);
  std::string line;
  while (lines.next(line)) {
    Json request = Json::parse(line, nullptr, false);
    Json reply;
    if (request.is_discarded() || !request.is_object()) {
      reply = {{"error", "invalid json"}};
    } else {
      try {
        reply = handlers_.on_request ? handlers_.on_request(connection, request) : Json::object();
      } catch (const std::exception& e) {
        reply = {{"error", std::string("bad request: ") + e.what()}};
      }
      // Echoed whatever its type, which lets the client match the reply. The "invalid json" reply
      // has none and reaches a Client as a push.
      if (request.contains("id")) reply["id"] = request["id"];
    }
    if (!connection->send(reply)) break;
  }
  connection->close();
  // The handler runs without the mutex and before the removal below, so connections() can still
  // list this connection meanwhile.
  if (handlers_.on_close) handlers_.on_close(connection);
  std::lock_guard lock(mutex_);
  connections_.erase(connection->id());
  auto it = threads_.find(connection->id());
  if (it != threads_.end()) {
    // A thread cannot join itself, so it leaves its handle for the accept loop or the destructor.
    finished_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

std::vector<std::shared_ptr<Connection>> Server::connections() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> list;
  for (auto& [id, connection] : connections_) list.push_back(connection);
  return list;
}

// Works on a snapshot, so the mutex is not held while sending. Sends go one after another, and a
// stalled client delays those behind it until its send times out.
void Server::broadcast(const Json& message, const std::function<bool(const Connection&)>& filter) {
  for (auto& connection : connections()) {
    if (!filter || filter(*connection)) connection->send(message);
  }
}

}  // namespace platform::ipc
