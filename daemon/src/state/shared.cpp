#include "kestrella_daemon/state/shared.hpp"

#include <cerrno>
#include <climits>
#include <csignal>

#include <signal.h>


namespace kestrella_daemon::state::shared {

bool ProcessLookup::is_alive(std::uint32_t pid) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

macos_process_info::ProcessAppInfo ProcessLookup::lookup(std::uint32_t pid) const {
  return macos_process_info::lookup_app_metadata(pid);
}

SharedState::SharedState()
    : clock(std::make_shared<SystemClock>()),
      process_lookup(std::make_shared<SystemProcessLookup>()),
      apps(std::make_shared<kestrella_async::Mutex<AppRegistry>>()),
      audio_output(std::make_shared<kestrella_async::Mutex<AudioOutputState>>()),
      device_config(std::make_shared<kestrella_async::Mutex<DeviceConfig>>()),
      creation_lock(std::make_shared<kestrella_async::Mutex<std::monostate>>()),
      ring_buffer(std::make_shared<std::shared_ptr<RingSlot>>(std::make_shared<RingSlot>())),
      last_reattach_request_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      last_driver_message_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      health_check_suspended_at_ms(std::make_shared<std::atomic<std::uint64_t>>(0)),
      system_sleeping(std::make_shared<std::atomic<bool>>(false)),
      started_at(clock->now()) {}

SharedState SharedState::create() { return SharedState(); }

// from_snapshot_json lives with the state file's writer (state/serialization.cpp).

void SharedState::set_ring_buffer(RingBuffer ring) {
  auto slot = std::make_shared<RingSlot>();
  slot->ring.emplace(std::move(ring));
  *ring_buffer = std::move(slot);
}

}  // namespace kestrella_daemon::state::shared
