/*
 * Builds the text for an oversized response, with the byte limit filled in.
 */
#include "kestrella_ui/client/daemon_error.hpp"

namespace kestrella_ui {

std::string responseTooLargeText() { return "Response too large (>" + std::to_string(kResponseWarnBytes) + " bytes)"; }

}  // namespace kestrella_ui
