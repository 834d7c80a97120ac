/*
 * One exported C function returns a constant table of function pointers, through which a test
 * reaches the plug-in's settings cache, ring attachment, timing mode and sleep flag. The entries
 * forward straight to the plug-in's own state, so there is no second copy to keep in step.
 */
#include "seam/test_seam.h"

#include "kestrella_core/app_settings.hpp"
#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"

namespace {

namespace state = kestrella_driver::plugin::state;

void set_app_settings(uint32_t pid, float gain, bool mute) {
  kestrella_core::AppSettings settings{};
  settings.gain = gain;
  settings.mute = mute;
  state::settings_cache().insert(pid, settings);
}

void remove_app_settings(uint32_t pid) { state::settings_cache().remove(pid); }

void attach_ring(uint32_t daemon_pid, const char* name) {
  state::ring_buffer::attach_ring_buffer_named(daemon_pid, name);
}

void detach_ring() { state::ring_buffer::detach_ring_buffer(); }

void set_native_sample_rate_mode(bool on) { state::timing::NATIVE_SAMPLE_RATE_MODE.store(on); }

void set_system_sleeping(bool sleeping) { state::globals::set_system_sleeping(sleeping); }

uint32_t ring_write_count() { return state::ring_buffer::RING_WRITE_COUNTER.load(); }

void use_ring_name(const char* name) { state::ring_buffer::use_ring_name_for_tests(name ? name : ""); }

// Filled by position, so the order must follow the struct's fields. Swapping
// set_native_sample_rate_mode and set_system_sleeping, which share a signature, would still
// compile.
const KestrellaDriverTestSeam SEAM{
    KESTRELLA_DRIVER_TEST_SEAM_VERSION, set_app_settings,    remove_app_settings, attach_ring,   detach_ring,
    set_native_sample_rate_mode,        set_system_sleeping, ring_write_count,    use_ring_name,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KestrellaDriverTestSeam* kestrella_driver_test_seam(void) {
  return &SEAM;
}
