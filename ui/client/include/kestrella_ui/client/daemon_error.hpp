#pragma once
// The errors a daemon request can end with. Every one carries the text shown
// to the user and written to the log (description()).
//
//   DaemonError        the client's own cases (fixed texts, or the daemon's
//                      message for serverError)
//   JsonError          the JSON reader's or writer's error (a reply that is
//                      not a valid Response, a request that cannot be written)
//   ConnectionError    the socket's own error while connecting or writing
//   CancellationError  a connect() ended by disconnect()

#include <exception>
#include <string>

namespace kestrella_ui {

class ClientError : public std::exception {
 public:
  explicit ClientError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

class DaemonError : public ClientError {
 public:
  enum class Kind { serverError, notConnected, invalidResponse, noData, connectionTimeout, notResponding };

  static DaemonError serverError(std::string message) { return {Kind::serverError, std::move(message)}; }
  static DaemonError notConnected() { return {Kind::notConnected, "Not connected to daemon"}; }
  static DaemonError invalidResponse() { return {Kind::invalidResponse, "Invalid response from daemon"}; }
  static DaemonError noData() { return {Kind::noData, "No data received"}; }
  static DaemonError connectionTimeout() { return {Kind::connectionTimeout, "Connection to daemon timed out"}; }
  // A request without its reply in time, or a daemon silent for too long:
  // the connection is given up.
  static DaemonError notResponding() { return {Kind::notResponding, "Daemon not responding"}; }

  Kind kind() const noexcept { return kind_; }

 private:
  DaemonError(Kind kind, std::string description) : ClientError(std::move(description)), kind_(kind) {}
  Kind kind_;
};

// The longest line the client reads before it warns (once per connection);
// the line is still delivered whole once its line feed arrives, but a
// connection whose lines keep going past it is closed.
inline constexpr long long kResponseWarnBytes = 524288;
// Over-long lines in a row that end the connection.
inline constexpr int kOversizeLinesInARow = 2;
// A line that grows past this without a line feed ends the connection.
inline constexpr long long kResponseHardCapBytes = 16LL * 1024 * 1024;

// "Response too large (>524288 bytes)"
std::string responseTooLargeText();

class JsonError : public ClientError {
 public:
  using ClientError::ClientError;
};

class ConnectionError : public ClientError {
 public:
  using ClientError::ClientError;
};

// The socket is served by a process of another user: not our daemon.
class PeerRefusedError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

class CancellationError : public ClientError {
 public:
  CancellationError() : ClientError("Operation was cancelled") {}
};

}  // namespace kestrella_ui
