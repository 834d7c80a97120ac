#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_core/version.hpp"
#include "kestrella_daemon/error.hpp"

namespace kestrella_daemon {

inline constexpr const char* VERSION = kestrella_core::VERSION;

struct Cli {
  std::optional<std::filesystem::path> socket;
  bool reset = false;
};

// A parsed command line, or the exit status when the parser already answered
// (help, version: 0; a rejected command line: 2).
std::expected<Cli, int> parse_cli(int argc, const char* const* argv);

// The asynchronous main: start-up, run phase, shutdown.
asio::awaitable<std::expected<void, Error>> async_main(Cli cli);

// Makes the socket path free for binding: refuses when another daemon
// answers on it and removes a leftover socket file; anything else that is
// not a socket stops start-up.
asio::awaitable<std::expected<void, Error>> prepare_socket_path(std::filesystem::path path);

struct StartupInfo {
  std::string user;
  std::string start_time;
  std::string platform;
  std::string version;
  std::string arch;
  std::uint32_t pid = 0;

  static StartupInfo collect();
};

std::string format_startup_banner(const StartupInfo& info, const std::filesystem::path& log_file,
                                  const std::filesystem::path& socket_path);
void print_startup_banner(const StartupInfo& info, const std::filesystem::path& log_file,
                          const std::filesystem::path& socket_path);

// The process entry: runtime, async_main, exit status.
int main(int argc, const char* const* argv);

}  // namespace kestrella_daemon
