#pragma once
// The device's clock: a thread that advances the period counter of the
// format and timing state once per buffer, on absolute host-clock deadlines,
// re-anchoring after format changes and wakes and pausing while the system
// sleeps. Started by create_device; runs until the process ends.

namespace kestrella_driver::plugin::render_thread {

// The thread's name (Linux allows 15 characters).
inline constexpr const char* THREAD_NAME = "kestrella-rendr";

// Whether the clock thread runs, or was started now.
bool ensure_started();
// Daemon wake: re-anchors the time line at the current host time.
void on_system_wake();
void on_system_sleep();

}  // namespace kestrella_driver::plugin::render_thread
