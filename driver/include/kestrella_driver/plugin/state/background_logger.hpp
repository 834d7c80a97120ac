#pragma once
// The diagnostics thread: every second it writes the lines the IO thread
// queued; every 10 s it carries out deferred IO starts and stops and logs a
// summary of the audio flow. Started once per process.

#include <atomic>
#include <cstdint>

namespace kestrella_driver::plugin::state::background_logger {

inline constexpr const char* THREAD_NAME = "kestrella-diag";

inline std::atomic<bool> LOGGER_STARTED{false};

// Starts the thread unless it was started before in this process.
void ensure_started();

// One pass of the thread's loop (deferred IO, then the summary lines); the
// previous readings are kept between calls.
void run_pass();

}  // namespace kestrella_driver::plugin::state::background_logger
