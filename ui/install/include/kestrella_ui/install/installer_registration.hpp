#pragma once
// The installer helper's registration at every launch: register it when it
// is not, and the first time registration leaves it waiting for the user's
// approval, explain how to give it. The launch sequence queues
// registerPrivilegedHelperIfNeeded() on the main thread after update
// checking is set up; nothing waits for it.

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

#include "kestrella_ui/install/installer_client.hpp"

namespace kestrella_ui {

// How an alert looks: its icon and how urgently it is drawn.
enum class AlertStyle { informational, warning, critical };

struct ApprovalAlert {
  QString messageText;
  QString informativeText;
  QStringList buttons;  // the first is the default
  AlertStyle style = AlertStyle::informational;
};

// Shows modal alerts for the interface.
class DialogPresenter {
 public:
  virtual ~DialogPresenter() = default;
  // The index of the button the user chose.
  virtual int runModal(const ApprovalAlert& alert) = 0;
};

// Opens an address with the desktop (QDesktopServices by default).
using UrlOpener = std::function<bool(const QUrl&)>;
UrlOpener desktopUrlOpener();

inline constexpr const char* kApprovalGuidanceShownKey = "hasShownInstallerApprovalGuidance";
inline constexpr const char* kLoginItemsSettingsAddress =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

ApprovalAlert installerApprovalAlert();

void registerPrivilegedHelperIfNeeded(InstallerClient& client, DialogPresenter& presenter, QSettings& settings,
                                      const UrlOpener& open);
void showInstallerApprovalGuidanceIfNeeded(DialogPresenter& presenter, QSettings& settings, const UrlOpener& open);

}  // namespace kestrella_ui
