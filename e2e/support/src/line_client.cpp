/*
 * Talks to a daemon over a Unix stream socket in lines of JSON and keeps replies apart from
 * unasked pushes. Bytes go from fill into framer_, take_line takes whole lines out, and read_line
 * alternates the two until its deadline. request_line hands back the first line that is not a push
 * and queues the pushes it passes in pushes_, which wait_push drains before it reads on. One
 * object owns the descriptor; -1 marks an object that was moved from.
 */
#include "kestrella_e2e/line_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace kestrella_e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as no time-out at all. The cast drops
// fractions, so with 0.4 ms left the result is 0 and poll does not wait.
std::chrono::milliseconds left(Clock::time_point deadline) {
  const auto now = Clock::now();
  return now >= deadline ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

// Tries about every 10 ms; the loop tests the clock last, so a limit of 0 ms still makes one
// attempt. Each attempt takes a fresh socket, and the error text gives the reason of the last one.
std::expected<LineClient, std::string> LineClient::connect(const std::filesystem::path& socket,
                                                           std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string last_error = "not tried";
  do {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return LineClient(fd);
    last_error = std::strerror(errno);
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  } while (Clock::now() < deadline);
  return std::unexpected("cannot connect to " + socket.string() + ": " + last_error);
}

LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), framer_(std::move(other.framer_)), pushes_(std::move(other.pushes_)) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    framer_ = std::move(other.framer_);
    pushes_ = std::move(other.pushes_);
  }
  return *this;
}

LineClient::~LineClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // A peer that has gone gives an error here instead of a SIGPIPE, which would end the test
    // program. send may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is available within the limit; false on time-out, end of stream or error.
bool LineClient::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n <= 0) return false;
  framer_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  return true;
}

// A line that is not UTF-8 counts as none: the daemon never writes one.
std::optional<std::string> LineClient::take_line() {
  auto line = framer_.next();
  if (!line || !*line) return std::nullopt;
  return std::move(**line);
}

std::optional<std::string> LineClient::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    if (auto line = take_line()) return line;
    if (!fill(left(deadline))) return take_line();
  }
}

// Data still on its way is read and thrown away until the end of the stream shows, so call this
// only when no more lines are wanted. A reset counts as closed; silence up to the limit does not.
bool LineClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left(deadline).count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
  return false;
}

// A message with a status is a reply even when it also has a type.
bool LineClient::is_push(const Json& j) {
  return j.is_object() && !j.contains("status") && (j.contains("type") || j.contains("notification"));
}

std::optional<Json> LineClient::request(const Json& request, std::chrono::milliseconds limit) {
  return request_line(request.dump(), limit);
}

std::optional<Json> LineClient::request_line(std::string_view line, std::chrono::milliseconds limit) {
  if (!send_line(line)) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  while (auto text = read_line(left(deadline))) {
    Json j = Json::parse(*text, nullptr, false);
    if (is_push(j)) {
      pushes_.push_back(std::move(j));
      continue;
    }
    return j;
  }
  return std::nullopt;
}

std::optional<Json> LineClient::wait_push(const std::string& type, std::chrono::milliseconds limit,
                                          const std::function<bool(const Json&)>& filter) {
  const auto deadline = Clock::now() + limit;
  auto matches = [&](const Json& j) {
    const auto kind = j.contains("type") ? j["type"] : j.value("notification", Json());
    return kind.is_string() && kind.get<std::string>() == type && (!filter || filter(j));
  };
  while (true) {
    while (!pushes_.empty()) {
      Json j = std::move(pushes_.front());
      // A push that does not match is dropped for good, so wait for pushes in the order they
      // arrive.
      pushes_.pop_front();
      if (matches(j)) return j;
    }
    auto text = read_line(left(deadline));
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    // The push goes through the queue so that the loop above checks it; any other line is dropped.
    if (is_push(j)) pushes_.push_back(std::move(j));
  }
}

}  // namespace kestrella_e2e
