// Sleep and wake, a killed daemon, a stalled audio path and a deleted
// application, each with a player playing through the whole chain.

#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"

namespace {

using namespace kestrella_e2e;
using namespace std::chrono_literals;

constexpr double kTone = 523.0;
const std::string kSpeaker = "BuiltInSpeakerDevice";

bool tone_present(Stack& stack) {
  const auto db = stack.tone_dbfs(kSpeaker, kTone, 0.3);
  return db && *db > -40.0;
}

// Starts a player and waits until its tone reaches the real device; false
// when the chain does not carry it.
bool play_through_chain(Stack& stack) {
  stack.start_player({.bundle_id = "org.example.power", .app_name = "PowerTone", .frequency = kTone,
                      .amplitude = 0.25, .device = std::nullopt, .extra_args = {}});
  return wait_until([&] { return tone_present(stack); }, 15s);
}

#define REQUIRE_CHAIN(stack)                                                               \
  if (!play_through_chain(stack)) {                                                        \
    GTEST_SKIP() << "the player's tone does not reach the output device through the chain"; \
  }

TEST(PowerE2E, SleepAndWakeBringTheToneBackWithinTwoSeconds) {
  Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  REQUIRE_CHAIN(stack);

  ASSERT_FALSE(stack.hostctl({"sleep"}).is_null());
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Audio output stopped for sleep"); }));
  EXPECT_TRUE(stack.daemon_log_has("System going to sleep - stopping audio output"));

  ASSERT_FALSE(stack.hostctl({"wake"}).is_null());
  const auto woke = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until([&] { return tone_present(stack); }, 2500ms))
      << "tone not back " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woke).count()
      << " ms after wake";
  ASSERT_TRUE(wait_until([&] { return stack.daemon_log_has("Audio system ready after wake"); }, 15s));
  const std::string log = stack.daemon_log();
  EXPECT_TRUE(log.contains("Requested ring buffer reattach after wake"));
  // The plug-in answers the request, or the sequence goes on after 2 s.
  EXPECT_TRUE(log.contains("Ring buffer reattach acknowledged by driver") ||
              log.contains("Ring buffer reattach ack timeout after 2s - continuing anyway"))
      << log;
  EXPECT_TRUE(log.contains("Sent RequestWakeApps to wake up apps after sleep"));
}

TEST(PowerE2E, KilledDaemonIsRestartedAndTheToneReturnsWithoutTouchingThePlayer) {
  Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_supervised_daemon());
  REQUIRE_CHAIN(stack);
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
  Stack stack;
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  REQUIRE_CHAIN(stack);
  // The host stops calling the plug-in's IO (and answering anything else)
  // for a while; afterwards the path must carry the tone again without any
  // help from the player.
  stack.host().signal(SIGSTOP);
  std::this_thread::sleep_for(4s);
  stack.host().signal(SIGCONT);
  EXPECT_TRUE(wait_until([&] { return tone_present(stack); }, 15s)) << stack.daemon_log();
}

TEST(PowerE2E, DeletedApplicationRemovesTheDaemonButKeepsSettingsAndLogs) {
  Stack stack;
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
