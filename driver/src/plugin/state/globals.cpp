/*
 * Updates the shared flags for stream activity and system sleep and logs each change request. The
 * sleeping flag is also polled by the render thread's clock loop, which idles while it is set.
 */
#include "kestrella_driver/plugin/state/globals.hpp"

#include "kestrella_driver/plugin/device.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::state::globals {
namespace {
const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::state::globals");
  return logger;
}
}  // namespace

void set_stream_active(std::uint32_t stream_object_id, bool active) {
  // An unknown id changes no flag and just leaves a warning.
  if (stream_object_id == device::INPUT_STREAM_ID) {
    INPUT_STREAM_ACTIVE.exchange(active);
    log()->info("Input stream active state set to {}", active);
  } else if (stream_object_id == device::OUTPUT_STREAM_ID) {
    OUTPUT_STREAM_ACTIVE.exchange(active);
    log()->info("Output stream active state set to {}", active);
  } else {
    log()->warn("set_stream_active called with unknown stream_id: {}", stream_object_id);
  }
}

void set_system_sleeping(bool sleeping) {
  // Stored before logging; the clock loop polls every 100 ms while held, so it resumes with up to
  // about that delay.
  SYSTEM_SLEEPING.store(sleeping);
  if (sleeping) {
    log()->info("System sleep state set - ring buffer writes paused");
  } else {
    log()->info("System wake state set - ring buffer writes resumed");
  }
}

}  // namespace kestrella_driver::plugin::state::globals
