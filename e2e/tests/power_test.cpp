// Sleep and wake, a killed daemon, a stalled audio path and a deleted
// application, each with a player playing through the whole chain.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "audio_ring/buffer.hpp"
#include "kestrella_e2e/stack.hpp"
#include "platform/paths.h"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;

constexpr double kPowerTone = 523.0;
const std::string kPowerSpeaker = "spk";

// One built-in speaker: the daemon's only choice of output device.
StackOptions power_speaker_machine() { return one_device_machine(kPowerSpeaker, "bltn"); }

bool tone_present(Stack& stack) {
  const auto db = stack.tone_dbfs(kPowerSpeaker, kPowerTone, 0.3);
  return db && *db > -40.0;
}

// Starts a player on the virtual device, so that its tone reaches the
// speaker only through plug-in, ring and daemon; true once it does.
bool play_through_chain(Stack& stack) {
  stack.start_player({.bundle_id = "org.example.power",
                      .app_name = "PowerTone",
                      .frequency = kPowerTone,
                      .amplitude = 0.25,
                      .device = "io.kestrella.device",
                      .extra_args = {}});
  return wait_until([&] { return tone_present(stack); }, 15s);
}

// The daemon's ring as the plug-in finds it, mapped read-only: the header
// fields a test needs, read the way the two ends read them.
class RingView {
 public:
  explicit RingView(const std::filesystem::path& platform_root) {
    const std::string name = mapped_ring_name(platform_root);
    const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    void* at = ::mmap(nullptr, audio_ring::buffer::kSharedSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at != MAP_FAILED) header_ = static_cast<const audio_ring::buffer::RingBufferHeader*>(at);
  }
  ~RingView() {
    if (header_ != nullptr)
      ::munmap(const_cast<audio_ring::buffer::RingBufferHeader*>(header_), audio_ring::buffer::kSharedSize);
  }
  RingView(const RingView&) = delete;
  RingView& operator=(const RingView&) = delete;

  bool mapped() const { return header_ != nullptr; }
  std::uint32_t creator_pid() const {
    return static_cast<std::uint32_t>(__atomic_load_n(&header_->session_id, __ATOMIC_ACQUIRE) >> 32);
  }
  std::uint32_t epoch() const { return __atomic_load_n(&header_->epoch, __ATOMIC_ACQUIRE); }
  bool consumer_ready() const { return __atomic_load_n(&header_->consumer_ready, __ATOMIC_ACQUIRE) != 0; }

 private:
  // The name every process of the private tree maps "/kestrella_audio_ring" to.
  static std::string mapped_ring_name(const std::filesystem::path& platform_root) {
    const char* before = std::getenv("PLATFORM_ROOT");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("PLATFORM_ROOT", platform_root.c_str(), 1);
    std::string name = platform::map_shm_name("/kestrella_audio_ring");
    if (saved) {
      ::setenv("PLATFORM_ROOT", saved->c_str(), 1);
    } else {
      ::unsetenv("PLATFORM_ROOT");
    }
    return name;
  }

  const audio_ring::buffer::RingBufferHeader* header_ = nullptr;
};

void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
}

// How soon the tone is back is printed as a figure: a loaded machine may
// take longer, and that is not what this test judges.
TEST(PowerE2E, SleepAndWakeBringTheToneBack) {
  Stack stack(power_speaker_machine());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(play_through_chain(stack)) << stack.daemon_log();
  const RingView ring(stack.root());
  ASSERT_TRUE(ring.mapped());
  const auto daemon_pid = static_cast<std::uint32_t>(stack.daemon().pid());
  EXPECT_EQ(ring.creator_pid(), daemon_pid);
  EXPECT_TRUE(ring.consumer_ready());

  ASSERT_FALSE(stack.hostctl({"sleep"}).is_null());
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Audio output stopped for sleep"); }));
  EXPECT_TRUE(stack.daemon_log_has("System going to sleep - stopping audio output"));
  EXPECT_FALSE(ring.consumer_ready());
  const std::uint32_t epoch_asleep = ring.epoch();
  // Asleep, the speaker falls silent; what it plays after the wake is new.
  ASSERT_TRUE(wait_until([&] { return !tone_present(stack); }, 3s));

  const auto woke = std::chrono::steady_clock::now();
  ASSERT_FALSE(stack.hostctl({"wake"}).is_null());
  const bool back = wait_until([&] { return tone_present(stack); }, 20s);
  const auto back_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woke).count();
  ::testing::Test::RecordProperty("tone_back_ms", std::to_string(back_ms));
  std::cout << "[ FIGURE   ] wake to tone: " << back_ms << " ms\n";
  EXPECT_TRUE(back) << "tone not back " << back_ms << " ms after wake\n" << stack.daemon_log();
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Audio system ready after wake"); }, 15s));
  EXPECT_EQ(ring.epoch(), epoch_asleep + 1);
  EXPECT_TRUE(ring.consumer_ready());

  const std::string log = stack.daemon_log();
  expect_in_order(log, {"Requested ring buffer reattach after wake", "Ring buffer reattach acknowledged by driver",
                        "Sent RequestWakeApps to wake up apps after sleep", "Audio system ready after wake"});
  // What the plug-in received, in order, from the sleep on.
  const std::string driver = stack.driver_log();
  const auto from = driver.find("Driver IPC: System will sleep - pausing ring buffer writes");
  ASSERT_NE(from, std::string::npos) << driver;
  expect_in_order(
      driver.substr(from),
      {"Driver IPC: Ring buffer reattach requested by daemon (pid=" + std::to_string(daemon_pid) + ")",
       "Driver IPC: System woke - resuming ring buffer writes", "Driver IPC: Wake apps requested by daemon"});
}

TEST(PowerE2E, KilledDaemonIsRestartedAndTheToneReturnsWithoutTouchingThePlayer) {
  Stack stack(power_speaker_machine());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  ASSERT_TRUE(play_through_chain(stack)) << stack.daemon_log();
  const auto first = stack.supervised_daemon_pid();
  ASSERT_TRUE(first.has_value());
  ::kill(*first, SIGKILL);
  std::optional<pid_t> second;
  ASSERT_TRUE(wait_until(
      [&] {
        second = stack.supervised_daemon_pid();
        return second && *second != *first;
      },
      20s));
  EXPECT_TRUE(wait_until([&] { return tone_present(stack); }, 20s));
}

TEST(PowerE2E, StalledAudioPathIsRecoveredAndTheToneReturns) {
  Stack stack(power_speaker_machine());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(play_through_chain(stack)) << stack.daemon_log();
  const std::size_t driver_before = stack.driver_log().size();
  // The server stops calling the plug-in's IO; the speaker keeps playing
  // what the daemon gives it, which is silence once the ring runs dry.
  ASSERT_FALSE(stack.hostctl({"stall", "5000"}).is_null());
  EXPECT_TRUE(wait_until([&] { return !tone_present(stack); }, 3s));
  // The health monitor repairs whichever it notices first: an output that
  // plays only silence while an application plays is recreated, or a ring
  // that stopped growing is re-attached and then the output recreated.
  // Either way the plug-in is asked to wake the applications.
  const auto recovered = [&] {
    const std::string log = stack.daemon_log();
    const bool silence = log.contains(
                             "Audio health monitor: Sustained silence detected with 1 apps with active "
                             "streams, triggering AudioOutput recreation (attempt 1/3)") &&
                         log.contains("Audio health monitor: AudioOutput recreated successfully");
    const bool stagnation =
        log.contains(
            "Audio health monitor: Ring buffer writes stagnant for 2000ms while 1 apps have active streams, "
            "requesting reattach") &&
        log.contains(
            "Audio health monitor: Ring buffer writes still stagnant after reattach (3000ms), triggering "
            "full recovery") &&
        log.contains("Audio health monitor: AudioOutput recreated for data flow recovery");
    return silence || stagnation;
  };
  EXPECT_TRUE(wait_until(recovered, 6s)) << stack.daemon_log();
  EXPECT_TRUE(wait_until([&] {
    return stack.driver_log().find("Driver IPC: Wake apps requested by daemon", driver_before) != std::string::npos;
  }));
  // Once the server serves the plug-in again, the tone is back.
  EXPECT_TRUE(wait_until([&] { return tone_present(stack); }, 10s)) << stack.daemon_log();
}

TEST(PowerE2E, DeletedApplicationRemovesTheDaemonButKeepsSettingsAndLogs) {
  Stack stack(power_speaker_machine());
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("App lifecycle monitor started (vnode watching)"); }));
  const auto pid = stack.supervised_daemon_pid();
  ASSERT_TRUE(pid.has_value());

  std::filesystem::remove_all(stack.root() / "Applications" / "Kestrella.app");
  ASSERT_TRUE(wait_until([&] { return ::kill(*pid, 0) != 0; }, 30s)) << stack.daemon_log();
  EXPECT_FALSE(std::filesystem::exists(stack.installed_daemon()));
  EXPECT_FALSE(std::filesystem::exists(stack.launch_agent()));
  EXPECT_FALSE(std::filesystem::exists(stack.socket()));
  EXPECT_FALSE(stack.supervised_daemon_pid().has_value());  // unloaded, not restarted
  EXPECT_TRUE(std::filesystem::exists(stack.log_dir()));
  const std::string log = stack.daemon_log();
  EXPECT_TRUE(log.contains("Kestrella.app has been removed - initiating self-cleanup"));
  EXPECT_TRUE(log.contains("Cleanup complete - unloading daemon"));
}

}  // namespace
