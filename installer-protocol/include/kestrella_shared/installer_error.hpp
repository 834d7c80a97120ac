#pragma once
// The error the interface reports installer failures with. The helper never
// uses it: it answers with reply texts.

#include <string>
#include <string_view>

namespace kestrella_shared {

class InstallerError {
 public:
  // Declared in this order; the names are the printed case names.
  enum class Case {
    connectionFailed,
    operationFailed,
    pathValidationFailed,
    installationFailed,
    coreaudioRestartFailed,
    versionMismatch,
    notInstalled,
    notApproved,
  };

  static InstallerError connectionFailed(std::string text) { return {Case::connectionFailed, std::move(text)}; }
  static InstallerError operationFailed(std::string text) { return {Case::operationFailed, std::move(text)}; }
  static InstallerError pathValidationFailed(std::string text) { return {Case::pathValidationFailed, std::move(text)}; }
  static InstallerError installationFailed(std::string text) { return {Case::installationFailed, std::move(text)}; }
  static InstallerError coreaudioRestartFailed(std::string text) {
    return {Case::coreaudioRestartFailed, std::move(text)};
  }
  static InstallerError versionMismatch(std::string expected, std::string actual) {
    return {Case::versionMismatch, std::move(expected), std::move(actual)};
  }
  static InstallerError notInstalled() { return {Case::notInstalled}; }
  static InstallerError notApproved() { return {Case::notApproved}; }

  Case kind() const noexcept { return case_; }
  // The carried text (the expected version for versionMismatch).
  const std::string& text() const noexcept { return text_; }
  const std::string& actual() const noexcept { return actual_; }

  // The user-facing text, e.g. "Installation failed: Invalid driver path".
  std::string description() const;
  // The case name with its carried text, as a log line prints the error:
  // installationFailed("Invalid driver path").
  std::string printed() const;

  bool operator==(const InstallerError&) const = default;

 private:
  InstallerError(Case c, std::string text = {}, std::string actual = {})
      : case_(c), text_(std::move(text)), actual_(std::move(actual)) {}
  Case case_;
  std::string text_;
  std::string actual_;
};

std::string_view case_name(InstallerError::Case c);

}  // namespace kestrella_shared
