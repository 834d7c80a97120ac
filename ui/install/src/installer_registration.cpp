/*
 * Registers the installer service when it is not yet registered and guides the user to the system
 * setting when it needs approval. registerPrivilegedHelperIfNeeded() reads the status afresh and
 * acts on an unregistered service only; the other states are just logged. The guidance dialog
 * follows a new registration, and a settings key keeps it from appearing twice.
 */
#include "kestrella_ui/install/installer_registration.hpp"

#include <QDesktopServices>

#include "kestrella_ui/client/logging.hpp"

namespace kestrella_ui {

using Status = InstallerClient::InstallerStatus;

UrlOpener desktopUrlOpener() {
  return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

ApprovalAlert installerApprovalAlert() {
  return ApprovalAlert{
      QStringLiteral("Enable Background Updates"),
      QStringLiteral("To install updates automatically, Kestrella needs permission to run its installer service.\n"
                     "\n"
                     "Please enable \"Kestrella Installer\" in:\n"
                     "System Settings > General > Login Items & Extensions > Allow in the Background"),
      {QStringLiteral("Open System Settings"), QStringLiteral("Later")},
  };
}

// Either button counts as having seen the guidance, so "Later" also keeps the dialog from coming
// back.
void showInstallerApprovalGuidanceIfNeeded(DialogPresenter& presenter, QSettings& settings, const UrlOpener& open) {
  if (settings.value(kApprovalGuidanceShownKey, false).toBool()) return;
  const int choice = presenter.runModal(installerApprovalAlert());
  if (choice == 0) {
    const QUrl address(QString::fromLatin1(kLoginItemsSettingsAddress), QUrl::StrictMode);
    // With an invalid address or an empty opener nothing is opened, yet the guidance is still
    // marked as shown.
    if (address.isValid() && open) open(address);
  }
  settings.setValue(kApprovalGuidanceShownKey, true);
  // Written out at once, so the mark does not depend on a later write by QSettings.
  settings.sync();
}

// A failed registration is logged and not passed on, so the caller needs no handler for
// InstallerError.
void registerPrivilegedHelperIfNeeded(InstallerClient& client, DialogPresenter& presenter, QSettings& settings,
                                      const UrlOpener& open) {
  client.updateStatus();
  switch (client.status()) {
    case Status::notRegistered:
      qCInfo(lcUi()).noquote() << "Installer: Not registered, attempting registration...";
      try {
        client.registerService();
      } catch (const kestrella_shared::InstallerError& error) {
        qCCritical(lcUi()).noquote() << "Installer: Registration failed: " + QString::fromStdString(error.printed());
        return;
      }
      // registerService() has already refreshed the status, so this sees the state after
      // registration.
      if (client.status() == Status::requiresApproval) {
        qCInfo(lcUi()).noquote() << "Installer: Needs user approval in System Settings";
        showInstallerApprovalGuidanceIfNeeded(presenter, settings, open);
      }
      return;
    // The service was registered before this call, so there is a log line but no dialog.
    case Status::requiresApproval:
      qCInfo(lcUi()).noquote() << "Installer: Waiting for user approval in System Settings";
      return;
    case Status::enabled:
      qCInfo(lcUi()).noquote() << "Installer: Already registered and enabled";
      return;
    case Status::notFound:
      qCWarning(lcUi()).noquote() << "Installer: Not found in app bundle";
      return;
    case Status::unknown:
      qCWarning(lcUi()).noquote() << "Installer: Unknown status";
      return;
  }
}

}  // namespace kestrella_ui
