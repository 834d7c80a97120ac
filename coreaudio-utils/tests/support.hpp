#pragma once
// Shared by the unit tests: a fresh in-process machine per test, a
// controllable clock and sleep, and polling with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio_utils/testing.hpp"
#include "platform_coreaudio/testing.hpp"
#include "platform_hal/config.hpp"
#include "platform_hal/model.hpp"

namespace coreaudio_test {

using namespace std::chrono_literals;
using platform::hal::DeviceConfig;
using platform::hal::FailureOp;
using platform::hal::FailureSpec;
using platform::hal::SystemConfig;
using platform::testing::InProcessAudioSystem;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

inline DeviceConfig device(std::string uid, std::string name = "") {
  DeviceConfig config;
  config.name = name.empty() ? uid : std::move(name);
  config.uid = std::move(uid);
  return config;
}

// A clock that moves only when told, and a sleep that moves it (and records
// what was asked), so timing rules are tested without real waits.
struct FakeTime {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static coreaudio_utils::testing::Instant& instant() {
    static coreaudio_utils::testing::Instant now{std::chrono::hours(1)};
    return now;
  }
  static std::vector<std::chrono::milliseconds>& sleeps() {
    static std::vector<std::chrono::milliseconds> s;
    return s;
  }
  static coreaudio_utils::testing::Instant now() {
    std::lock_guard lock(mutex());
    return instant();
  }
  // Runs (outside the lock) at every sleep, e.g. to change the machine
  // while the code under test waits.
  static std::function<void()>& on_sleep() {
    static std::function<void()> hook;
    return hook;
  }
  static void sleep(std::chrono::milliseconds duration) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex());
      sleeps().push_back(duration);
      instant() += duration;
      hook = on_sleep();
    }
    if (hook) hook();
  }
  static void advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex());
    instant() += duration;
  }
  static std::vector<std::chrono::milliseconds> taken_sleeps() {
    std::lock_guard lock(mutex());
    return sleeps();
  }
  static void install() {
    {
      std::lock_guard lock(mutex());
      sleeps().clear();
      on_sleep() = nullptr;
      instant() = coreaudio_utils::testing::Instant{std::chrono::hours(1)};
    }
    coreaudio_utils::testing::set_clock(&FakeTime::now);
    coreaudio_utils::testing::set_sleeper(&FakeTime::sleep);
  }
  static void uninstall() {
    coreaudio_utils::testing::set_clock(nullptr);
    coreaudio_utils::testing::set_sleeper(nullptr);
  }
};

// Every test starts on a fresh in-process machine (never a host process)
// with fake time.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("AUDIOHOST_SOCKET");
    FakeTime::install();
    InProcessAudioSystem::reset(config());
  }
  void TearDown() override {
    InProcessAudioSystem::reset();
    FakeTime::uninstall();
  }
  // The machine of the test; the built-in one unless overridden.
  virtual SystemConfig config() { return platform::hal::default_system_config(); }

  static platform::hal::AudioSystemModel& model() { return InProcessAudioSystem::model(); }
  static AudioObjectID id_of(const std::string& uid) { return model().device_id(uid); }
  static void fail(std::string target, AudioObjectPropertySelector selector, OSStatus status, int count = 1,
                   FailureOp op = FailureOp::get) {
    model().inject_failure(
        FailureSpec{.target = std::move(target), .selector = selector, .op = op, .status = status, .count = count});
  }
};

}  // namespace coreaudio_test
