#pragma once
// The daemon's shared state. Copying a SharedState copies handles to the same
// state. Holds the fields that the runtime, its background tasks and shutdown
// use; the per-application registry fills in with the request handling.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "audio_ring/buffer.hpp"
#include "kestrella_async/mutex.hpp"
#include "kestrella_core/diagnostics.hpp"
#include "kestrella_daemon/audio_output.hpp"
#include "kestrella_daemon/state/shared/app_metadata.hpp"
#include "kestrella_daemon/state/shared/audio_server_link.hpp"
#include "kestrella_daemon/state/shared/device_config.hpp"
#include "kestrella_daemon/state/shared/own_default_changes.hpp"
#include "kestrella_daemon/state/shared/registry.hpp"
#include "macos_process_info/process_info.hpp"

namespace kestrella_daemon::state::shared {

// The daemon's player of the ring on the real output device.
using AudioOutput = audio_output::AudioOutput;

struct AudioOutputState {
  std::unique_ptr<AudioOutput> output;
  std::optional<kestrella_core::diagnostics::DriverExtendedDiagnostics> driver_diagnostics;
  std::optional<Instant> last_created;
  // The device that creation was for, when known: the debounce holds back
  // only a repeated creation for the same device, never a switch to another.
  std::optional<std::optional<std::string>> last_created_for;
  // A debounced creation is waiting for its window to end (one at a time).
  bool recreation_deferred = false;
};

using RingBuffer = audio_ring::buffer::SharedMemoryRingBuffer;

// The optional ring, replaced as a whole by set_ring_buffer.
struct RingSlot {
  std::optional<RingBuffer> ring;
};

// Monotonic time source of the state; tests substitute their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Zero when `since` lies in the future.
  std::chrono::steady_clock::duration elapsed(Instant since) const {
    const auto current = now();
    return current > since ? current - since : std::chrono::steady_clock::duration::zero();
  }
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};

// Liveness test and process-to-application lookup; tests substitute their own.
class ProcessLookup {
 public:
  virtual ~ProcessLookup() = default;
  // False for pid 0 and pids beyond the signed range: kill() would address
  // a process group or every process.
  virtual bool is_alive(std::uint32_t pid) const;
  virtual macos_process_info::ProcessAppInfo lookup(std::uint32_t pid) const;
  // The process's executable alone, none when it cannot be read; here the
  // whole lookup's.
  virtual std::optional<std::string> executable_path(std::uint32_t pid) const;
};

// The system's processes: the executable is read by itself, without the
// application lookup (property-list reads through a child process each).
class SystemProcessLookup final : public ProcessLookup {
 public:
  std::optional<std::string> executable_path(std::uint32_t pid) const override;
};

// What is wrong with the state file, for the diagnostics issues and the
// interface: saves that keep failing (and why), and a damaged file found at
// start-up. Thread-safe; the listener runs after every change, outside the
// lock, on the thread that made it.
class StateFileHealth {
 public:
  struct Damage {
    // Settings kept from the file (or its last good copy).
    std::uint32_t restored = 0;
    // Where the damaged file (and a damaged copy) were moved, "a and b";
    // empty when nothing could be moved.
    std::string kept_as;
    bool operator==(const Damage&) const = default;
  };
  struct Status {
    // Why saves fail ("no space left on device"); none while they succeed.
    std::optional<std::string> save_error;
    std::optional<Damage> damage;
    bool operator==(const Status&) const = default;
  };

  Status status() const;
  // Each returns whether the status changed.
  bool set_save_error(std::string reason);
  bool clear_save_error();
  bool set_damage(Damage damage);
  void set_listener(std::function<void()> listener);

 private:
  bool change(const std::function<bool(Status&)>& edit);

  mutable std::mutex mutex_;
  Status status_;
  std::shared_ptr<const std::function<void()>> listener_;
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

  // Texts of the broken cross-references between the registry's maps and of
  // a consumer-ready flag out of step with the audio output; each logged as
  // a warning. Repairs nothing.
  asio::awaitable<std::vector<std::string>> check_invariants() const;

  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const ProcessLookup> process_lookup;
  std::shared_ptr<kestrella_async::Mutex<AppRegistry>> apps;
  std::shared_ptr<kestrella_async::Mutex<AudioOutputState>> audio_output;
  std::shared_ptr<kestrella_async::Mutex<DeviceConfig>> device_config;
  // Serialises the creation of the audio output; carries no data.
  std::shared_ptr<kestrella_async::Mutex<std::monostate>> creation_lock;
  // Serialises the changes of the master volume and mute, each with what it
  // puts back; carries no data.
  std::shared_ptr<kestrella_async::Mutex<std::monostate>> master_lock;
  std::shared_ptr<std::shared_ptr<RingSlot>> ring_buffer;
  std::shared_ptr<std::atomic<std::uint64_t>> last_reattach_request_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> last_driver_message_ms;
  std::shared_ptr<std::atomic<std::uint64_t>> health_check_suspended_at_ms;
  std::shared_ptr<std::atomic<bool>> system_sleeping;
  // Counts the output devices the user picked (the setoutputdevice
  // command): a choice made while the launch still settles is not undone.
  std::shared_ptr<std::atomic<std::uint64_t>> user_output_choices;
  std::shared_ptr<StateFileHealth> file_health;
  std::shared_ptr<AudioServerLink> audio_server;
  // The changes of the system default that the daemon made itself.
  std::shared_ptr<OwnDefaultChanges> own_default_changes;
  Instant started_at;

 private:
  SharedState();
};

}  // namespace kestrella_daemon::state::shared
