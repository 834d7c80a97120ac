#pragma once

#include <vector>

#include "kestrella_daemon/state/shared.hpp"
// The issues the diagnostics dump finds in what it collected.

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics {

// What the audio server told the dump.
struct AudioServerFindings {
  // The dump's devices are the server's answer. When it did not answer, the
  // checks made from them are left out and the issue says why.
  bool answered = true;
  // How long the server has not answered, when the daemon has noticed.
  std::uint64_t stalled_ms = 0;
  // The configured output is visible while its Bluetooth link is not up.
  bool output_phantom = false;
};

// Appends one issue per problem found in the dump, after what it holds.
void analyze_issues(DiagnosticDump& dump, const AudioServerFindings& audio_server);
// The same, asking the audio server itself whether the output is a phantom.
void analyze_issues(DiagnosticDump& dump);

// The state file's problems as issues: saves that fail (error
// "STATE_SAVE_FAILED") and a damaged file found at start-up (warning
// "STATE_FILE_DAMAGED"). Appended to the list.
void add_state_file_issues(std::vector<DiagnosticIssue>& issues, const state::shared::StateFileHealth::Status& health);

}  // namespace kestrella_daemon::diagnostics
