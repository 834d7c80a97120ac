// The socket health task on a short period: a vanished socket is reported
// once, its return once, a foreign file on every tick.

#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/monitors/socket_health.hpp"
#include "support.hpp"
#include "support/daemon_process.hpp"

namespace {

using namespace power_test;

// Binds a Unix socket at `path` (the file stays after the descriptor closes).
void make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

const std::string kMissing =
    "Socket file disappeared! Expected at: {}. Daemon is still running but clients cannot connect. Restart the "
    "daemon to recreate the socket.";

std::string fill(std::string text, const fs::path& path) { return text.replace(text.find("{}"), 2, path.string()); }

TEST(SocketHealthMonitor, ReportsDisappearanceOnceRestoreOnceAndForeignFileOnEveryTick) {
  TempDir dir("socket");
  const fs::path socket = dir.path() / "d.sock";
  make_socket_file(socket);
  LogCapture logs({"kestrella_daemon"});

  kestrella_async::Runtime runtime(kestrella_async::RuntimeOptions{2, 2});
  auto shutdown_tx = kestrella_async::BroadcastChannel<std::monostate>::create(1);
  auto task = runtime.spawn(
      kestrella_daemon::socket_health_monitor_every(socket, shutdown_tx.subscribe(), std::chrono::milliseconds(20)));

  const std::string missing = fill(kMissing, socket);
  const std::string restored = "Socket file restored at: " + socket.string();
  const std::string foreign = "Socket path exists but is not a socket: " + socket.string();

  std::this_thread::sleep_for(100ms);  // a few ticks on a healthy socket
  EXPECT_FALSE(logs->has("Socket"));

  fs::remove(socket);
  ASSERT_TRUE(wait_for([&] { return logs->count(missing) == 1; }));
  std::this_thread::sleep_for(100ms);  // further ticks stay silent
  EXPECT_EQ(logs->count(missing), 1u);

  make_socket_file(socket);
  ASSERT_TRUE(wait_for([&] { return logs->count(restored) == 1; }));

  fs::remove(socket);
  write_file(socket, "not a socket");
  ASSERT_TRUE(wait_for([&] { return logs->count(foreign) >= 3; }));
  EXPECT_EQ(logs->count(missing), 1u);  // a foreign file is not "missing"

  (void)shutdown_tx.send(std::monostate{});
  ASSERT_TRUE(wait_for([&] { return logs->count("Socket health monitor stopped") == 1; }));
  EXPECT_EQ(logs->count("Socket health monitor received shutdown signal"), 1u);
}

TEST(SocketHealthMonitor, OtherLookupErrorsAreWarningsOnEveryTick) {
  TempDir dir("notdir");
  // A parent that is a plain file: the lookup fails with something other
  // than "not found", which must not count as a disappearance.
  write_file(dir.path() / "file", "x");
  const fs::path socket = dir.path() / "file" / "d.sock";
  LogCapture logs({"kestrella_daemon"});
  bool missing = false;
  kestrella_daemon::check_socket_health(socket, missing);
  kestrella_daemon::check_socket_health(socket, missing);
  EXPECT_FALSE(missing);
  EXPECT_EQ(logs->count("Failed to check socket health: Not a directory (os error 20)"), 2u);
}

// The real daemon on its 30 s period: a deleted socket file is reported
// once, at the next tick, and not again at the tick after.
TEST(SocketHealthMonitor, RunningDaemonReportsItsDeletedSocketOnce) {
  daemon_test::DaemonProcess daemon("sockgone");
  ASSERT_TRUE(daemon.start());
  const std::string missing = fill(kMissing, daemon.socket());
  const auto count = [&] {
    const std::string log = daemon.log_text();
    std::size_t n = 0;
    for (auto at = log.find(missing); at != std::string::npos; at = log.find(missing, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(fs::remove(daemon.socket()));
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return count() >= 1; }, 30s + 2s)) << daemon.log_text();
  const auto reported = std::chrono::steady_clock::now();
  EXPECT_LE(reported - deleted, 30s + 1s);
  // Past the following tick: still the one line, and the daemon runs on.
  std::this_thread::sleep_until(reported + 30s + 1s);
  EXPECT_EQ(count(), 1u) << daemon.log_text();
  EXPECT_TRUE(daemon.running());
}

}  // namespace
