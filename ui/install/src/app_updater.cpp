#include "kestrella_ui/install/app_updater.hpp"

#include <QMetaObject>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/install/app_updater_delegate.hpp"
#include "kestrella_ui/install/intel_update_checker.hpp"

namespace kestrella_ui {

AppUpdater& AppUpdater::shared() {
  static auto* updater = new AppUpdater();
  return *updater;
}

AppUpdater::AppUpdater(AppUpdaterDelegate* delegate, QObject* parent) : QObject(parent) {
  AppUpdaterDelegate* updaterDelegate = delegate != nullptr ? delegate : &AppUpdaterDelegate::shared();
  updaterController_ = std::make_unique<platform_updater::StandardUpdaterController>(false, updaterDelegate, nullptr);
  // The flag arrives on whatever thread changes it (the framework's worker
  // among them); its value reaches us on the main thread, in order, and not
  // at all once we are gone.
  cancellables_ = updaterController_->updater().observeCanCheckForUpdates([this](bool value) {
    QMetaObject::invokeMethod(
        this, [this, value] { deliver(value); }, Qt::QueuedConnection);
  });
}

AppUpdater::~AppUpdater() {
  // The observation ends before the controller, whose worker may call it.
  cancellables_.reset();
}

void AppUpdater::deliver(bool value) {
  if (canCheckForUpdates_ == value) return;
  canCheckForUpdates_ = value;
  emit canCheckForUpdatesChanged();
}

void AppUpdater::startUpdaterIfAllowed() {
  if (isHomebrewInstallation()) {
    qCInfo(lcUi()).noquote() << "Updater: Not starting updater (Homebrew installation, use `brew upgrade`)";
  } else {
    qCInfo(lcUi()).noquote() << "Updater: Not starting updater on Intel (manual download required)";
  }
}

}  // namespace kestrella_ui
