#pragma once
// The main panel's output-device menu: the devices the user may pick (the
// daemon's list without the hidden ones), the device shown as current, and
// the choice of another device. Every load asks the daemon afresh (device
// list, output device, known devices, one after the other). A failed list
// shows "Error loading" and loads again every 2 s while connected.
//
// Without a connection (lost, or turned away by a busy daemon), and when
// the connection goes at any request of a load, the last device the daemon
// named stays, marked as not current news, rather than "Error loading"
// (kept for the daemon's own refusal) or a fallback device.
//
// The device the daemon plays is named even when the user hid it (it is
// then left out of the menu only), and when it went away and the daemon
// waits for it (its UID is the state's unavailableDeviceUid): the menu then
// shows it in the warning style instead of pretending that the first listed
// device plays. Main thread only.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <optional>
#include <vector>

#include "kestrella_ui/client/device_models.hpp"

namespace kestrella_ui {

class KestrellaState;

// The menu's devices, changed by a diff keyed on the UID (never reset).
class SelectorDeviceList : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { UidRole = Qt::UserRole + 1, NameRole, IconRole, IsDefaultRole };
  struct Row {
    QString uid;
    QString name;
    QString icon;
    bool isDefault = false;
    bool operator==(const Row&) const = default;
  };

  explicit SelectorDeviceList(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<Row>& rows() const { return rows_; }
  void apply(std::vector<Row> rows);

 signals:
  void countChanged();

 private:
  std::vector<Row> rows_;
};

class DeviceSelectorViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(kestrella_ui::SelectorDeviceList* availableDevices READ availableDevicesModel CONSTANT)
  Q_PROPERTY(QString currentDeviceName READ currentDeviceName NOTIFY currentChanged)
  // Empty when none.
  Q_PROPERTY(QString currentDeviceUid READ currentDeviceUidText NOTIFY currentChanged)
  Q_PROPERTY(bool isCurrentDeviceUnavailable READ isCurrentDeviceUnavailable NOTIFY currentChanged)
  Q_PROPERTY(QString currentDeviceIcon READ currentDeviceIcon NOTIFY currentChanged)
  Q_PROPERTY(bool retryPending READ retryPending NOTIFY retryPendingChanged)
  // The name shown is the last one the daemon gave: the connection is gone
  // or being made again (a busy daemon, a restart), so it could not be
  // asked. The menu marks it rather than saying "Error loading".
  Q_PROPERTY(bool isCurrentDeviceStale READ isCurrentDeviceStale NOTIFY currentChanged)

 public:
  explicit DeviceSelectorViewModel(QObject* parent = nullptr);
  explicit DeviceSelectorViewModel(KestrellaState* state, QObject* parent = nullptr);
  ~DeviceSelectorViewModel() override;

  QObject* appState() const;
  void setAppState(QObject* state);

  const std::vector<AudioDevice>& availableDevices() const { return available_; }
  SelectorDeviceList* availableDevicesModel() { return &list_; }
  const QString& currentDeviceName() const { return currentName_; }
  const std::optional<QString>& currentDeviceUid() const { return currentUid_; }
  QString currentDeviceUidText() const { return currentUid_.value_or(QString()); }
  bool isCurrentDeviceUnavailable() const;
  QString currentDeviceIcon() const;
  bool retryPending() const { return retry_.isActive(); }
  bool isCurrentDeviceStale() const { return stale_; }

  // The wait before a failed list is asked for again.
  void setRetryInterval(int ms) { retry_.setInterval(ms); }

  // Never fail: every failure ends in the fields or a log line.
  QCoro::Task<void> load();
  QCoro::Task<void> select(QString uid);

  // The view's triggers: the branch coming into view, the connection, the
  // device pushes' counter. Triggers that come together (one device change
  // raises the counter several times) make one load; a trigger during a
  // load makes one more load after it, so the last change is always read.
  Q_INVOKABLE void loadDevices();
  // Whether a load runs or is about to start (tests wait on it).
  bool loadPending() const { return loading_ || loadQueued_; }
  // A menu choice (the user's gesture).
  Q_INVOKABLE void selectDevice(const QString& uid) { (void)select(uid); }
  // Brings the settings window forward on its Devices tab.
  Q_INVOKABLE void openDeviceSettings();
  // The selector left the view: no more retries.
  Q_INVOKABLE void cancelRetry();

 signals:
  void appStateChanged();
  void currentChanged();
  void retryPendingChanged();
  // A load wrote its result (tests and the bench wait on it).
  void loadFinished();

 private:
  void setCurrent(QString name, std::optional<QString> uid);
  void setStale(bool stale);
  void startRetry();
  QCoro::Task<void> runLoads();

  QPointer<KestrellaState> state_;
  QList<QMetaObject::Connection> connections_;
  std::vector<AudioDevice> available_;
  SelectorDeviceList list_;
  QString currentName_ = QStringLiteral("Loading...");
  std::optional<QString> currentUid_;
  QTimer retry_;
  bool loadQueued_ = false;
  bool loading_ = false;
  bool reloadWanted_ = false;
  bool stale_ = false;
};

// The device row's master volume: the row's MasterVolumeViewModel, made
// once the state is known and kept for the row's life, and the send of
// the position where a drag ended (not throttled, so the last value of a
// drag always goes out).
class MasterVolumeRowModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)
  Q_PROPERTY(QObject* volumeVM READ volumeVM NOTIFY appStateChanged)
  // The state's model of the power button beside the selector.
  Q_PROPERTY(QObject* toggleVM READ toggleVM NOTIFY appStateChanged)

 public:
  explicit MasterVolumeRowModel(QObject* parent = nullptr) : QObject(parent) {}
  QObject* appState() const;
  void setAppState(QObject* state);
  QObject* volumeVM() const;
  QObject* toggleVM() const;

  // The slider's editing flag (a gesture): ending it sends the position.
  Q_INVOKABLE void editingChanged(bool editing);
  // The row came into view: the slider takes the state's volume unless
  // the user holds it.
  Q_INVOKABLE void rowShown();

 signals:
  void appStateChanged();

 private:
  QPointer<KestrellaState> state_;
  QPointer<QObject> volumeVM_;
};

}  // namespace kestrella_ui
