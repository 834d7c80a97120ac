#pragma once
// AppUpdater: the wrapper of the update framework. It makes the framework's
// standard controller once, without starting its updater, with
// AppUpdaterDelegate as the updater's delegate, and mirrors the updater's
// can-check flag into canCheckForUpdates. The updater is never started by
// the product: copies installed by hand learn of releases from the release
// check, and package-manager copies are updated by the package manager.

#include <QObject>

#include <memory>

#include "platform_updater/updater.hpp"

namespace kestrella_ui {

class AppUpdaterDelegate;

class AppUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)

 public:
  static AppUpdater& shared();
  // With `delegate` null, AppUpdaterDelegate::shared().
  explicit AppUpdater(AppUpdaterDelegate* delegate = nullptr, QObject* parent = nullptr);
  ~AppUpdater() override;

  platform_updater::StandardUpdaterController& updaterController() { return *updaterController_; }
  // The updater's flag as last delivered on the main thread; false before.
  bool canCheckForUpdates() const { return canCheckForUpdates_; }

  // Logs why the updater stays stopped; never starts it.
  void startUpdaterIfAllowed();

 signals:
  void canCheckForUpdatesChanged();

 private:
  void deliver(bool value);

  std::unique_ptr<platform_updater::StandardUpdaterController> updaterController_;
  bool canCheckForUpdates_ = false;
  platform_updater::Observation cancellables_;
};

}  // namespace kestrella_ui
