// The audio server hangs (its process stopped for thirty seconds) under the
// whole system with the real interface, read through AT-SPI as a reader
// does: the panel names the audio system, not the daemon, and keeps its
// rows; the interface never restarts the daemon (the supervisor shows the
// same process before and after); fresh connections are answered all
// through; and once the server answers again the banner goes and a volume
// set on the panel is heard on the device.
#include <gtest/gtest.h>

#include <QThread>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "app_process_support.hpp"
#include "atspi_session.hpp"
#include "kestrella_client_protocol/request.hpp"
#include "kestrella_e2e/line_client.hpp"
#include "kestrella_ui/testing/atspi.hpp"

namespace {

using namespace std::chrono_literals;
using app_e2e::describe;
using kestrella_client_protocol::Request;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using kestrella_e2e::wait_until;
using kestrella_ui::testing::AtspiElement;
using Clock = std::chrono::steady_clock;

constexpr double kTone = 440.0;
constexpr double kAmplitude = 0.25;
// How long the audio server stays stopped: past the interface's limit for
// a daemon it hears nothing from (25 s), so a daemon whose heartbeats wait
// for the audio server would be taken for hung.
constexpr auto kStopped = 30s;
// The bound for one fresh connection's ping. An unblocked daemon answers in
// milliseconds; a daemon blocked by the stopped server answers only after
// it resumes, twenty seconds on. The bound leaves a loaded two-core machine
// room while still telling the one from the other.
constexpr auto kAnswered = 2500ms;

const QString kAudioBanner = QStringLiteral("Issue: The audio system is not responding");
const QString kMusicRow = QStringLiteral("Music volume");

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Fresh connections, one after another on a thread of their own, each
// waiting for the daemon's snapshot and then a ping: how long each took,
// and the first that got no answer within the bound.
class Pinger {
 public:
  explicit Pinger(std::filesystem::path socket) : socket_(std::move(socket)), thread_([this] { run(); }) {}
  ~Pinger() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Clock::duration> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  std::string failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void run() {
    const auto began = Clock::now();
    while (!done_) {
      const auto start = Clock::now();
      auto client = LineClient::connect(socket_, kAnswered);
      std::string failed;
      if (!client) {
        failed = "connect";
      } else if (!client->wait_push("full_state_snapshot", kAnswered)) {
        failed = "snapshot";
      } else if (const auto reply = client->command(Request{Request::Ping{}}, kAnswered);
                 !reply || reply->value("status", std::string()) != "ok") {
        failed = "ping";
      }
      const auto took = Clock::now() - start;
      {
        std::lock_guard lock(mutex_);
        if (failed.empty()) {
          times_.push_back(took);
        } else if (failure_.empty()) {
          failure_ = "no answer to the " + failed + " of a fresh connection at +" + std::to_string(ms(start - began)) +
                     " ms (waited " + std::to_string(ms(took)) + " ms)";
        }
      }
      std::this_thread::sleep_for(200ms);  // pacing only
    }
  }

  std::filesystem::path socket_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<Clock::duration> times_;
  std::string failure_;
  std::thread thread_;
};

struct StallSession : app_e2e::AtspiSession {
  std::uint32_t music = 0;

  std::string start() {
    stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"output_device", "spk"}});
    if (!stack->start_host() || !stack->start_supervised_daemon()) return "the stack did not start";
    auto& player = stack->start_player({.bundle_id = "com.example.music",
                                        .app_name = "Music",
                                        .frequency = kTone,
                                        .amplitude = kAmplitude,
                                        .device = "io.kestrella.device",
                                        .extra_args = {}});
    music = static_cast<std::uint32_t>(player.pid());
    return launchApp();
  }

  bool showing(const std::vector<AtspiElement>& all, const QString& name) const {
    return std::any_of(all.begin(), all.end(),
                       [&](const AtspiElement& e) { return e.name == name && e.has(QStringLiteral("showing")); });
  }
  std::optional<double> level() { return stack->tone_dbfs("spk", kTone, 0.5); }
  bool levelNear(double dbfs, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          const auto l = level();
          return l && std::abs(*l - dbfs) < 1.0;
        },
        limit);
  }
};

TEST(AudioServerStallAtspi, TheBannerNamesTheAudioSystemAndTheDaemonIsNeitherRestartedNorDeaf) {
  StallSession s;
  if (const std::string why = s.start(); !why.empty()) GTEST_FAIL() << why;
  const auto row = s.atspi->waitFor(
      s.root, [](const AtspiElement& e) { return e.role == QStringLiteral("slider") && e.name == kMusicRow; }, 30s);
  ASSERT_TRUE(row) << describe(s.atspi->walk(s.root)) << s.app->log();
  // The tone plays at unity before: the reference for the change after.
  std::optional<double> before;
  ASSERT_TRUE(wait_until(
      [&] {
        before = s.level();
        return before && *before > -40.0;
      },
      20s))
      << s.stack->daemon_log();
  const auto daemon = s.stack->supervised_daemon_pid();
  ASSERT_TRUE(daemon.has_value());
  const std::size_t lostBefore = s.app->count("Connection lost to daemon");

  std::optional<Clock::duration> bannerAfter;
  std::string rowsGone;
  bool bannerLeft = false;
  {
    kestrella_e2e::StoppedProcess host(s.stack->host().pid());
    ASSERT_TRUE(host.stopped);
    const auto stoppedAt = Clock::now();
    Pinger pinger(s.stack->socket());
    // The panel as a reader finds it, all through the stall.
    while (Clock::now() - stoppedAt < kStopped) {
      const auto all = s.atspi->walk(s.root);
      const bool banner = s.showing(all, kAudioBanner);
      if (banner && !bannerAfter) bannerAfter = Clock::now() - stoppedAt;
      if (!banner && bannerAfter) bannerLeft = true;
      if (!s.showing(all, kMusicRow) && rowsGone.empty()) {
        rowsGone = "at +" + std::to_string(ms(Clock::now() - stoppedAt)) + " ms:\n" + describe(all);
      }
      QThread::msleep(250);
    }
    pinger.stop();
    const auto times = pinger.times();
    ASSERT_TRUE(pinger.failure().empty()) << pinger.failure() << "\n" << s.stack->daemon_log();
    ASSERT_FALSE(times.empty());
    const auto slowest = *std::max_element(times.begin(), times.end());
    const auto overOne = std::count_if(times.begin(), times.end(), [](Clock::duration d) { return d > 1s; });
    std::cout << "[ FIGURE   ] " << times.size() << " fresh connections answered while stopped; slowest " << ms(slowest)
              << " ms; " << overOne << " over 1 s; banner after " << (bannerAfter ? ms(*bannerAfter) : -1) << " ms"
              << std::endl;
    ASSERT_TRUE(bannerAfter.has_value()) << "no \"" << kAudioBanner.toStdString() << "\" while stopped\n"
                                         << describe(s.atspi->walk(s.root)) << s.app->log();
  }
  const auto resumedAt = Clock::now();
  EXPECT_FALSE(bannerLeft) << "the banner came and went while the server stayed stopped\n" << s.app->log();
  EXPECT_TRUE(rowsGone.empty()) << "the row left the panel while the server was stopped " << rowsGone;
  // The interface stayed connected and restarted nothing: the daemon is
  // the one from before.
  EXPECT_EQ(s.app->count("Connection lost to daemon"), lostBefore) << s.app->log() << s.stack->daemon_log();
  EXPECT_EQ(s.app->count("attempting kickstart"), 0u) << s.app->log();
  EXPECT_EQ(s.app->count("Daemon process restarted via kickstart"), 0u) << s.app->log();
  EXPECT_EQ(s.stack->supervised_daemon_pid(), daemon);

  // The server answers again: the banner goes, and a change made on the
  // panel is heard.
  ASSERT_TRUE(wait_until([&] { return !s.showing(s.atspi->walk(s.root), kAudioBanner); }, 15s))
      << describe(s.atspi->walk(s.root)) << s.app->log();
  std::cout << "[ FIGURE   ] banner gone " << ms(Clock::now() - resumedAt) << " ms after the server resumed"
            << std::endl;
  const auto slider = s.atspi->waitFor(
      s.root, [](const AtspiElement& e) { return e.role == QStringLiteral("slider") && e.name == kMusicRow; }, 10s);
  ASSERT_TRUE(slider);
  ASSERT_TRUE(s.atspi->setCurrentValue(slider->ref, 50));
  EXPECT_TRUE(s.levelNear(*before - 6.02, 20s))
      << "level " << s.level().value_or(-999) << " dBFS, before " << *before << "\n"
      << s.stack->daemon_log();
  EXPECT_EQ(s.stack->supervised_daemon_pid(), daemon);
}

}  // namespace
