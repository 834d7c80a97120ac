/*
 * Builds the daemon's shared state, answers process lookups by PID, records save errors and damage
 * of the state file, and checks that the parts of the state agree. SharedState keeps its locks,
 * flags and ring slot behind shared pointers, so a copy handed to a coroutine works on the same
 * data. The StateFileHealth setters go through change(), which edits under the mutex and calls the
 * listener afterwards. check_invariants takes the app lock and then the audio lock, one after the
 * other, and reports what it finds without repairing it.
 */
#include "kestrella_daemon/state/shared.hpp"

#include <cerrno>
#include <climits>
#include <csignal>

#include <signal.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/registry.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::state::shared {

bool ProcessLookup::is_alive(std::uint32_t pid) const {
  // kill() gives PIDs at or below zero a wider meaning: 0 addresses the caller's own process
  // group, and a value above INT32_MAX would turn negative in the cast and address a group too.
  // Both are refused before the call.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing; kill() only runs its checks on the target.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

macos_process_info::ProcessAppInfo ProcessLookup::lookup(std::uint32_t pid) const {
  return macos_process_info::lookup_app_metadata(pid);
}

std::optional<std::string> ProcessLookup::executable_path(std::uint32_t pid) const {
  return lookup(pid).executable_path;
}

std::optional<std::string> SystemProcessLookup::executable_path(std::uint32_t pid) const {
  auto path = macos_process_info::executable_path_for_pid(pid);
  if (!path) return std::nullopt;
  return std::move(*path);
}

// ring_buffer is a pointer to a pointer, so a slot swapped in by set_ring_buffer is seen through
// each copy of the state. clock has to be initialised before started_at, which reads it.
SharedState::SharedState()
    : clock(std::make_shared<SystemClock>()),
      process_lookup(std::make_shared<SystemProcessLookup>()),
      apps(std::make_shared<kestrella_async::Mutex<AppRegistry>>()),
      audio_output(std::make_shared<kestrella_async::Mutex<AudioOutputState>>()),
      device_config(std::make_shared<kestrella_async::Mutex<DeviceConfig>>()),
      creation_lock(std::make_shared<kestrella_async::Mutex<std::monostate>>()),
      master_lock(std::make_shared<kestrella_async::Mutex<std::monostate>>()),
      ring_buffer(std::make_shared<std::shared_ptr<RingSlot>>(std::make_shared<RingSlot>())),
      last_reattach_request_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_driver_message_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      health_check_suspended_at_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      system_sleeping(std::make_shared<std::atomic<bool>>(false)),
      user_output_choices(std::make_shared<std::atomic<std::uint64_t>>(0)),
      file_health(std::make_shared<StateFileHealth>()),
      audio_server(std::make_shared<AudioServerLink>()),
      own_default_changes(std::make_shared<OwnDefaultChanges>()),
      started_at(clock->now()) {}

SharedState SharedState::create() { return SharedState(); }

StateFileHealth::Status StateFileHealth::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// The edit returns whether it altered the status; on false the listener stays silent and the
// setter returns false as well.
bool StateFileHealth::change(const std::function<bool(Status&)>& edit) {
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard lock(mutex_);
    if (!edit(status_)) return false;
    // Copying the pointer keeps this listener alive through the call below, even if set_listener
    // replaces it meanwhile.
    listener = listener_;
  }
  // Runs after the mutex is released, so a listener may call status(), which takes the same mutex.
  // Both a missing listener and an empty function are skipped.
  if (listener && *listener) (*listener)();
  return true;
}

// Reporting the same reason twice in a row notifies once: the second call finds it already stored
// and returns false.
bool StateFileHealth::set_save_error(std::string reason) {
  return change([&](Status& s) {
    if (s.save_error == reason) return false;
    s.save_error = std::move(reason);
    return true;
  });
}

bool StateFileHealth::clear_save_error() {
  return change([](Status& s) {
    if (!s.save_error) return false;
    s.save_error.reset();
    return true;
  });
}

bool StateFileHealth::set_damage(Damage damage) {
  return change([&](Status& s) {
    if (s.damage == damage) return false;
    s.damage = std::move(damage);
    return true;
  });
}

// Storing a listener does not call it, so a status set earlier has to be read through status().
void StateFileHealth::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::make_shared<const std::function<void()>>(std::move(listener));
}

// from_snapshot_json lives with the state file's writer (state/serialization.cpp).

void SharedState::set_ring_buffer(RingBuffer ring) {
  // A fresh slot is filled first and then replaces the old one, so code still holding the old slot
  // keeps a valid ring until it lets go.
  auto slot = std::make_shared<RingSlot>();
  slot->ring.emplace(std::move(ring));
  *ring_buffer = std::move(slot);
}

// Treats the settings map as the reference: a PID in any of the other four collections must have
// settings too. PID 42 found in metadata and activity but not in settings yields two entries.
asio::awaitable<std::vector<std::string>> SharedState::check_invariants() const {
  std::vector<std::string> violations;
  {
    auto apps_guard = co_await apps->lock();
    const AppRegistry& registry = *apps_guard;
    for (const auto& [pid, metadata] : registry.metadata) {
      if (!registry.settings.contains(pid)) {
        violations.push_back(fmt::format("Orphaned metadata for PID {} (no settings)", pid));
      }
    }
    for (const auto& [pid, tracker] : registry.activity) {
      if (!registry.settings.contains(pid)) {
        violations.push_back(fmt::format("Orphaned activity tracker for PID {} (no settings)", pid));
      }
    }
    for (const auto pid : registry.pending_auto_add) {
      if (!registry.settings.contains(pid)) {
        violations.push_back(fmt::format("Orphaned pending_auto_add for PID {} (no settings)", pid));
      }
    }
    for (const auto pid : registry.currently_playing) {
      if (!registry.settings.contains(pid)) {
        violations.push_back(fmt::format("Orphaned currently_playing for PID {} (no settings)", pid));
      }
    }
  }
  {
    // The output and the raised flag are published together under this lock, so holding it keeps
    // the pair from being read half updated.
    auto audio = co_await audio_output->lock();
    const auto slot = ring_slot();
    const bool has_ring = slot && slot->ring.has_value();
    const bool has_output = audio->output != nullptr;
    // With no ring there is no flag to read, so it counts as false: no ring and no output is
    // consistent, an output without a ring is a violation.
    if (has_ring) {
      const bool ready = slot->ring->is_consumer_ready();
      if (has_output && !ready) {
        violations.emplace_back("AudioOutput exists but consumer_ready=false (driver won't write audio)");
      } else if (!has_output && ready) {
        violations.emplace_back("consumer_ready=true but no AudioOutput exists (stale flag)");
      }
    } else if (has_output) {
      violations.emplace_back("AudioOutput exists but consumer_ready=false (driver won't write audio)");
    }
  }
  if (!violations.empty()) {
    auto log = kestrella_logging::logger("kestrella_daemon::state::shared");
    log->warn("State invariant violations detected: {} issues", violations.size());
    for (const auto& violation : violations) log->warn("  - {}", violation);
  }
  co_return violations;
}

}  // namespace kestrella_daemon::state::shared
