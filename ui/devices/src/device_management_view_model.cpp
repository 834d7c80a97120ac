/*
 * Reorders, exclusions and selections show at once and reach the daemon afterwards: a public
 * method changes devices_ or selectedDeviceUid_, then starts a coroutine that sends the request
 * and, on failure, undoes the change or reloads. Loads run the other way, from the daemon's
 * answers through mergeDevices() and sortDevices() to applyRows(). Row contents change only in
 * applyRows() and updateRow(), which pair each change with its model signal. The model can be
 * destroyed while a request is out, so each coroutine tests a QPointer to itself after waiting,
 * before it touches a member.
 */
#include "kestrella_ui/devices/device_management_view_model.hpp"

#include <algorithm>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/client/settle.hpp"
#include "kestrella_ui/state/app_entry.hpp"
#include "kestrella_ui/state/audio_device_icon_provider.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

using detail::settle;
using detail::settleVoid;

namespace {

// Classic and low-energy Bluetooth both count; every other transport gives false.
bool presentIsBluetooth(const QString& uid) {
  const AudioTransportType kind = transportType(uid);
  return kind == AudioTransportType::bluetooth || kind == AudioTransportType::bluetoothLE;
}

}  // namespace

// The state comes by reference, so it exists at construction, but it is held in a QPointer: the
// model may outlive it, and the coroutines test for that before sending.
DeviceManagementViewModel::DeviceManagementViewModel(KestrellaState& state, QObject* parent)
    : QAbstractListModel(parent), state_(&state), bluetoothLookup_(&presentIsBluetooth) {}

int DeviceManagementViewModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(devices_.size());
}

QVariant DeviceManagementViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const ManagedDevice& d = devices_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    case NameRole:
      return d.name;
    case IdRole:
      return d.id;
    case IsBluetoothRole:
      return d.isBluetooth;
    case LastUsedRole:
      return d.lastUsed ? *d.lastUsed : QDateTime();
    case LastUsedTextRole:
      return d.lastUsed ? relativeTimeString(*d.lastUsed) : QString();
    case IsAvailableRole:
      return d.isCurrentlyAvailable;
    case PriorityRole:
      // Widened to qint64 so that every 32-bit priority keeps its value and -1 can only mean
      // unranked.
      return d.priority ? static_cast<qint64>(*d.priority) : qint64{-1};
    case ExcludedRole:
      return d.excluded;
    case IconNameRole:
      return AudioDeviceIconProvider::shared().iconName(d.id, d.name);
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceManagementViewModel::roleNames() const {
  return {{IdRole, "deviceId"},
          {NameRole, "name"},
          {IsBluetoothRole, "isBluetooth"},
          {LastUsedRole, "lastUsed"},
          {LastUsedTextRole, "lastUsedText"},
          {IsAvailableRole, "isCurrentlyAvailable"},
          {PriorityRole, "priority"},
          {ExcludedRole, "excluded"},
          {IconNameRole, "iconName"}};
}

void DeviceManagementViewModel::setLoading(bool value) {
  if (value == isLoading_) return;
  isLoading_ = value;
  emit isLoadingChanged();
}

void DeviceManagementViewModel::setErrorMessage(std::optional<QString> value) {
  if (value == errorMessage_) return;
  errorMessage_ = std::move(value);
  emit errorMessageChanged();
}

void DeviceManagementViewModel::setSelectedDeviceUid(std::optional<QString> value) {
  if (value == selectedDeviceUid_) return;
  selectedDeviceUid_ = std::move(value);
  emit selectedDeviceUidChanged();
}

int DeviceManagementViewModel::rowOf(const QString& id) const {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (devices_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Needs a row in range. An equal device raises no signal, so a reload that brings the same data
// leaves the delegates alone; otherwise dataChanged names no roles, which tells views that any of
// them may have changed.
void DeviceManagementViewModel::updateRow(int row, const ManagedDevice& device) {
  auto& slot = devices_[static_cast<std::size_t>(row)];
  if (slot == device) return;
  slot = device;
  const QModelIndex at = index(row);
  emit dataChanged(at, at);
}

// Removes unwanted rows first, then settles the positions from the front, so that everything
// before `target` is already final. For example, A B C becoming C A D: B is removed, C moves from
// 1 to 0, A is already at 1, and D is inserted at 2.
void DeviceManagementViewModel::applyRows(std::vector<ManagedDevice> rows) {
  const int before = count();
  QSet<QString> wanted;
  wanted.reserve(static_cast<qsizetype>(rows.size()));
  for (const auto& row : rows) wanted.insert(row.id);
  // Rows whose device is gone, from the end so the indices hold. A UID
  // listed twice keeps its first row.
  for (int i = count() - 1; i >= 0; --i) {
    const auto& id = devices_[static_cast<std::size_t>(i)].id;
    bool duplicate = false;
    for (int j = 0; j < i && !duplicate; ++j) duplicate = devices_[static_cast<std::size_t>(j)].id == id;
    if (wanted.contains(id) && !duplicate) continue;
    beginRemoveRows({}, i, i);
    devices_.erase(devices_.begin() + i);
    endRemoveRows();
  }
  for (std::size_t target = 0; target < rows.size(); ++target) {
    const int to = static_cast<int>(target);
    int found = -1;
    // The search starts at the target because earlier rows are settled and must not be taken
    // again.
    for (int j = to; j < count(); ++j) {
      if (devices_[static_cast<std::size_t>(j)].id == rows[target].id) {
        found = j;
        break;
      }
    }
    if (found < 0) {
      beginInsertRows({}, to, to);
      devices_.insert(devices_.begin() + to, rows[target]);
      endInsertRows();
      continue;
    }
    if (found != to) {
      // Qt counts the destination before the moved row is taken out. As `found` is past `to` here,
      // rows only move towards the front, and the same index serves for the signal and for the
      // insert after the erase.
      beginMoveRows({}, found, found, {}, to);
      ManagedDevice moving = std::move(devices_[static_cast<std::size_t>(found)]);
      devices_.erase(devices_.begin() + found);
      devices_.insert(devices_.begin() + to, std::move(moving));
      endMoveRows();
    }
    updateRow(to, rows[target]);
  }
  // Rows past the new end (a UID the new list holds twice).
  if (count() > static_cast<int>(rows.size())) {
    beginRemoveRows({}, static_cast<int>(rows.size()), count() - 1);
    devices_.resize(rows.size());
    endRemoveRows();
  }
  // Compares with the count at entry, so a removal and an insertion that cancel out raise nothing,
  // and listeners see the finished list.
  if (count() != before) emit countChanged();
}

// --- Load ---

void DeviceManagementViewModel::loadDevices() {
  setLoading(true);
  setErrorMessage(std::nullopt);
  (void)runLoad();
}

QCoro::Task<void> DeviceManagementViewModel::runLoad() {
  const QPointer<DeviceManagementViewModel> self(this);
  const QPointer<KestrellaState> state = state_;
  if (!state) co_return;
  // This reference is used only before the first co_await; the state may be gone once the
  // coroutine has waited.
  DeviceManager& manager = state->devices();
  // The three requests start together; the client sends them one after
  // the other, and the answers are read in this fixed order.
  auto knownTask = manager.getKnownDevices();
  auto presentTask = manager.listDevices();
  auto outputTask = manager.getOutputDevice();
  // settle() turns a failed request into a result that tests false and carries the error, so each
  // answer can be checked in turn below.
  auto knownWait = settle(std::move(knownTask));
  auto presentWait = settle(std::move(presentTask));
  auto outputWait = settle(std::move(outputTask));
  const auto known = co_await std::move(knownWait);
  if (!known) {
    // The other two are not cancelled (the client has no way to take a
    // request back); their answers are waited for and dropped.
    co_await std::move(presentWait);
    co_await std::move(outputWait);
    if (!self) co_return;
    // The message is set before the loading flag drops, so a handler of isLoadingChanged or
    // loadFinished already finds it. The rows of the last good load stay.
    setErrorMessage(QStringLiteral("Failed to load devices: ") + known.error());
    setLoading(false);
    emit loadFinished();
    co_return;
  }
  const auto present = co_await std::move(presentWait);
  if (!present) {
    co_await std::move(outputWait);
    if (!self) co_return;
    setErrorMessage(QStringLiteral("Failed to load devices: ") + present.error());
    setLoading(false);
    emit loadFinished();
    co_return;
  }
  const auto output = co_await std::move(outputWait);
  if (!self) co_return;
  if (output) {
    // Two layers: the outer one says that the request succeeded, the inner one whether the daemon
    // named a device. No device clears the selection.
    setSelectedDeviceUid(*output ? std::optional<QString>(QString::fromStdString(**output)) : std::nullopt);
  } else {
    qCWarning(lcUi).noquote() << QStringLiteral("Failed to get current output device: ") + output.error();
    // Unlike the two lists, the output device is not essential: its failure is only logged, and
    // the rows are still shown, with none selected.
    setSelectedDeviceUid(std::nullopt);
  }
  std::vector<ManagedDevice> rows = mergeDevices(*known, *present, bluetoothLookup_);
  sortDevices(rows);
  applyRows(std::move(rows));
  setLoading(false);
  emit loadFinished();
}

// --- Move ---

void DeviceManagementViewModel::moveDevices(const QList<int>& from, int to) {
  moveDevices(QSet<int>(from.begin(), from.end()), to);
}

void DeviceManagementViewModel::moveDevices(const QSet<int>& from, int to) {
  const int n = count();
  std::vector<int> offsets;
  for (const int i : from) {
    // Indices outside the list are dropped, since they would name no row.
    if (i >= 0 && i < n) offsets.push_back(i);
  }
  std::sort(offsets.begin(), offsets.end());
  to = std::clamp(to, 0, n);
  // The moved rows, in their order, go before the row that was at `to`.
  std::vector<ManagedDevice> moved;
  std::vector<ManagedDevice> rest;
  int insertAt = 0;
  for (int i = 0; i < n; ++i) {
    const bool moving = std::binary_search(offsets.begin(), offsets.end(), i);
    // Counts the staying rows before `to`, because the moved ones leave gaps there. With A B C D,
    // from {0} and to 3, B and C count, so A goes in at 2 and the result is B C A D.
    if (i < to && !moving) ++insertAt;
    (moving ? moved : rest).push_back(devices_[static_cast<std::size_t>(i)]);
  }
  rest.insert(rest.begin() + insertAt, moved.begin(), moved.end());
  applyRows(rest);
  if (rest.empty()) return;
  (void)runMove(std::move(rest));
}

// The snapshot is held by value in the coroutine, so the order being sent stays that of the move
// even when devices_ changes during a wait.
QCoro::Task<void> DeviceManagementViewModel::runMove(std::vector<ManagedDevice> snapshot) {
  const QPointer<DeviceManagementViewModel> self(this);
  for (std::size_t k = 0; k < snapshot.size(); ++k) {
    if (!self || !state_) co_return;
    const auto priority = static_cast<std::uint32_t>(k);
    // Looked up by UID each time, as the row may have moved or gone since the last request.
    const int row = rowOf(snapshot[k].id);
    // An unranked row also differs from any number, so it gets its first priority here.
    if (row >= 0 && devices_[static_cast<std::size_t>(row)].priority != priority) {
      ManagedDevice changed = devices_[static_cast<std::size_t>(row)];
      changed.priority = priority;
      updateRow(row, changed);
    }
    auto update = state_->devices().updateKnownDevice(snapshot[k].id.toStdString(), snapshot[k].name.toStdString(),
                                                      priority, snapshot[k].excluded);
    auto waiting = settleVoid(std::move(update));
    const auto sent = co_await std::move(waiting);
    if (!self) co_return;
    if (!sent) {
      // Earlier rows may already have their new priority at the daemon, so the true order is read
      // back instead of being undone locally.
      loadDevices();
      // After the load has cleared the message, so that it stays while
      // the reload runs.
      setErrorMessage(QStringLiteral("Failed to update priorities: ") + sent.error());
      co_return;
    }
  }
}

// --- Exclusion ---

void DeviceManagementViewModel::toggleExcludedAt(int row) {
  if (row < 0 || row >= count()) return;
  toggleExcluded(devices_[static_cast<std::size_t>(row)]);
}

// The new flag comes from the row, not from the caller's copy, which may be older. A device no
// longer listed is ignored.
void DeviceManagementViewModel::toggleExcluded(const ManagedDevice& device) {
  const int row = rowOf(device.id);
  if (row < 0) return;
  ManagedDevice changed = devices_[static_cast<std::size_t>(row)];
  const bool newValue = !changed.excluded;
  changed.excluded = newValue;
  updateRow(row, changed);
  // The request carries the name the caller showed and the priority the
  // row holds now (never another device's).
  ManagedDevice request = device;
  request.priority = changed.priority;
  (void)runToggle(std::move(request), newValue);
}

QCoro::Task<void> DeviceManagementViewModel::runToggle(ManagedDevice device, bool newValue) {
  const QPointer<DeviceManagementViewModel> self(this);
  if (!state_) co_return;
  auto update = state_->devices().updateKnownDevice(device.id.toStdString(), device.name.toStdString(), device.priority,
                                                    newValue);
  auto waiting = settleVoid(std::move(update));
  const auto sent = co_await std::move(waiting);
  if (!self || sent) co_return;
  // The row is looked up again after the wait, and only its flag is set back, so other changes
  // made to it meanwhile are kept.
  if (const int row = rowOf(device.id); row >= 0) {
    ManagedDevice restored = devices_[static_cast<std::size_t>(row)];
    restored.excluded = !newValue;
    updateRow(row, restored);
  }
  setErrorMessage(QStringLiteral("Failed to update device: ") + sent.error());
}

// --- Selection ---

void DeviceManagementViewModel::selectDeviceAt(int row) {
  if (row < 0 || row >= count()) return;
  selectDevice(devices_[static_cast<std::size_t>(row)]);
}

void DeviceManagementViewModel::selectDevice(const ManagedDevice& device) {
  if (!device.isCurrentlyAvailable) {
    setErrorMessage(QStringLiteral("Device is not currently available"));
    return;
  }
  // Kept before the new choice overwrites it, so that runSelect() can restore it if the daemon
  // refuses.
  std::optional<QString> previous = selectedDeviceUid_;
  setSelectedDeviceUid(device.id);
  (void)runSelect(device, std::move(previous));
}

QCoro::Task<void> DeviceManagementViewModel::runSelect(ManagedDevice device, std::optional<QString> previous) {
  const QPointer<DeviceManagementViewModel> self(this);
  if (!state_) co_return;
  auto setting = state_->devices().setOutputDevice(device.id.toStdString());
  auto waiting = settle(std::move(setting));
  const auto inUse = co_await std::move(waiting);
  if (!self) co_return;
  if (!inUse) {
    setSelectedDeviceUid(std::move(previous));
    setErrorMessage(QStringLiteral("Failed to select device: ") + inUse.error());
    co_return;
  }
  // The daemon may have fallen back to another device: the selection shows
  // the one that plays.
  if (*inUse) setSelectedDeviceUid(QString::fromStdString(**inUse));
}

}  // namespace kestrella_ui
