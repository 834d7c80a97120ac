#pragma once
// Scripting the in-process machine that the audio-object, audio-queue and
// power functions use when AUDIOHOST_SOCKET is not set: unit tests of code
// that talks to audio devices run without any host process.
//
//   platform::testing::InProcessAudioSystem::reset();            // fresh machine
//   auto& model = platform::testing::InProcessAudioSystem::model();
//   model.set_default_output("USB-DAC-0001");                     // "from outside"
//   model.inject_failure({.target = "USB-DAC-0001", .selector = FourCC("uid "), .count = 2});
//   platform::testing::InProcessAudioSystem::sleep();             // will-sleep, wait for acks

#include <chrono>
#include <memory>
#include <vector>

#include "platform/power.h"
#include "platform_hal/model.hpp"

namespace platform::testing {

struct SleepReport {
  std::vector<io_connect_t> acknowledged;  // answered in time
  std::vector<io_connect_t> timed_out;     // did not answer
  bool vetoed = false;                     // a can-sleep question was refused: no sleep
};

class InProcessAudioSystem {
 public:
  // Replaces the machine with a fresh one built from `config`. Listeners,
  // running streams and power registrations of the old one are dropped.
  static void reset(hal::SystemConfig config = hal::default_system_config());
  // The current machine (valid until the next reset).
  static hal::AudioSystemModel& model();
  static std::shared_ptr<hal::AudioSystemModel> shared_model();

  // Power events to every registered process: optionally can-sleep first
  // (which may be vetoed), then will-sleep, waiting up to `ack_timeout` for
  // the acknowledgements; the devices then stop playing until wake().
  static SleepReport sleep(std::chrono::milliseconds ack_timeout = std::chrono::milliseconds(2000),
                           bool ask_first = false);
  // Will-power-on, then has-powered-on; the devices play again.
  static void wake();
  [[nodiscard]] static std::size_t power_registrations();

  // Waits until every listener call for the changes made so far has run.
  static void flush_notifications();
  [[nodiscard]] static std::size_t listener_count();
};

}  // namespace platform::testing
