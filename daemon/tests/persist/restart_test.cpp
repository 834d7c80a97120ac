// The real daemon keeps its settings across restarts through the state
// file, saves changes only after the debounce period, starts from defaults
// (with one warning) when the file is broken, and makes a first launch cut
// short again at its next start.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_daemon/state/shared/serialization.hpp"
#include "persist/support.hpp"
#include "support/daemon_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using persist_test::read_file;
using persist_test::wait_for;
using persist_test::write_file;

// A connection that reads whole lines with a deadline.
class Client {
 public:
  explicit Client(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    timeval tv{0, 200'000};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return out;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return std::nullopt;
      if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one request and returns its reply, skipping pushes.
  std::optional<std::string> request(const std::string& text) {
    const std::string framed = text + "\n";
    if (::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
      return std::nullopt;
    }
    while (auto got = line()) {
      if (got->starts_with("{\"status\"")) return got;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

class DaemonRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    // At the daemon's own log level: the counted lines are its info lines.
    daemon_.emplace(std::string("restart-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    std::vector<std::string>{"SPDLOG_LEVEL"});
    root_ = daemon_->root();
    socket_ = daemon_->socket();
  }

  fs::path state_file() const { return daemon_->state_file(); }
  std::size_t log_count(const std::string& text) const { return daemon_->log_count(text); }

  // Starts the daemon and waits until its socket answers.
  void start() { ASSERT_TRUE(daemon_->start()) << daemon_->output(); }

  void stop() {
    daemon_->terminate();
    const auto code = daemon_->wait_exit(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << daemon_->output();
  }

  // The file is in the writer's exact layout and still holds what was
  // prepared (the daemon may have added the devices it chose meanwhile).
  void expect_saved_with_gain(float gain) {
    namespace shared = kestrella_daemon::state::shared;
    const std::string text = read_file(state_file());
    auto state = shared::SharedState::from_snapshot_json(text);
    ASSERT_TRUE(state.has_value()) << state.error();
    auto apps = state->apps->try_lock();
    auto config = state->device_config->try_lock();
    EXPECT_EQ(shared::serialization::write_snapshot_json(**apps, **config), text);
    ASSERT_TRUE((*apps)->settings.contains(501)) << text;
    EXPECT_EQ((*apps)->settings.at(501).gain, gain);
    EXPECT_TRUE((*apps)->settings.at(501).pinned);
    EXPECT_EQ((*apps)->metadata.at(501).app_name, "Saved App");
    EXPECT_EQ((*config)->device_switching_strategy, shared::DeviceSwitchingStrategy::Manual);
    EXPECT_EQ((*config)->bluetooth_grace_period_secs, 5u);
    EXPECT_EQ((*config)->sample_rate, 44100u);
    EXPECT_TRUE((*config)->fresh_install_complete);
  }

  std::optional<daemon_test::DaemonProcess> daemon_;
  fs::path root_;
  fs::path socket_;
};

// A state file as the daemon writes it, with one saved application.
std::string saved_state(const std::string& gain) {
  return R"({
  "settings": {
    "501": {
      "gain": )" +
         gain + R"(,
      "mute": false,
      "added": true,
      "pinned": true,
      "ignored": false
    }
  },
  "metadata": {
    "501": {
      "app_name": "Saved App",
      "bundle_id": "io.example.saved",
      "last_seen": 1700000000
    }
  },
  "enabled": true,
  "auto_manage_output_device": false,
  "known_devices": {},
  "device_switching_strategy": "manual",
  "bluetooth_grace_period_secs": 5,
  "allow_virtual_devices": false,
  "fresh_install_complete": true,
  "native_sample_rate": false,
  "sample_rate": 44100
})";
}

TEST_F(DaemonRestart, SettingsSurviveAndChangesAreSavedAfterTheDebounce) {
  write_file(state_file(), saved_state("0.5"));
  start();
  {
    Client client(socket_);
    auto listed = client.request(R"({"command":"list"})");
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(listed->find(R"("501":{)"), std::string::npos) << *listed;
    EXPECT_NE(listed->find("Saved App"), std::string::npos) << *listed;

    const auto sent = std::chrono::steady_clock::now();
    auto set = client.request(R"({"command":"set","pid":501,"gain":0.7})");
    ASSERT_TRUE(set.has_value());
    EXPECT_TRUE(set->starts_with(R"({"status":"ok")")) << *set;
    ASSERT_TRUE(wait_for([&] { return read_file(state_file()).find(R"("gain": 0.7,)") != std::string::npos; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 750ms);
    expect_saved_with_gain(0.7f);
  }
  stop();
  expect_saved_with_gain(0.7f);

  start();
  Client client(socket_);
  auto got = client.request(R"({"command":"get","pid":501})");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find(R"("gain":0.699999988079071)"), std::string::npos) << *got;
  EXPECT_NE(got->find(R"("pinned":true)"), std::string::npos) << *got;
}

TEST_F(DaemonRestart, BrokenFilesStartFromDefaultsAndAreReplacedOnSave) {
  for (const std::string& broken : {std::string("{ \"settings\": "), std::string()}) {
    SCOPED_TRACE(broken.empty() ? "empty" : "corrupt");
    write_file(state_file(), broken);
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "logs");
    start();
    EXPECT_TRUE(wait_for([&] { return log_count("Failed to deserialize state file (") == 1; }));
    stop();
    EXPECT_EQ(log_count("Failed to deserialize state file ("), 1u);
    const std::string saved = read_file(state_file());
    auto state = kestrella_daemon::state::shared::SharedState::from_snapshot_json(saved);
    ASSERT_TRUE(state.has_value()) << saved;
    EXPECT_TRUE((*state->apps->try_lock())->settings.empty());
  }
}

// A first launch waits a few seconds for the devices to settle before it
// chooses the output device. The plug-in registers in that wait and is given
// a device to play on at once; a launch stopped then (in order, or killed
// after a save) must not take that stand-in for its choice: the next start
// is a first launch again, chooses, and is done.
TEST_F(DaemonRestart, AFirstLaunchCutShortInItsWaitIsMadeAgainAtTheNextStart) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed after a save" : "stopped in order");
    // No state file, nor any copy of one.
    fs::remove_all(daemon_->support_dir());
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "logs");
    start();
    ASSERT_TRUE(wait_for([&] { return log_count("Fresh install: waiting for devices") == 1; }, 10s))
        << daemon_->log_text();
    {
      daemon_test::SocketClient plugin;
      ASSERT_TRUE(plugin.connect(socket_));
      ASSERT_TRUE(plugin.send_line(
          R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37"})"));
      ASSERT_TRUE(wait_for([&] { return log_count("(context: driver_reconnection") == 1; }, 10s))
          << daemon_->log_text();
      if (killed) {
        // What the debounced save wrote after the registration's switch is
        // all a killed daemon leaves.
        ASSERT_TRUE(wait_for([&] { return fs::exists(state_file()); }, 10s)) << daemon_->log_text();
        ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
        ASSERT_TRUE(daemon_->wait_exit(15s).has_value());
      } else {
        stop();
      }
    }
    // The wait had not ended: the launch had not chosen.
    ASSERT_EQ(log_count("marked as fresh_install_complete"), 0u) << daemon_->log_text();

    start();
    EXPECT_TRUE(wait_for([&] { return log_count("Fresh install: waiting for devices") == 2; }, 10s))
        << read_file(state_file()) << daemon_->log_text();
    ASSERT_TRUE(wait_for([&] { return log_count("marked as fresh_install_complete") == 1; }, 20s))
        << daemon_->log_text();
    ASSERT_TRUE(wait_for(
        [&] {
          const auto saved = kestrella_daemon::state::shared::SharedState::from_snapshot_json(read_file(state_file()));
          if (!saved) return false;
          auto config = saved->device_config->try_lock();
          return (*config)->fresh_install_complete && (*config)->output_device.has_value();
        },
        10s))
        << read_file(state_file());
    stop();
  }
}

}  // namespace
