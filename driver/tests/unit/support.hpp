#pragma once
// Helpers for the tests that link the plug-in's code: a recording host, a
// recording daemon link, and resets of the process-wide state.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrella_driver/plugin/state/activity.hpp"
#include "kestrella_driver/plugin/state/daemon_link.hpp"
#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"
#include "platform/audio_server_plugin.h"

namespace driver_test {

namespace state = kestrella_driver::plugin::state;

struct Notification {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// A host interface whose PropertiesChanged records every address.
class RecordingHost {
 public:
  RecordingHost() {
    iface_.PropertiesChanged = &RecordingHost::properties_changed;
    // The callback finds its recorder through this one static pointer, so keep a single recorder
    // alive at a time: a second one takes over the notifications, and destroying either stops the
    // recording.
    instance() = this;
  }
  ~RecordingHost() { instance() = nullptr; }
  AudioServerPlugInHostRef ref() const { return &iface_; }
  // Swaps the list for an empty one under the lock, so a notification is returned once and the
  // next call yields just what came since.
  std::vector<Notification> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  static RecordingHost*& instance() {
    static RecordingHost* current = nullptr;
    return current;
  }
  static OSStatus properties_changed(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                                     const AudioObjectPropertyAddress addresses[]) {
    RecordingHost* self = instance();
    // With no recorder alive the notification is dropped, yet the caller still gets success.
    if (self == nullptr) return 0;
    std::lock_guard lock(self->mutex_);
    // A call with three addresses becomes three entries for the same object, in the order given;
    // the address's element is not kept.
    for (UInt32 i = 0; i < count; ++i) self->seen_.push_back({object, addresses[i].mSelector, addresses[i].mScope});
    return 0;
  }
  AudioServerPlugInHostInterface iface_{};
  std::mutex mutex_;
  std::vector<Notification> seen_;
};

// A daemon link that records the messages it is handed.
class RecordingLink final : public state::DaemonLink {
 public:
  // Held through a shared_ptr, so a test that keeps its own reference can read the messages even
  // after the link is destroyed.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  explicit RecordingLink(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void audio_stream_started(std::uint32_t pid, std::uint32_t stream) override {
    add("audio_stream_started " + std::to_string(pid) + " " + std::to_string(stream));
  }
  void audio_stream_stopped(std::uint32_t pid, std::uint32_t stream) override {
    add("audio_stream_stopped " + std::to_string(pid) + " " + std::to_string(stream));
  }
  // std::to_string prints six decimals, so 0.5 is logged as "volume_changed 0.500000"; expected
  // strings must match that.
  void volume_changed(float v) override { add("volume_changed " + std::to_string(v)); }
  void mute_changed(bool m) override { add(std::string("mute_changed ") + (m ? "true" : "false")); }
  void request_audio_output() override { add("request_audio_output"); }
  void host_format_change(const kestrella_driver_protocol::AudioFormat& f,
                          kestrella_driver_protocol::FormatChangeTrigger t) override {
    add("host_format_change " + std::to_string(f.sample_rate) + " " + std::to_string(int(f.bit_depth)) + " " +
        std::to_string(f.channels) + " " + std::string(kestrella_driver_protocol::debug_name(t)));
  }

 private:
  void add(std::string m) {
    std::lock_guard lock(log_->mutex);
    log_->messages.push_back(std::move(m));
  }
  std::shared_ptr<Log> log_;
};

// Clears slot by slot, not in one atomic step, so call it while no other thread is using the
// tables.
inline void reset_client_tables() {
  namespace a = state::activity;
  for (std::size_t i = 0; i < a::TABLE_SIZE; ++i) {
    a::CLIENT_IDS[i] = 0;
    a::CLIENT_PIDS[i] = 0;
    a::CLIENT_CACHED_GAIN[i].value = 1.0f;
    a::CLIENT_CACHED_MUTE[i] = 0;
    a::SLOT_PIDS[i] = 0;
    a::PID_ACTIVITY_COUNTS[i] = 0;
  }
}

// Back to the state at load (the clock and diagnostics threads, once started,
// keep running), with the timebase 1/1 so that the timing is ready.
inline void reset_plugin() {
  reset_client_tables();
  {
    // The inner block ends the write access before the remaining resets run.
    auto s = state::PLUGIN_STATE().write();
    *s = state::PluginState{};
  }
  state::PENDING_START_IO = 0;
  state::PENDING_STOP_IO = 0;
  state::DEFERRED_IO_COUNT = 0;
  state::globals::MASTER_VOLUME = 1.0f;
  state::globals::MASTER_MUTE = false;
  state::globals::SYSTEM_SLEEPING = false;
  state::globals::INPUT_STREAM_ACTIVE = false;
  state::globals::OUTPUT_STREAM_ACTIVE = false;
  // The timebase has to come before the format: without one, update_format stores the format word
  // but leaves the timing unavailable.
  state::timing::FORMAT_STATE.set_timebase(1, 1);
  state::timing::FORMAT_STATE.update_format(48000, 512, 32, 2);
  state::timing::NATIVE_SAMPLE_RATE_MODE = true;
  while (state::timing::io_runs_in_progress() > 0) state::timing::note_io_stopped();
  // The loop above first ends runs an earlier test left open, since a run still counted would keep
  // its latched channel count.
  state::timing::IO_ACTIVE = false;
}

// The predicate is tested before the deadline, so it runs at least once even with a zero timeout,
// and a condition that turns true during the last sleep still counts.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace driver_test
