// installer-client-probe: drives InstallerClient from the command line, one
// step per argument, printing one line per step on standard output (the
// client's log lines go to standard error).
//
//   ping | version-free calls: installDriver=PATH installDaemon=PATH,UID
//   restart runPackage=PATH
//   wait-interrupted      until the client has noticed the helper is gone
//   wait-file=PATH        until PATH exists (a test's signal to go on)

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <QCoroTask>
#include <QCoroTimer>

#include <cstdio>

#include "kestrella_ui/install/installer_client.hpp"

namespace {

using kestrella_ui::InstallerClient;

void say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

QCoro::Task<void> pause() {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(10);
  co_await timer;
}

QCoro::Task<int> run(QStringList steps) {
  InstallerClient& client = InstallerClient::shared();
  for (const QString& step : steps) {
    const QString name = step.section('=', 0, 0);
    const QString arg = step.section('=', 1);
    try {
      if (name == "ping") {
        const bool alive = co_await client.ping();
        say(QStringLiteral("ping: %1").arg(alive ? "true" : "false"));
      } else if (name == "installDriver") {
        co_await client.installDriver(arg);
        say("installDriver: ok");
      } else if (name == "installDaemon") {
        QString path = arg.section(',', 0, 0);
        const auto uid = arg.section(',', 1).toUInt();
        co_await client.installDaemon(path, uid);
        say("installDaemon: ok");
      } else if (name == "restart") {
        co_await client.restartCoreAudio();
        say("restart: ok");
      } else if (name == "runPackage") {
        co_await client.runPackage(arg);
        say("runPackage: ok");
      } else if (name == "wait-interrupted") {
        while (client.hasConnection()) co_await pause();
        say("interrupted");
      } else if (name == "wait-file") {
        while (!QFileInfo::exists(arg)) co_await pause();
      } else {
        say("unknown step: " + step);
        co_return 64;
      }
    } catch (const kestrella_shared::InstallerError& error) {
      say(name + ": error: " + QString::fromStdString(error.printed()));
    }
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList steps = app.arguments().mid(1);
  return QCoro::waitFor(run(std::move(steps)));
}
