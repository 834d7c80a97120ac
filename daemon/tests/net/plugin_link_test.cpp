// The plug-in's link while the daemon is slow to answer it: a message whose
// handling waits on a per-process lookup does not silence the link, and a
// reconnecting plug-in is not locked out by the connection it gave up on.
// The connections run in this process over socket pairs, with a process
// lookup the test holds until it lets it go.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <asio/local/connect_pair.hpp>
#include <nlohmann/json.hpp>

#include "audio/support.hpp"
#include "kestrella_daemon/network/client.hpp"
#include "kestrella_daemon/network/system_process.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "support/common.hpp"
#include "support/log_capture.hpp"

namespace plugin_link_test {

using namespace std::chrono_literals;
namespace net = kestrella_daemon::network;
namespace shared = kestrella_daemon::state::shared;

// Every application lookup waits until the test lets them all go; the
// executable alone is read at once unless `hold_paths`.
class HeldLookup final : public shared::ProcessLookup {
 public:
  explicit HeldLookup(bool hold_paths) : hold_paths_(hold_paths) {}
  bool is_alive(std::uint32_t) const override { return true; }
  std::optional<std::string> executable_path(std::uint32_t pid) const override {
    if (hold_paths_) return lookup(pid).executable_path;
    return "/Applications/Player.app/Contents/MacOS/Player";
  }
  macos_process_info::ProcessAppInfo lookup(std::uint32_t pid) const override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    macos_process_info::ProcessAppInfo info;
    info.app_name = "Player " + std::to_string(pid);
    info.bundle_id = "com.example.player" + std::to_string(pid);
    info.executable_path = "/Applications/Player.app/Contents/MacOS/Player";
    return info;
  }
  bool wait_entered(std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ > 0; });
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  mutable bool released_ = false;
  bool hold_paths_;
};

// The plug-in's end of a connection: blocking lines with a deadline.
class PeerEnd {
 public:
  explicit PeerEnd(int fd) : fd_(fd) {}
  PeerEnd(const PeerEnd&) = delete;
  PeerEnd& operator=(const PeerEnd&) = delete;
  ~PeerEnd() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send_line(const std::string& line) {
    const std::string data = line + "\n";
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  enum class Got { Line, Closed, TimedOut };
  struct Read {
    Got got;
    std::string line;
  };
  Read read_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        Read read{Got::Line, buffer_.substr(0, end)};
        buffer_.erase(0, end + 1);
        return read;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {Got::TimedOut, {}};
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {Got::Closed, {}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads until a line satisfies `wanted`; none when the connection closed
  // or nothing fitting came in time.
  template <class Wanted>
  std::optional<std::string> read_until(Wanted wanted, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read =
          read_line(std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()) + 1s);
      if (read.got != Got::Line) return std::nullopt;
      if (wanted(read.line)) return read.line;
    }
    return std::nullopt;
  }
  // Whether the daemon ended the connection within the limit (lines it
  // still wrote before are skipped).
  bool ended_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = read_line(1s);
      if (read.got == Got::Closed) return true;
    }
    return false;
  }

 private:
  int fd_;
  std::string buffer_;
};

bool is_reply(const std::string& line) { return line.starts_with(R"({"status")"); }
bool is_keepalive(const std::string& line) { return line.find(R"("keepalive")") != std::string::npos; }

std::string stream_started(std::uint32_t pid, const std::string& id) {
  return nlohmann::json{{"command", "driver_notify"},
                        {"event", {{"type", "audio_stream_started"}, {"pid", pid}, {"stream_id", id}}}}
      .dump();
}

std::string driver_event(nlohmann::json event) {
  return nlohmann::json{{"command", "driver_notify"}, {"event", std::move(event)}}.dump();
}

const std::string QUERY_ALL = R"({"command":"driver_query_all"})";

class PluginLinkTest : public audio_test::MachineTest {
 protected:
  void SetUp() override {
    kestrella_daemon::network::system_process::clear_system_process_cache();
    machine({audio_test::device("spk")}, "spk");
    t.context.state.process_lookup = lookup;
    t.run([&]() -> asio::awaitable<void> {
      auto config = co_await t.context.state.device_config->lock();
      config->auto_manage_output_device = false;
    }());
  }
  void TearDown() override {
    // A lookup still held would keep a pool thread from ever ending.
    lookup->release();
    audio_test::MachineTest::TearDown();
  }

  // A new connection served as the daemon serves its socket's.
  std::unique_ptr<PeerEnd> connect() {
    asio::local::stream_protocol::socket served(t.runtime.executor());
    asio::local::stream_protocol::socket ours(t.runtime.executor());
    asio::local::connect_pair(served, ours);
    t.runtime.spawn(net::client::run_client_connection(std::move(served), t.context), "connection");
    auto peer = std::make_unique<PeerEnd>(ours.release());
    // The snapshot every connection starts with.
    EXPECT_TRUE(peer->read_until([](const std::string& line) { return line.find("full_state") != std::string::npos; }));
    return peer;
  }

  // The shared probe, with a runtime whose executor the connections use.
  struct Context : daemon_test::ServerContextProbe {
    Context() { context.notify.reattach_ack = std::make_shared<kestrella_async::Notify>(); }
    template <class T>
    T run(asio::awaitable<T> task) {
      return runtime.block_on(std::move(task));
    }
    kestrella_async::Runtime runtime{kestrella_async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  };
  bool playing(std::uint32_t pid) {
    const auto pids = t.run(shared::playing_pids(t.context.state));
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  }
  Context t;
  std::shared_ptr<HeldLookup> lookup = std::make_shared<HeldLookup>(true);
};

TEST_F(PluginLinkTest, KeepalivesGoOnWhileAMessageWaitsForAProcessLookup) {
  auto plugin = connect();
  ASSERT_TRUE(plugin->send_line(stream_started(4101, "1")));
  ASSERT_TRUE(lookup->wait_entered(30s));

  // The plug-in drops a link that says nothing for a few seconds: while the
  // start waits on the lookup, keepalives still come, and no reply comes
  // ahead of the handling.
  const auto heard = plugin->read_until([](const std::string& line) { return is_keepalive(line) || is_reply(line); });
  ASSERT_TRUE(heard) << "the link went silent while a lookup was held";
  EXPECT_TRUE(is_keepalive(*heard)) << *heard;

  // Let go, the message is answered, then the next one in order.
  lookup->release();
  const auto reply = plugin->read_until(is_reply);
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply)["status"], "ok") << *reply;
  ASSERT_TRUE(plugin->send_line(QUERY_ALL));
  const auto all = plugin->read_until(is_reply);
  ASSERT_TRUE(all);
  EXPECT_EQ(nlohmann::json::parse(*all)["status"], "ok") << *all;
}

TEST_F(PluginLinkTest, AReconnectingPluginTakesTheRoleOverFromAStuckConnection) {
  auto stuck = connect();
  ASSERT_TRUE(stuck->send_line(stream_started(4201, "1")));
  ASSERT_TRUE(lookup->wait_entered(30s));

  // The plug-in gave up on the stuck link and registers again: accepted
  // while the old message is still held, and the old connection is ended.
  auto second = connect();
  ASSERT_TRUE(second->send_line(QUERY_ALL));
  const auto accepted = second->read_until(is_reply);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(nlohmann::json::parse(*accepted)["status"], "ok") << *accepted;
  EXPECT_TRUE(stuck->ended_within(30s)) << "the old connection still holds on";

  // The old message finishes later; its connection's end leaves the role
  // with the second, which a third registration therefore ends in turn.
  lookup->release();
  EXPECT_TRUE(daemon_test::wait_for([&] { return playing(4201); }, 30s));
  auto third = connect();
  ASSERT_TRUE(third->send_line(QUERY_ALL));
  const auto third_reply = third->read_until(is_reply);
  ASSERT_TRUE(third_reply);
  EXPECT_EQ(nlohmann::json::parse(*third_reply)["status"], "ok") << *third_reply;
  EXPECT_TRUE(second->ended_within(30s)) << "two plug-in connections act at once";
}

// New players' starts are answered while earlier players' application
// lookups still take every thread that runs lookups: telling a system
// process apart needs only the executable, not a place in their queue.
TEST_F(PluginLinkTest, NewPlayersAreTakenInWhileApplicationLookupsAreSlow) {
  lookup = std::make_shared<HeldLookup>(false);
  t.context.state.process_lookup = lookup;
  auto plugin = connect();
  for (std::uint32_t pid = 4401; pid <= 4410; ++pid) {
    ASSERT_TRUE(plugin->send_line(stream_started(pid, "1")));
    const auto reply = plugin->read_until(is_reply);
    ASSERT_TRUE(reply) << "the start of " << pid << " waits behind the lookups";
    EXPECT_EQ(nlohmann::json::parse(*reply)["status"], "ok") << *reply;
    EXPECT_TRUE(playing(pid));
  }
}

// The system's lookup reads the executable of a live process by itself, and
// has none for a process that is gone.
TEST(SystemProcessLookup, ReadsTheExecutableAlone) {
  const shared::SystemProcessLookup system;
  EXPECT_EQ(system.executable_path(static_cast<std::uint32_t>(::getpid())),
            std::filesystem::read_symlink("/proc/self/exe").string());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(system.executable_path(static_cast<std::uint32_t>(child)), std::nullopt);
}

// The old connection's message runs on to its end after the takeover; what
// the plug-in reported since over the new connection is newer and wins.
TEST_F(PluginLinkTest, AStopHeardAfterATakeoverOutlivesTheOldConnectionsClientList) {
  daemon_test::LogCapture logs({"kestrella_daemon::network::handlers::events"});
  auto stuck = connect();
  ASSERT_TRUE(stuck->send_line(driver_event({{"type", "client_list"}, {"clients", {{4301, "7"}}}})));
  ASSERT_TRUE(lookup->wait_entered(30s));

  auto second = connect();
  ASSERT_TRUE(second->send_line(driver_event({{"type", "audio_stream_stopped"}, {"pid", 4301}, {"stream_id", "7"}})));
  const auto stopped = second->read_until(is_reply);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(nlohmann::json::parse(*stopped)["status"], "ok") << *stopped;

  lookup->release();
  ASSERT_TRUE(daemon_test::wait_for([&] { return logs->has("ClientList reconciliation complete"); }, 30s));
  EXPECT_FALSE(playing(4301)) << "the old list brought a stopped stream back";
  const auto streams = t.run([&]() -> asio::awaitable<std::size_t> {
    auto apps = co_await t.context.state.apps->lock();
    co_return apps->streams.count(4301);
  }());
  EXPECT_EQ(streams, 0u);
}

}  // namespace plugin_link_test
