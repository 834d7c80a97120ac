#pragma once

#include <vector>

#include "kestrella_daemon/state/shared.hpp"
// The issues the diagnostics dump finds in what it collected.

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics {

// Appends one issue per problem found in the dump, after what it holds.
void analyze_issues(DiagnosticDump& dump);

// The state file's problems as issues: saves that fail (error
// "STATE_SAVE_FAILED") and a damaged file found at start-up (warning
// "STATE_FILE_DAMAGED"). Appended to the list.
void add_state_file_issues(std::vector<DiagnosticIssue>& issues, const state::shared::StateFileHealth::Status& health);

}  // namespace kestrella_daemon::diagnostics
