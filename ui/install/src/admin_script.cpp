/*
 * Runs a list of commands through the administrator runner and reports how that went. The steps go
 * to the runner's standard input as one JSON array, and its exit status, JSON reply and error
 * output are turned into an AdminScriptResult. The call blocks its thread until the runner ends.
 */
#include "kestrella_ui/install/admin_script.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "platform/paths.h"

namespace kestrella_ui {

QString AdminScriptResult::errorText() const { return QStringLiteral("%1 (%2)").arg(errorMessage).arg(errorNumber); }

QString adminScriptRunnerPath() { return QString::fromStdString(platform::map_path("/usr/libexec/authexec")); }

AdminScriptResult runAdminScript(const QList<QStringList>& steps) {
  QJsonArray script;
  // Each step stays an argument vector of its own: {"rm", "a b"} becomes ["rm","a b"], so a space
  // in a path needs no quoting.
  for (const QStringList& step : steps) script.append(QJsonArray::fromStringList(step));
  QProcess runner;
  runner.setProgram(adminScriptRunnerPath());
  runner.setProcessChannelMode(QProcess::SeparateChannels);
  runner.start();
  AdminScriptResult result;
  if (!runner.waitForStarted(-1)) {
    result.startError = runner.errorString();
    return result;
  }
  result.created = true;
  runner.write(QJsonDocument(script).toJson(QJsonDocument::Compact));
  runner.closeWriteChannel();
  // The prompt and the script take as long as the user and the steps take.
  runner.waitForFinished(-1);
  const QJsonDocument answer = QJsonDocument::fromJson(runner.readAllStandardOutput());
  const QJsonObject reply = answer.object();
  if (runner.exitStatus() == QProcess::NormalExit && runner.exitCode() == 0) {
    result.succeeded = true;
    return result;
  }
  // Output that is not a JSON object parses to an empty reply, so it takes the else branch and the
  // text comes from standard error.
  if (reply.contains(QLatin1String("errorNumber"))) {
    result.errorNumber = reply.value(QLatin1String("errorNumber")).toInt();
    result.errorMessage = reply.value(QLatin1String("errorMessage")).toString();
  } else {
    // The runner refused the script itself, or died.
    result.errorNumber = 1;
    result.errorMessage = QString::fromUtf8(runner.readAllStandardError()).trimmed();
    if (result.errorMessage.isEmpty()) result.errorMessage = QStringLiteral("The administrator script did not run.");
  }
  return result;
}

}  // namespace kestrella_ui
