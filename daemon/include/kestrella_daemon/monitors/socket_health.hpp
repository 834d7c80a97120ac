#pragma once
// The socket file check: a task that looks at the socket path every 30 s and
// reports its disappearance. The pieces below let tests drive single looks or
// shorter periods.

#include <chrono>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/shutdown.hpp"

namespace kestrella_daemon {

inline constexpr std::chrono::seconds SOCKET_HEALTH_INTERVAL{30};

// The socket health task with a chosen period.
asio::awaitable<void> socket_health_monitor_every(std::filesystem::path socket_path, ShutdownReceiver shutdown,
                                                  std::chrono::steady_clock::duration period);

// One look at the socket path; `socket_missing` is the task's memory of a
// disappearance already reported. Blocking (a stat).
void check_socket_health(const std::filesystem::path& socket_path, bool& socket_missing);

asio::awaitable<void> socket_health_monitor(std::filesystem::path socket_path, ShutdownReceiver shutdown);

}  // namespace kestrella_daemon
