// kestrella-update-probe: the application's update set-up in a test
// bundle. It makes AppUpdater as the application does, then (unlike the
// application) starts the framework's updater and runs one update cycle,
// and exits when the cycle and every task of the delegate have ended, or
// when the delegate asks the application to quit.
//
//   kestrella-update-probe [--helper enabled|disabled] [--open PROGRAM]
//
// Standard error: the interface's log lines as "<epoch ms> LEVEL message"
// and the delegate's system-log lines. Standard output: "quit <epoch ms>"
// when the delegate quits, then "done".

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <cstdio>

#include "kestrella_ui/install/app_updater.hpp"
#include "kestrella_ui/install/app_updater_delegate.hpp"
#include "kestrella_ui/install/installer_client.hpp"

namespace {

using kestrella_ui::AppUpdater;
using kestrella_ui::AppUpdaterDelegate;
using kestrella_ui::InstallerClient;

void printLine(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const char* level = type == QtInfoMsg      ? "INFO"
                      : type == QtWarningMsg ? "WARN"
                      : type == QtDebugMsg   ? "DEBUG"
                                             : "ERROR";
  const QByteArray line =
      QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' + level + ' ' + message.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(printLine);
  QCoreApplication app(argc, argv);
  QString helper = QStringLiteral("disabled");
  QString open;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--helper")) helper = args[i + 1];
    if (args[i] == QLatin1String("--open")) open = args[i + 1];
  }
  const auto status = helper == QLatin1String("enabled") ? InstallerClient::InstallerStatus::enabled
                                                         : InstallerClient::InstallerStatus::notRegistered;
  InstallerClient& client = InstallerClient::shared();
  client.setServiceFacility([status] { return status; }, [] { return std::expected<void, QString>(); });
  client.updateStatus();

  AppUpdaterDelegate& delegate = AppUpdaterDelegate::shared();
  delegate.setInstallerClient(&client);
  if (!open.isEmpty()) delegate.setOpenProgram(open);
  bool quitting = false;
  delegate.setQuit([&quitting] {
    quitting = true;
    std::printf("quit %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
    std::fflush(stdout);
  });

  AppUpdater& updater = AppUpdater::shared();
  updater.startUpdaterIfAllowed();
  if (auto started = updater.updaterController().startUpdater(); !started) {
    std::fprintf(stderr, "the updater did not start: %s\n", started.error().c_str());
    return 1;
  }
  bool cycleStarted = false;
  // The cycle has ended when the flag, false during it, is back; then the
  // delegate's tasks finish.
  auto check = [&] {
    if (quitting || (cycleStarted && updater.canCheckForUpdates() && !delegate.busy())) {
      std::printf("done\n");
      std::fflush(stdout);
      app.exit(0);
    }
  };
  QObject::connect(&updater, &AppUpdater::canCheckForUpdatesChanged, &app, [&] {
    if (!updater.canCheckForUpdates()) {
      cycleStarted = true;
    } else if (!cycleStarted) {
      updater.updaterController().updater().checkForUpdatesInBackground();
    }
    check();
  });
  QObject::connect(&delegate, &AppUpdaterDelegate::idle, &app, check);
  return app.exec();
}
