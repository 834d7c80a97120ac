// The registration at launch, as a table of launches against a scripted
// service-management facility, a presenter that answers the alert and a
// settings file that outlives each launch.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <optional>
#include <vector>

#include "kestrella_ui/install/installer_registration.hpp"
#include "log_capture.hpp"

namespace {

using kestrella_ui::InstallerClient;
using S = InstallerClient::InstallerStatus;

// Stands in for the user: it records every alert and returns the scripted button index. Indexes
// follow the alert's button list, so 0 is Open System Settings and 1 is Later.
struct Presenter : kestrella_ui::DialogPresenter {
  int answer = 0;
  std::vector<kestrella_ui::ApprovalAlert> shown;
  int runModal(const kestrella_ui::ApprovalAlert& alert) override {
    shown.push_back(alert);
    return answer;
  }
};

// One row of the table: what the facility does, what the user answers, and what must be seen
// afterwards. Rows aren't independent, because the settings carry over from one launch to the
// next.
struct Launch {
  const char* what;
  S before;                // the facility's status at launch
  // Rows that shouldn't register leave this empty too. If one did try, the registration would fail
  // and its extra log lines would break the comparison.
  std::optional<S> after;  // after a registration; none: registration fails
  int answer;              // the alert's button, if it comes
  QStringList lines;       // the launch's log, in order
  bool alert;
  bool opened;
  // The stored flag as it stands after this launch, including what earlier rows wrote. Once the
  // Later row has set it, every following row expects true.
  bool flagAfter;
};

// Row order matters. In the Later row, registration moves the status from notRegistered to
// requiresApproval, the alert appears, answer 1 opens nothing and the flag is stored. The
// "registered again" row repeats those statuses and expects the same log but no alert, because the
// flag is already set.
TEST(InstallerRegistration, LaunchesShowTheApprovalAlertOnce) {
  QTemporaryDir dir;
  // Created outside the loop, in a temporary directory: it is the only state the launches share,
  // and it starts without the flag.
  QSettings settings(dir.filePath("Kestrella.conf"), QSettings::IniFormat);
  const QString alreadyEnabled = "INFO Installer: Already registered and enabled";
  const std::vector<Launch> launches = {
      {"enabled", S::enabled, {}, 0, {"INFO Installer service status: Enabled", alreadyEnabled}, false, false, false},
      {"not found",
       S::notFound,
       {},
       0,
       {"INFO Installer service status: Not Found", "WARN Installer: Not found in app bundle"},
       false,
       false,
       false},
      {"unknown",
       S::unknown,
       {},
       0,
       {"INFO Installer service status: Unknown", "WARN Installer: Unknown status"},
       false,
       false,
       false},
      {"registration fails",
       S::notRegistered,
       std::nullopt,
       0,
       {"INFO Installer service status: Not Registered", "INFO Installer: Not registered, attempting registration...",
        "ERROR Failed to register installer service: no supervisor",
        "ERROR Installer: Registration failed: operationFailed(\"no supervisor\")"},
       false,
       false,
       false},
      {"registered, needs approval, user picks Later",
       S::notRegistered,
       S::requiresApproval,
       1,
       {"INFO Installer service status: Not Registered", "INFO Installer: Not registered, attempting registration...",
        "INFO Installer service registered successfully", "INFO Installer service status: Requires Approval",
        "INFO Installer service requires user approval in System Settings",
        "INFO Installer: Needs user approval in System Settings"},
       true,
       false,
       true},
      {"still waiting",
       S::requiresApproval,
       {},
       0,
       {"INFO Installer service status: Requires Approval",
        "INFO Installer: Waiting for user approval in System Settings"},
       false,
       false,
       true},
      {"registered again: the alert never comes back",
       S::notRegistered,
       S::requiresApproval,
       0,
       {"INFO Installer service status: Not Registered", "INFO Installer: Not registered, attempting registration...",
        "INFO Installer service registered successfully", "INFO Installer service status: Requires Approval",
        "INFO Installer service requires user approval in System Settings",
        "INFO Installer: Needs user approval in System Settings"},
       false,
       false,
       true},
      {"registered and enabled at once",
       S::notRegistered,
       S::enabled,
       0,
       {"INFO Installer service status: Not Registered", "INFO Installer: Not registered, attempting registration...",
        "INFO Installer service registered successfully", "INFO Installer service status: Enabled"},
       false,
       false,
       true},
  };
  // Client, presenter, list of opened pages and log capture are new for each row, as they would be
  // in a newly started program.
  for (const Launch& launch : launches) {
    InstallerClient client;
    S facility = launch.before;
    // Both callbacks share the facility variable by reference, so a status read after a successful
    // registration returns the row's second status. That is how one launch can log Not Registered
    // and then Requires Approval.
    client.setServiceFacility([&] { return facility; },
                              [&]() -> std::expected<void, QString> {
                                // This text comes back in the log of the "registration fails" row,
                                // first plain and then wrapped in operationFailed.
                                if (!launch.after) return std::unexpected(QStringLiteral("no supervisor"));
                                facility = *launch.after;
                                return {};
                              });
    Presenter presenter;
    presenter.answer = launch.answer;
    std::vector<QUrl> opened;
    install_test::LogCapture log;
    kestrella_ui::registerPrivilegedHelperIfNeeded(client, presenter, settings, [&](const QUrl& url) {
      opened.push_back(url);
      return true;
    });
    // The full list must match, so a repeated, missing or reordered line fails the row named in
    // the message.
    EXPECT_EQ(log.lines(), launch.lines) << launch.what;
    EXPECT_EQ(presenter.shown.size(), launch.alert ? 1u : 0u) << launch.what;
    EXPECT_EQ(!opened.empty(), launch.opened) << launch.what;
    // The default of false covers the first four rows, where the flag is expected to be unset.
    EXPECT_EQ(settings.value("hasShownInstallerApprovalGuidance", false).toBool(), launch.flagAfter) << launch.what;
  }
}

// Calls the guidance function directly, without a client or a registration, to check the alert's
// wording and what the first button does.
TEST(InstallerRegistration, OpenSystemSettingsOpensTheLoginItemsPage) {
  QTemporaryDir dir;
  QSettings settings(dir.filePath("Kestrella.conf"), QSettings::IniFormat);
  Presenter presenter;
  presenter.answer = 0;
  std::vector<QUrl> opened;
  // Records the address instead of opening it, and returns true to report success.
  auto open = [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  };
  kestrella_ui::showInstallerApprovalGuidanceIfNeeded(presenter, settings, open);
  // The second call finds the flag stored by the first and must do nothing. With answer 0, a
  // second alert would also open the page again, so both counts below have to stay at one.
  kestrella_ui::showInstallerApprovalGuidanceIfNeeded(presenter, settings, open);
  // Stops the test if no alert was shown, since front() on an empty vector is undefined.
  ASSERT_EQ(presenter.shown.size(), 1u);
  const auto& alert = presenter.shown.front();
  EXPECT_EQ(alert.messageText, "Enable Background Updates");
  EXPECT_EQ(alert.informativeText,
            "To install updates automatically, Kestrella needs permission to run its installer service.\n\n"
            "Please enable \"Kestrella Installer\" in:\n"
            "System Settings > General > Login Items & Extensions > Allow in the Background");
  // The order is part of the contract: the presenter answers with an index, so swapping the two
  // labels would make Later open the settings page.
  EXPECT_EQ(alert.buttons, QStringList({"Open System Settings", "Later"}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.front().toString(), "x-apple.systempreferences:com.apple.LoginItems-Settings.extension");
  // Read without a default: a missing key gives an invalid QVariant, which converts to false and
  // fails here.
  EXPECT_TRUE(settings.value("hasShownInstallerApprovalGuidance").toBool());
}

}  // namespace
