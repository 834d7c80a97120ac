#pragma once
// The output's diagnostics thread: the log lines of the callback's events.

#include "kestrella_daemon/audio_output/callback.hpp"

namespace kestrella_daemon::audio_output {

// Writes the log lines of the events queued so far.
void log_callback_events(CallbackContext& context);

}  // namespace kestrella_daemon::audio_output
