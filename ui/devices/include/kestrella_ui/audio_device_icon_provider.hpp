#pragma once
// Chooses the symbol shown beside an output device and remembers the choice
// per device. One shared instance; the connection's disconnect() empties its
// cache, since a device UID may name another device afterwards.

#include <QHash>
#include <QString>

namespace kestrella_ui {

class AudioDeviceIconProvider {
 public:
  static AudioDeviceIconProvider& shared();

  // Device text (UID) -> symbol name.
  QHash<QString, QString> cache;

  void clearCache() { cache.clear(); }
};

}  // namespace kestrella_ui
