#pragma once
// The interface's one app-wide state: the published values the views read
// (the application list and its five derived lists, the connection and
// device flags, the master volume, the open sheet and the banner) and the
// services that write them. Main thread only.

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrella_ui/client/connection_options.hpp"
#include "kestrella_ui/state/app_entry.hpp"
#include "kestrella_ui/state/app_list_model.hpp"
#include "kestrella_ui/state/app_notification.hpp"
#include "kestrella_ui/state/state_services.hpp"

namespace kestrella_ui {

namespace state {
class ConnectionManager;
class HealthMonitor;
class VolumeManager;
}  // namespace state

class AppListManager;
class ClientRequests;
class DeviceManager;
class DeviceStateCache;
class SelectionManager;
class KestrellaToggleViewModel;
class PreferencesManager;

// The sheets shown over the main view.
enum class MenuItem { about };
QString rawValue(MenuItem item);  // "About"

class KestrellaState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<kestrella_ui::AppEntry> apps READ apps WRITE setApps NOTIFY appsChanged)
  Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  Q_PROPERTY(bool isResyncing READ isResyncing WRITE setIsResyncing NOTIFY isResyncingChanged)
  Q_PROPERTY(qint64 deviceChangeCounter READ deviceChangeCounter WRITE setDeviceChangeCounter NOTIFY
                 deviceChangeCounterChanged)
  Q_PROPERTY(
      bool isKestrellaDefault READ isKestrellaDefault WRITE setIsKestrellaDefault NOTIFY isKestrellaDefaultChanged)
  Q_PROPERTY(
      bool isWaitingForDevice READ isWaitingForDevice WRITE setIsWaitingForDevice NOTIFY isWaitingForDeviceChanged)
  Q_PROPERTY(QString activeSheet READ activeSheetText NOTIFY activeSheetChanged)
  Q_PROPERTY(QVariantMap currentNotification READ currentNotificationMap NOTIFY currentNotificationChanged)
  Q_PROPERTY(float masterVolume READ masterVolume WRITE setMasterVolume NOTIFY masterVolumeChanged)
  Q_PROPERTY(bool masterMute READ masterMute WRITE setMasterMute NOTIFY masterMuteChanged)
  Q_PROPERTY(QString unavailableDeviceUid READ unavailableDeviceUidText NOTIFY unavailableDeviceUidChanged)
  Q_PROPERTY(bool nativeSampleRate READ nativeSampleRate WRITE setNativeSampleRate NOTIFY nativeSampleRateChanged)
  Q_PROPERTY(quint32 sampleRate READ sampleRate WRITE setSampleRate NOTIFY sampleRateChanged)
  Q_PROPERTY(QList<quint32> supportedSampleRates READ supportedSampleRates WRITE setSupportedSampleRates NOTIFY
                 supportedSampleRatesChanged)
  Q_PROPERTY(bool showSavedApps READ showSavedApps WRITE setShowSavedApps NOTIFY showSavedAppsChanged)
  Q_PROPERTY(bool reconnectOffered READ reconnectOffered NOTIFY reconnectOfferedChanged)
  Q_PROPERTY(QString connectionIssue READ connectionIssue NOTIFY connectionIssueChanged)
  Q_PROPERTY(bool audioSystemResponding READ audioSystemResponding NOTIFY audioSystemRespondingChanged)
  Q_PROPERTY(kestrella_ui::AppListModel* pinnedApps READ pinnedAppsModel CONSTANT)
  Q_PROPERTY(kestrella_ui::AppListModel* playingApps READ playingAppsModel CONSTANT)
  Q_PROPERTY(kestrella_ui::AppListModel* savedApps READ savedAppsModel CONSTANT)
  Q_PROPERTY(kestrella_ui::AppListModel* ignoredApps READ ignoredAppsModel CONSTANT)
  Q_PROPERTY(kestrella_ui::AppListModel* allSavedApps READ allSavedAppsModel CONSTANT)

 public:
  // Reads the shared preferences (made on first use) for showSavedApps.
  // Makes the members in their order (connection, appList, devices,
  // volume, healthMonitor, selectionManager, toggleVM), then wires the
  // connection's callbacks; it neither connects nor starts a task.
  explicit KestrellaState(QObject* parent = nullptr);
  // The same with a given preferences object (tests): the connection does
  // not watch the system's sleep and wake.
  explicit KestrellaState(PreferencesManager& preferences, QObject* parent = nullptr);
  // The same with the connection's timers, tools and socket given.
  KestrellaState(PreferencesManager& preferences, ConnectionOptions connection, QObject* parent = nullptr);
  ~KestrellaState() override;

  const QList<AppEntry>& apps() const { return apps_; }
  void setApps(const QList<AppEntry>& apps);
  bool isConnected() const { return isConnected_; }
  void setIsConnected(bool value);
  const std::optional<QString>& errorMessageValue() const { return errorMessage_; }
  QString errorMessage() const { return errorMessage_.value_or(QString()); }
  void setErrorMessage(std::optional<QString> value);
  bool isResyncing() const { return isResyncing_; }
  // True while the section lists are brought to a new application list one
  // after the other; `sectionsApplied` follows. A view that combines them
  // builds its rows once then, not at each row of each list.
  bool isApplyingSections() const { return applyingSections_ > 0; }
  void setIsResyncing(bool value);
  qint64 deviceChangeCounter() const { return deviceChangeCounter_; }
  void setDeviceChangeCounter(qint64 value);
  bool isKestrellaDefault() const { return isKestrellaDefault_; }
  void setIsKestrellaDefault(bool value);
  bool isWaitingForDevice() const { return isWaitingForDevice_; }
  void setIsWaitingForDevice(bool value);
  std::optional<MenuItem> activeSheet() const { return activeSheet_; }
  QString activeSheetText() const { return activeSheet_ ? rawValue(*activeSheet_) : QString(); }
  void setActiveSheet(std::optional<MenuItem> value);
  const std::optional<AppNotification>& currentNotification() const { return currentNotification_; }
  QVariantMap currentNotificationMap() const;
  void setCurrentNotification(std::optional<AppNotification> value);
  float masterVolume() const { return masterVolume_; }
  void setMasterVolume(float value);
  bool masterMute() const { return masterMute_; }
  void setMasterMute(bool value);
  const std::optional<QString>& unavailableDeviceUid() const { return unavailableDeviceUid_; }
  QString unavailableDeviceUidText() const { return unavailableDeviceUid_.value_or(QString()); }
  void setUnavailableDeviceUid(std::optional<QString> value);
  bool nativeSampleRate() const { return nativeSampleRate_; }
  void setNativeSampleRate(bool value);
  quint32 sampleRate() const { return sampleRate_; }
  void setSampleRate(quint32 value);
  const QList<quint32>& supportedSampleRates() const { return supportedSampleRates_; }
  void setSupportedSampleRates(const QList<quint32>& value);
  bool showSavedApps() const { return showSavedApps_; }
  // Stores, copies into the preferences and recomputes the lists, on every
  // write (the same value too).
  void setShowSavedApps(bool value);
  // The reconnect cycle has given up: the connection banner offers
  // "Reconnect" (errorMessage says why).
  bool reconnectOffered() const { return reconnectOffered_; }
  void setReconnectOffered(bool value);
  // Why there is no connection, when the interface knows better than "not
  // connected" (a socket of another user, a daemon that does not answer,
  // a reconnect cycle that gave up); empty otherwise. The connection
  // banner shows it.
  const QString& connectionIssue() const { return connectionIssue_; }
  void setConnectionIssue(const QString& value);
  // Whether the audio system answers the daemon's calls, as the daemon last
  // said: while it does not, the connection banner blames the audio system,
  // not the daemon, and the daemon is never restarted for it.
  bool audioSystemResponding() const { return audioSystemResponding_; }
  void setAudioSystemResponding(bool value);
  // The user's "Reconnect": a fresh reconnect cycle.
  Q_INVOKABLE void reconnect();

  // The derived lists; only AppListManager::updateSections writes them.
  AppListModel* pinnedAppsModel() { return &pinned_; }
  AppListModel* playingAppsModel() { return &playing_; }
  AppListModel* savedAppsModel() { return &saved_; }
  AppListModel* ignoredAppsModel() { return &ignored_; }
  AppListModel* allSavedAppsModel() { return &allSaved_; }
  const QList<AppEntry>& pinnedApps() const { return pinned_.entries(); }
  const QList<AppEntry>& playingApps() const { return playing_.entries(); }
  const QList<AppEntry>& savedApps() const { return saved_.entries(); }
  const QList<AppEntry>& ignoredApps() const { return ignored_.entries(); }
  const QList<AppEntry>& allSavedApps() const { return allSaved_.entries(); }

  state::ConnectionManager& connection();
  AppListManager& appList();
  DeviceManager& devices();
  state::VolumeManager& volume();
  // Made with the device manager, which holds it from then on.
  DeviceStateCache& deviceStateCache();
  state::HealthMonitor& healthMonitor();
  SelectionManager& selectionManager();
  KestrellaToggleViewModel& toggleVM();
  PreferencesManager& preferences() { return *preferences_; }

  // Sends the line "{ invalid json }" through the connection's client (the
  // diagnostics' malformed-request check); throws what the send throws.
  QCoro::Task<void> sendCorruptRequest();

  // The daemon's requests as the list, the selection and the toggle model
  // make them: by default the connection's client (list, remove, default
  // device) and the volume manager; tests put fakes. None: requests fail as
  // not connected.
  void setServices(AppListRequests* appListRequests, VolumeRequests* volume, DeviceRequests* devices);
  AppListRequests* appListRequests() const { return appListRequests_; }
  VolumeRequests* volumeRequests() const { return volumeRequests_; }
  DeviceRequests* deviceRequests() const { return deviceRequests_; }

 signals:
  void appsChanged();
  void isConnectedChanged();
  void errorMessageChanged();
  void isResyncingChanged();
  void deviceChangeCounterChanged();
  void isKestrellaDefaultChanged();
  void isWaitingForDeviceChanged();
  void activeSheetChanged();
  void currentNotificationChanged();
  void masterVolumeChanged();
  void masterMuteChanged();
  void unavailableDeviceUidChanged();
  void nativeSampleRateChanged();
  void sampleRateChanged();
  void supportedSampleRatesChanged();
  void showSavedAppsChanged();
  void reconnectOfferedChanged();
  void connectionIssueChanged();
  void audioSystemRespondingChanged();
  void pinnedAppsChanged();
  void playingAppsChanged();
  void savedAppsChanged();
  void ignoredAppsChanged();
  void allSavedAppsChanged();
  void sectionsApplied();

 private:
  friend class AppListManager;

  PreferencesManager* preferences_;
  QList<AppEntry> apps_;
  bool isConnected_ = false;
  std::optional<QString> errorMessage_;
  bool isResyncing_ = false;
  int applyingSections_ = 0;
  qint64 deviceChangeCounter_ = 0;
  bool isKestrellaDefault_ = false;
  bool isWaitingForDevice_ = false;
  std::optional<MenuItem> activeSheet_;
  std::optional<AppNotification> currentNotification_;
  float masterVolume_ = 0.5f;
  bool masterMute_ = false;
  std::optional<QString> unavailableDeviceUid_;
  bool nativeSampleRate_ = true;
  quint32 sampleRate_ = 48000;
  QList<quint32> supportedSampleRates_;
  bool showSavedApps_ = false;
  bool reconnectOffered_ = false;
  QString connectionIssue_;
  bool audioSystemResponding_ = true;

  AppListModel pinned_;
  AppListModel playing_;
  AppListModel saved_;
  AppListModel ignored_;
  AppListModel allSaved_;

  AppListRequests* appListRequests_ = nullptr;
  VolumeRequests* volumeRequests_ = nullptr;
  DeviceRequests* deviceRequests_ = nullptr;

  std::unique_ptr<state::ConnectionManager> connection_;
  // The list, remove and default-device requests through the connection's
  // client, until a test puts its own services.
  std::unique_ptr<ClientRequests> requests_;
  std::unique_ptr<AppListManager> appList_;
  std::unique_ptr<DeviceStateCache> deviceStateCache_;
  std::unique_ptr<DeviceManager> devices_;
  std::unique_ptr<state::VolumeManager> volume_;
  std::unique_ptr<state::HealthMonitor> healthMonitor_;
  std::unique_ptr<SelectionManager> selectionManager_;
  std::unique_ptr<KestrellaToggleViewModel> toggleVM_;
};

}  // namespace kestrella_ui
