#pragma once
// The model behind the Devices page's list: it asks the daemon for the
// known devices, the devices present now and the output device, merges
// them into ordered rows, and carries out the row actions (reorder, which
// rewrites every priority; exclude or hide; choose the output device).
// Nothing is kept between runs: every change goes to the daemon through
// the state's device manager, every load rebuilds the rows.
//
// A list model over the rows. The rows change by a keyed diff (rows
// removed, moved, inserted and updated by device UID), never by a reset,
// so a view keeps its delegates and their state across reloads. Main
// thread only; the operations return at once and run their requests in
// tasks of their own; outcomes show only in the properties.

#include <QAbstractListModel>
#include <QCoroTask>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "kestrella_ui/devices/managed_device.hpp"

namespace kestrella_ui {

class KestrellaState;

class DeviceManagementViewModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
  Q_PROPERTY(QString selectedDeviceUid READ selectedDeviceUidText NOTIFY selectedDeviceUidChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    NameRole,
    IsBluetoothRole,
    LastUsedRole,      // QDateTime, invalid when never used
    LastUsedTextRole,  // "Just now", "5m ago", ... or empty
    IsAvailableRole,
    PriorityRole,  // int, -1 when unranked
    ExcludedRole,
    IconNameRole,  // the symbol of the shared icon provider
  };

  explicit DeviceManagementViewModel(KestrellaState& state, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<ManagedDevice>& devices() const { return devices_; }
  int count() const { return static_cast<int>(devices_.size()); }
  bool isLoading() const { return isLoading_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  QString errorMessageText() const { return errorMessage_.value_or(QString()); }
  const std::optional<QString>& selectedDeviceUid() const { return selectedDeviceUid_; }
  QString selectedDeviceUidText() const { return selectedDeviceUid_.value_or(QString()); }

  // Present-only devices are Bluetooth by this lookup (by default the
  // shared icon provider's transport of the UID, asked at every load).
  void setBluetoothLookup(BluetoothLookup lookup) { bluetoothLookup_ = std::move(lookup); }

  Q_INVOKABLE void loadDevices();
  // Moves the rows at `from` before the row at `to` (the end when `to` is
  // the row count), then sends every row its new position as priority, one
  // request after the other; the first failure stops, reloads and reports.
  void moveDevices(const QSet<int>& from, int to);
  Q_INVOKABLE void moveDevices(const QList<int>& from, int to);
  // Flips the exclusion of the device's row at once and sends it; a failure
  // puts the flag back.
  void toggleExcluded(const ManagedDevice& device);
  Q_INVOKABLE void toggleExcludedAt(int row);
  // Makes the device the output device (refused when it is not available).
  void selectDevice(const ManagedDevice& device);
  Q_INVOKABLE void selectDeviceAt(int row);

  // Replaces the rows by a keyed diff (tests and the benchmark use it too).
  void applyRows(std::vector<ManagedDevice> rows);

 signals:
  void isLoadingChanged();
  void errorMessageChanged();
  void selectedDeviceUidChanged();
  void countChanged();
  // A load has assigned its rows or failed.
  void loadFinished();

 private:
  QCoro::Task<void> runLoad();
  QCoro::Task<void> runMove(std::vector<ManagedDevice> snapshot);
  QCoro::Task<void> runToggle(ManagedDevice device, bool newValue);
  QCoro::Task<void> runSelect(ManagedDevice device, std::optional<QString> previous);

  void setLoading(bool value);
  void setErrorMessage(std::optional<QString> value);
  void setSelectedDeviceUid(std::optional<QString> value);
  int rowOf(const QString& id) const;
  void updateRow(int row, const ManagedDevice& device);

  QPointer<KestrellaState> state_;
  std::vector<ManagedDevice> devices_;
  bool isLoading_ = false;
  std::optional<QString> errorMessage_;
  std::optional<QString> selectedDeviceUid_;
  BluetoothLookup bluetoothLookup_;
};

}  // namespace kestrella_ui
