#pragma once
// The daemon's shared state. Copying a SharedState copies handles to the same
// state. Holds the fields that the runtime, its background tasks and shutdown
// use; the per-application registry fills in with the request handling.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "audio_ring/buffer.hpp"
#include "kestrella_async/mutex.hpp"

namespace kestrella_daemon::state::shared {

enum class DeviceSwitchingStrategy { FollowSystem, Auto, Manual };

struct KnownDevice {
  std::string device_uid;
  std::string device_name;
  bool is_bluetooth = false;
  bool excluded = false;
};

struct DeviceConfig {
  std::optional<std::string> output_device;
  std::optional<std::string> previous_output_device;
  bool enabled = true;
  bool auto_manage_output_device = true;
  bool fresh_install_complete = false;
  DeviceSwitchingStrategy device_switching_strategy = DeviceSwitchingStrategy::FollowSystem;
  std::map<std::string, KnownDevice> known_devices;
  std::uint32_t sample_rate = 48000;
};

struct AppRegistry {
  std::set<std::uint32_t> currently_playing;
  std::set<std::uint32_t> pending_auto_add;
};

// The daemon's playback object; the audio-output subsystem supplies it.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
};

struct AudioOutputState {
  std::unique_ptr<AudioOutput> output;
  std::optional<std::chrono::steady_clock::time_point> last_created;
};

using RingBuffer = audio_ring::buffer::SharedMemoryRingBuffer;

// The optional ring, replaced as a whole by set_ring_buffer.
struct RingSlot {
  std::optional<RingBuffer> ring;
};

class ProcessLookup {
 public:
  bool is_alive(std::uint32_t pid) const;
};

class SharedState {
 public:
  // Defaults: no applications, no devices, sample rate 48000, auto-manage on,
  // fresh install not complete, no ring.
  static SharedState create();
  // Builds a state from the state file's text, or the decoder's message.
  static std::expected<SharedState, std::string> from_snapshot_json(std::string_view text);

  // Puts the ring created at start-up into a new slot; the old slot is released.
  void set_ring_buffer(RingBuffer ring);
  std::shared_ptr<RingSlot> ring_slot() const { return *ring_buffer; }

  std::shared_ptr<kestrella_async::Mutex<AppRegistry>> apps;
  std::shared_ptr<kestrella_async::Mutex<AudioOutputState>> audio_output;
  std::shared_ptr<kestrella_async::Mutex<DeviceConfig>> device_config;
  std::shared_ptr<std::shared_ptr<RingSlot>> ring_buffer;
  std::shared_ptr<std::atomic<std::uint64_t>> last_reattach_request_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> last_driver_message_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> health_check_suspended_at_ms;
  std::shared_ptr<std::atomic<bool>> is_system_sleeping;
  std::shared_ptr<ProcessLookup> process_lookup;

 private:
  SharedState();
};

namespace ring_buffer {

// Stores the consumer-ready flag in the ring header; nothing without a ring.
void set_consumer_ready(const std::shared_ptr<RingSlot>& slot, bool ready);

}  // namespace ring_buffer

}  // namespace kestrella_daemon::state::shared
