/*
 * Checks on a timer that the daemon's socket file still exists, and logs when it disappears or
 * comes back. The monitor coroutine keeps the missing flag and lends it to each check, which runs
 * as a blocking job. Awaiting that job before the next tick keeps checks from overlapping and the
 * borrowed references alive. It only reports and never recreates the socket.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_async/select.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/monitors/socket_health.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon {

namespace {
auto socket_health_log() { return kestrella_logging::logger("kestrella_daemon"); }
}  // namespace

void check_socket_health(const std::filesystem::path& socket_path, bool& socket_missing) {
  struct stat info {};
  if (::stat(socket_path.c_str(), &info) == 0) {
    // The mask keeps the file type bits of the mode: a socket with mode 0xC1FF gives 0xC000, a
    // regular file with 0x81A4 gives 0x8000. Something else at the path leaves socket_missing as
    // it was, so a socket that later takes its place is still reported as restored.
    if ((info.st_mode & 0xF000) == 0xC000) {
      if (socket_missing) {
        socket_health_log()->info("Socket file restored at: {}", socket_path.string());
        socket_missing = false;
      }
    } else {
      socket_health_log()->error("Socket path exists but is not a socket: {}", socket_path.string());
    }
    return;
  }
  // Saved at once, since later library calls may overwrite errno.
  const int error = errno;
  if (error == ENOENT) {
    // The flag keeps this to one message per disappearance, however many checks find the file
    // gone.
    if (!socket_missing) {
      socket_health_log()->error(
          "Socket file disappeared! Expected at: {}. Daemon is still running but clients cannot connect. Restart the "
          "daemon to recreate the socket.",
          socket_path.string());
      socket_missing = true;
    }
    return;
  }
  // Other errors do not say whether the file exists, so the flag stays as it is.
  socket_health_log()->warn("Failed to check socket health: {} (os error {})", std::strerror(error), error);
}

asio::awaitable<void> socket_health_monitor_every(std::filesystem::path socket_path, ShutdownReceiver shutdown,
                                                  std::chrono::steady_clock::duration period) {
  kestrella_async::Interval interval(co_await asio::this_coro::executor, period);
  bool socket_missing = false;
  for (;;) {
    auto selected = co_await kestrella_async::select(interval.tick_or_cancelled(), shutdown.recv_or_cancelled());
    if (selected.second) {
      socket_health_log()->info("Socket health monitor received shutdown signal");
      socket_health_log()->info("Socket health monitor stopped");
      co_return;
    }
    auto check = [&socket_path, &socket_missing] { check_socket_health(socket_path, socket_missing); };
    (void)co_await kestrella_async::spawn_blocking(check);
  }
}

asio::awaitable<void> socket_health_monitor(std::filesystem::path socket_path, ShutdownReceiver shutdown) {
  co_await socket_health_monitor_every(std::move(socket_path), std::move(shutdown), SOCKET_HEALTH_INTERVAL);
}

}  // namespace kestrella_daemon
