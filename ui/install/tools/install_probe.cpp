// kestrella-install-probe: runs the in-process installer, the uninstaller
// and the installer self-test from the command line, one step per argument,
// printing one line per event on standard output (the interface's log lines
// go to standard error). Placed in a test bundle as the application, so the
// installer helper admits it and the bundle's resources are its own.
//
//   fast                  shortens the installer's waits (tests)
//   register              registers the helper with the service facility
//   status                the helper's registration status
//   install               progress lines, then "install: ok" or "install: error: <text>"
//   restart               "restart: true|false"
//   uninstall             progress lines, then "uninstall: done"
//   selftest=PKG          the self-test's final log, "log: <status> <message>" each
//   selftest-cancel=TEXT,PKG
//                         the same, cancelled when a line holding TEXT appears

#include <QCoreApplication>

#include <QCoroTask>
#include <QCoroTimer>

#include <cstdio>

#include "kestrella_shared/installer_error.hpp"
#include "kestrella_ui/install/installer_client.hpp"
#include "kestrella_ui/install/installer_test_view_model.hpp"
#include "kestrella_ui/install/kestrella_installer.hpp"

namespace {

using kestrella_ui::InstallerClient;
using kestrella_ui::InstallerTestViewModel;
using kestrella_ui::KestrellaInstaller;

void say(const QString& line) {
  std::fprintf(stdout, "%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

void printProgress(const QString& text) { say(QStringLiteral("progress: ") + text); }

QCoro::Task<std::optional<QString>> tryInstall() {
  try {
    // Named: g++ 12 miscompiles a temporary with a destructor inside co_await.
    const kestrella_ui::ProgressFunction progress = &printProgress;
    co_await KestrellaInstaller::install(progress);
  } catch (const kestrella_ui::InstallationError& error) {
    co_return error.localizedDescription();
  }
  co_return std::nullopt;
}

QCoro::Task<void> selfTest(const QString& pkg, const QString& cancelAt) {
  InstallerTestViewModel model;
  model.setSelectedPKGPath(pkg);
  bool cancelled = false;
  auto* log = model.logLines();
  auto look = [&] {
    if (cancelAt.isEmpty() || cancelled || log->lines().empty()) return;
    if (log->lines().back().message.contains(cancelAt)) {
      cancelled = true;
      model.cancelTest();
      say(QStringLiteral("cancelled at: ") + cancelAt);
    }
  };
  QObject::connect(log, &QAbstractItemModel::rowsInserted, &model, look);
  QObject::connect(log, &QAbstractItemModel::dataChanged, &model, look);
  bool finished = false;
  QObject::connect(&model, &InstallerTestViewModel::runFinished, &model, [&finished] { finished = true; });
  model.runTest();
  while (!finished) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
  for (const auto& line : log->lines()) {
    say(QStringLiteral("log: %1 %2").arg(kestrella_ui::statusWord(line.status), line.message));
  }
  say(QStringLiteral("running: ") + (model.isRunning() ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<int> run(QStringList steps) {
  InstallerClient& client = InstallerClient::shared();
  client.updateStatus();
  for (const QString& step : steps) {
    const QString name = step.section('=', 0, 0);
    const QString arg = step.section('=', 1);
    if (name == "fast") {
      auto& timing = KestrellaInstaller::timing();
      timing.driverSettle = std::chrono::milliseconds(50);
      timing.deviceCheckInterval = std::chrono::milliseconds(100);
      timing.deviceChecks = 100;
      timing.stopCheckInterval = std::chrono::milliseconds(50);
      timing.afterKill = std::chrono::milliseconds(200);
    } else if (name == "register") {
      try {
        client.registerService();
      } catch (const kestrella_shared::InstallerError& error) {
        say(QStringLiteral("register: error: ") + QString::fromStdString(error.description()));
      }
    } else if (name == "status") {
      client.updateStatus();
      say(QStringLiteral("status: ") + InstallerClient::description(client.status()));
    } else if (name == "install") {
      const auto failure = co_await tryInstall();
      say(failure ? QStringLiteral("install: error: ") + *failure : QStringLiteral("install: ok"));
    } else if (name == "restart") {
      const bool restarted = co_await KestrellaInstaller::restartCoreAudio();
      say(QStringLiteral("restart: ") + (restarted ? QStringLiteral("true") : QStringLiteral("false")));
    } else if (name == "uninstall") {
      const kestrella_ui::ProgressFunction progress = &printProgress;
      co_await KestrellaInstaller::uninstall(progress);
      say(QStringLiteral("uninstall: done"));
    } else if (name == "selftest") {
      const QString none;
      co_await selfTest(arg, none);
    } else if (name == "selftest-cancel") {
      const QString pkg = arg.section(',', 1);
      const QString cancelAt = arg.section(',', 0, 0);
      co_await selfTest(pkg, cancelAt);
    } else {
      say("unknown step: " + step);
      co_return 64;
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
