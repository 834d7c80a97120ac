#pragma once
// The issues the diagnostics dump finds in what it collected.

#include "kestrella_daemon/diagnostics.hpp"

namespace kestrella_daemon::diagnostics {

// Appends one issue per problem found in the dump, after what it holds.
void analyze_issues(DiagnosticDump& dump);

}  // namespace kestrella_daemon::diagnostics
