/*
 * Builds the rows of the device list and puts them in display order. mergeDevices joins the
 * recorded devices with those now present; sortDevices then orders the rows, while comesBefore
 * compares just two of them. Both orderings rest on orderBeforeNames, which goes through priority,
 * last use and availability, and they turn to the normalised names only when it leaves the pair
 * open.
 */
#include "kestrella_ui/devices/managed_device.hpp"

#include <QHash>
#include <QTimeZone>

#include <algorithm>
#include <numeric>

namespace kestrella_ui {

namespace {

// The name's code points in composed normal form: equal for canonically
// equivalent names, and ordered by code point (QString's own comparison
// goes by UTF-16 units, which puts U+E000..U+FFFF after astral characters).
std::vector<char32_t> nameKey(const QString& name) {
  const QString composed = name.normalized(QString::NormalizationForm_C);
  std::vector<char32_t> key;
  key.reserve(static_cast<std::size_t>(composed.size()));
  for (const char32_t c : composed.toUcs4()) key.push_back(c);
  return key;
}

// -1: a first, 1: b first, 0: no key decides before the names.
int orderBeforeNames(const ManagedDevice& a, const ManagedDevice& b, bool& decidedTie) {
  // decidedTie tells the two meanings of 0 apart: when set, the rows are equal and their names are
  // not looked at; when unset, the names decide. Two rows of priority 5 are such a tie even if one
  // was used later.
  decidedTie = false;
  if (a.priority || b.priority) {
    if (a.priority && !b.priority) return -1;
    if (!a.priority && b.priority) return 1;
    if (*a.priority == *b.priority) {
      decidedTie = true;
      return 0;
    }
    return *a.priority < *b.priority ? -1 : 1;
  }
  if (a.lastUsed || b.lastUsed) {
    if (a.lastUsed && !b.lastUsed) return -1;
    if (!a.lastUsed && b.lastUsed) return 1;
    if (*a.lastUsed == *b.lastUsed) {
      decidedTie = true;
      return 0;
    }
    return *a.lastUsed > *b.lastUsed ? -1 : 1;
  }
  if (a.isCurrentlyAvailable != b.isCurrentlyAvailable) return a.isCurrentlyAvailable ? -1 : 1;
  return 0;
}

}  // namespace

std::vector<ManagedDevice> mergeDevices(const std::vector<KnownDevice>& known, const std::vector<AudioDevice>& present,
                                        const BluetoothLookup& isBluetooth) {
  QHash<QString, qsizetype> presentUids;
  presentUids.reserve(static_cast<qsizetype>(present.size()));
  for (const auto& device : present) presentUids.insert(QString::fromStdString(device.uid), 0);

  std::vector<ManagedDevice> rows;
  rows.reserve(known.size() + present.size());
  QHash<QString, std::size_t> index;
  for (const auto& record : known) {
    ManagedDevice row;
    row.id = QString::fromStdString(record.deviceUid);
    row.name = QString::fromStdString(record.deviceName);
    row.isBluetooth = record.isBluetooth;
    if (record.lastUsed) row.lastUsed = QDateTime::fromSecsSinceEpoch(*record.lastUsed, QTimeZone::utc());
    row.isCurrentlyAvailable = presentUids.contains(row.id);
    row.priority = record.priority;
    row.excluded = record.excluded;
    // A UID recorded twice keeps the place of its first record but takes the contents of the last.
    if (auto it = index.constFind(row.id); it != index.constEnd()) {
      rows[*it] = std::move(row);
    } else {
      index.insert(row.id, rows.size());
      rows.push_back(std::move(row));
    }
  }
  for (const auto& device : present) {
    const QString uid = QString::fromStdString(device.uid);
    // The record wins over the live entry, so name and flags come from it. This also drops a UID
    // that is listed twice among the present devices.
    if (index.contains(uid)) continue;
    ManagedDevice row;
    row.id = uid;
    row.name = QString::fromStdString(device.name);
    // Calling an empty std::function throws, so without a lookup the device counts as not
    // Bluetooth.
    row.isBluetooth = isBluetooth ? isBluetooth(uid) : false;
    row.isCurrentlyAvailable = true;
    index.insert(uid, rows.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

bool comesBefore(const ManagedDevice& a, const ManagedDevice& b) {
  bool tie = false;
  const int order = orderBeforeNames(a, b, tie);
  if (order != 0 || tie) return order < 0;
  return nameKey(a.name) < nameKey(b.name);
}

void sortDevices(std::vector<ManagedDevice>& rows) {
  // The names' keys are made once per row, not once per comparison.
  std::vector<std::vector<char32_t>> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(nameKey(row.name));
  // Sorts indices, so that rows[i] and keys[i] stay matched while comparing. Priorities 2, none, 1
  // give the order 2, 0, 1; the rows are moved only once the sort is done.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
    bool tie = false;
    const int decided = orderBeforeNames(rows[i], rows[j], tie);
    if (decided != 0 || tie) return decided < 0;
    return keys[i] < keys[j];
  });
  std::vector<ManagedDevice> sorted;
  sorted.reserve(rows.size());
  for (const std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace kestrella_ui
