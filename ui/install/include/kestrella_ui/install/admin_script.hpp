#pragma once
// Work that needs administrator rights, run as a script of argument
// vectors by the system's administrator-script runner: it asks the user for
// an administrator password, then runs the steps in order as root and stops
// at the first that fails. No shell is involved, so a path may hold quotes,
// blanks or newlines and stays one argument.
//
// On this platform the runner is map_path("/usr/libexec/authexec"); the
// script goes to it as JSON on standard input and its answer comes back as
// one JSON object. The run is synchronous: it returns once the prompt has
// been answered and the script has ended.

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrella_ui {

struct AdminScriptResult {
  // False when the runner could not be started: the script never existed.
  bool created = false;
  // Why the runner could not be started, when it could not.
  QString startError;
  bool succeeded = false;
  // When it failed: -128 for a cancelled prompt, 1 for a failing step.
  int errorNumber = 0;
  QString errorMessage;

  bool cancelled() const { return created && !succeeded && errorNumber == kUserCanceled; }
  // The error information as one text, e.g. "User canceled. (-128)".
  QString errorText() const;

  static constexpr int kUserCanceled = -128;
};

QString adminScriptRunnerPath();
AdminScriptResult runAdminScript(const QList<QStringList>& steps);

}  // namespace kestrella_ui
