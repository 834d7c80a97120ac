/*
 * Gives an installer error its two texts: description() builds the sentence meant for a user, and
 * printed() the compact form for a log line, which starts with the word from case_name(). Both
 * read the case and the carried strings and change nothing. A new case has to be thought of in
 * three switches.
 */
#include "kestrella_shared/installer_error.hpp"

#include "kestrella_core/json/value.hpp"

namespace kestrella_shared {

std::string_view case_name(InstallerError::Case c) {
  switch (c) {
    case InstallerError::Case::connectionFailed:
      return "connectionFailed";
    case InstallerError::Case::operationFailed:
      return "operationFailed";
    case InstallerError::Case::pathValidationFailed:
      return "pathValidationFailed";
    case InstallerError::Case::installationFailed:
      return "installationFailed";
    case InstallerError::Case::coreaudioRestartFailed:
      return "coreaudioRestartFailed";
    case InstallerError::Case::versionMismatch:
      return "versionMismatch";
    case InstallerError::Case::notInstalled:
      return "notInstalled";
    case InstallerError::Case::notApproved:
      return "notApproved";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default label
  // above, a compiler can warn when a new case is left out.
  return "unknown";
}

std::string InstallerError::description() const {
  switch (case_) {
    case Case::connectionFailed:
      return "Failed to connect to installer service: " + text_;
    case Case::operationFailed:
      return "Installer operation failed: " + text_;
    case Case::pathValidationFailed:
      return "Invalid path: " + text_;
    case Case::installationFailed:
      return "Installation failed: " + text_;
    case Case::coreaudioRestartFailed:
      return "Failed to restart audio system: " + text_;
    case Case::versionMismatch:
      // text_ holds the expected version here and actual_ the one found: versionMismatch("1.1",
      // "0.9") reads "(expected 1.1, got 0.9)".
      return "Installer version mismatch (expected " + text_ + ", got " + actual_ + "). Please reinstall Kestrella.";
    case Case::notInstalled:
      return "Installer service not installed. Please reinstall Kestrella.";
    case Case::notApproved:
      return "Installer service needs approval in System Settings > General > Login Items.";
  }
  return {};
}

std::string InstallerError::printed() const {
  namespace json = kestrella_core::json;
  const std::string name(case_name(case_));
  switch (case_) {
    // These two are built without a text, so they print as the bare name.
    case Case::notInstalled:
    case Case::notApproved:
      return name;
    case Case::versionMismatch:
      return name + "(expected: " + json::debug_string(text_) + ", actual: " + json::debug_string(actual_) + ")";
    // Takes the five cases with one text; an empty one still shows, as operationFailed("").
    default:
      return name + "(" + json::debug_string(text_) + ")";
  }
}

}  // namespace kestrella_shared
