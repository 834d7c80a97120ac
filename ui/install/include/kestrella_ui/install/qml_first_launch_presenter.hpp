#pragma once
// The first launch's alerts and "Installing..." window as QML windows
// (Kestrella.Install: InstallerAlertView, InstallProgressView). An alert is
// modal: runModal() returns once a button was clicked, running the event
// loop meanwhile. The program must link the Kestrella.Install module.

#include <QPointer>

#include <memory>

#include "kestrella_ui/install/first_launch.hpp"

class QQuickView;

namespace kestrella_ui {

class QmlFirstLaunchPresenter : public FirstLaunchPresenter {
 public:
  QmlFirstLaunchPresenter();
  ~QmlFirstLaunchPresenter() override;

  int runModal(const ApprovalAlert& alert) override;
  void showProgress() override;
  void setProgressText(const QString& text) override;
  void closeProgress() override;

 private:
  std::unique_ptr<QQuickView> progress_;
};

}  // namespace kestrella_ui
