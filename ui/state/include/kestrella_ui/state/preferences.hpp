#pragma once
// The interface's preferences: stored in the user's settings file
// (~/.config/Kestrella/Kestrella.conf, or under XDG_CONFIG_HOME), with the
// side effects some of them have at once: the palette of the windows, the
// taskbar entry and the login item. One shared instance, made on first use.

#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QTimer>

#include <expected>
#include <memory>
#include <optional>

namespace kestrella_ui {

enum class AppearanceMode { system, light, dark };
QString rawValue(AppearanceMode mode);  // "System", "Light", "Dark"
// Exact, case-sensitive; none for anything else.
std::optional<AppearanceMode> appearanceModeFromRaw(const QString& text);
// The application palette an appearance applies; for system, the
// platform's own.
QPalette appearancePalette(AppearanceMode mode);

// The system's record of starting the application at login.
class LoginItemService {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };
  virtual ~LoginItemService() = default;
  virtual Status status() = 0;
  // The reason on failure.
  virtual std::expected<void, QString> registerItem() = 0;
  virtual std::expected<void, QString> unregisterItem() = 0;
};

// The login item as an autostart entry, <config>/autostart/
// io.kestrella.Kestrella.desktop: absent, "Hidden=true" or
// "X-GNOME-Autostart-enabled=false" is not registered, present is enabled.
// Registering writes it (atomically) to start the running executable;
// unregistering removes it.
class AutostartLoginItem : public LoginItemService {
 public:
  // The folder of user configuration: XDG_CONFIG_HOME, else ~/.config.
  static QString configHome();
  AutostartLoginItem();
  AutostartLoginItem(QString desktopFile, QString executable);
  Status status() override;
  std::expected<void, QString> registerItem() override;
  std::expected<void, QString> unregisterItem() override;
  const QString& desktopFile() const { return desktopFile_; }

 private:
  QString desktopFile_;
  QString executable_;
};

class PreferencesManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool launchOnLogin READ launchOnLogin WRITE setLaunchOnLogin NOTIFY launchOnLoginChanged)
  Q_PROPERTY(bool showMenuBarIcon READ showMenuBarIcon WRITE setShowMenuBarIcon NOTIFY showMenuBarIconChanged)
  Q_PROPERTY(bool showInDock READ showInDock WRITE setShowInDock NOTIFY showInDockChanged)
  Q_PROPERTY(bool startMinimized READ startMinimized WRITE setStartMinimized NOTIFY startMinimizedChanged)
  Q_PROPERTY(bool checkForUpdatesAutomatically READ checkForUpdatesAutomatically WRITE setCheckForUpdatesAutomatically
                 NOTIFY checkForUpdatesAutomaticallyChanged)
  Q_PROPERTY(QString appearanceMode READ appearanceModeText WRITE setAppearanceModeText NOTIFY appearanceModeChanged)
  Q_PROPERTY(bool showSavedApps READ showSavedApps WRITE setShowSavedApps NOTIFY showSavedAppsChanged)
  // Why the last write of the settings file failed; empty while every
  // change is on disk.
  Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)
  // What the panel and the settings pages say meanwhile: "Kestrella
  // cannot save its preferences: <reason>"; empty while saved.
  Q_PROPERTY(QString saveWarning READ saveWarning NOTIFY saveErrorChanged)

 public:
  // The settings file and the login item; the constructor loads, applies
  // the appearance, reconciles the login item and starts watching for the
  // application becoming active. Without a login item (null) nothing of it
  // is read or written. The login item is registered at the first launch
  // only (no "launchOnLogin" stored yet), and the value is stored then.
  PreferencesManager(const QString& settingsFile, std::shared_ptr<LoginItemService> loginItem,
                     QObject* parent = nullptr);
  ~PreferencesManager() override;

  // In the application (setUpForApplication() called before first use):
  // <configHome>/Kestrella/Kestrella.conf with the autostart login item.
  // In any other program: the defaults in a private temporary file and no
  // login item, so that tools and tests never write the user's settings or
  // autostart folder.
  static PreferencesManager& shared();
  // Called by the application's entry only, before anything uses shared().
  static void setUpForApplication();
  static QString defaultSettingsFile();

  // Others keep it (the global shortcut reads its key at every activation):
  // a failed write does not replace it.
  QSettings& userDefaults() { return *userDefaults_; }

  bool launchOnLogin() const { return launchOnLogin_; }
  void setLaunchOnLogin(bool value);
  bool showMenuBarIcon() const { return showMenuBarIcon_; }
  void setShowMenuBarIcon(bool value);
  bool showInDock() const { return showInDock_; }
  void setShowInDock(bool value);
  bool startMinimized() const { return startMinimized_; }
  void setStartMinimized(bool value);
  bool checkForUpdatesAutomatically() const { return checkForUpdatesAutomatically_; }
  void setCheckForUpdatesAutomatically(bool value);
  AppearanceMode appearanceMode() const { return appearanceMode_; }
  void setAppearanceMode(AppearanceMode mode);
  QString appearanceModeText() const { return rawValue(appearanceMode_); }
  void setAppearanceModeText(const QString& text) {
    setAppearanceMode(appearanceModeFromRaw(text).value_or(AppearanceMode::system));
  }
  bool showSavedApps() const { return showSavedApps_; }
  void setShowSavedApps(bool value);
  // A key with no field of its own here (the recorded shortcut): written,
  // checked and retried like the others. An invalid value removes the key.
  void setValue(const QString& key, const QVariant& value);

  // A write that failed stays pending: it is tried again after a back-off
  // (0.5 s, doubling up to 5 s) and at the next change, until one succeeds.
  const QString& saveError() const { return saveError_; }
  QString saveWarning() const;
  bool hasPendingWrites() const { return !pendingKeys_.isEmpty(); }
  bool retryScheduled() const { return retry_.isActive(); }

  void applyAppearance();
  void applyDockVisibility();
  void updateLoginItem();
  void syncLoginItem();

 signals:
  void launchOnLoginChanged();
  void showMenuBarIconChanged();
  void showInDockChanged();
  void startMinimizedChanged();
  void checkForUpdatesAutomaticallyChanged();
  void appearanceModeChanged();
  void showSavedAppsChanged();
  void saveErrorChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool readBool(const QString& key, bool fallback) const;
  void writeValue(const QString& key, const QVariant& value);
  // The value a key stands for now (the published field's).
  QVariant currentValue(const QString& key) const;
  // Writes every pending key and checks that the file took them.
  void flushPending();
  void setBool(bool& field, bool value, const char* key, void (PreferencesManager::*changed)());

  std::unique_ptr<QSettings> userDefaults_;
  std::shared_ptr<LoginItemService> loginItem_;
  bool isSyncingLoginItem_ = false;
  QMetaObject::Connection activationObserver_;

  bool launchOnLogin_ = true;
  bool showMenuBarIcon_ = true;
  bool showInDock_ = true;
  bool startMinimized_ = false;
  bool checkForUpdatesAutomatically_ = true;
  AppearanceMode appearanceMode_ = AppearanceMode::system;
  bool showSavedApps_ = false;

  // Keys whose value is not on disk yet.
  QSet<QString> pendingKeys_;
  QString saveError_;
  QTimer retry_;
  int retryDelayMs_ = 0;
};

}  // namespace kestrella_ui
