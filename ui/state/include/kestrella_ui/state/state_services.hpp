#pragma once
// What the application list, the selection and the toggle model need of
// the daemon, as the state's services provide it: the list and remove
// requests, the per-application set requests and the default-device
// operations. The connection's services implement them; tests put fakes.

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <expected>
#include <map>

#include "kestrella_ui/client/app_records.hpp"

namespace kestrella_ui {

// A failed request: the error's description.
struct RequestError {
  QString description;
};

using AppInfoMap = std::map<std::uint32_t, AppInfo>;

class AppListRequests {
 public:
  virtual ~AppListRequests() = default;
  // The daemon's "list".
  virtual QCoro::Task<std::expected<AppInfoMap, RequestError>> list() = 0;
  // The daemon's "remove" of one pid.
  virtual QCoro::Task<std::expected<void, RequestError>> remove(std::uint32_t pid) = 0;
};

// One "set" request per call; failures are reported by the implementation
// (in the state's error message), never thrown.
class VolumeRequests {
 public:
  virtual ~VolumeRequests() = default;
  virtual QCoro::Task<void> setVolume(std::uint32_t pid, float gain) = 0;
  virtual QCoro::Task<void> setMute(std::uint32_t pid, bool mute) = 0;
  virtual QCoro::Task<void> setPinned(std::uint32_t pid, bool pinned) = 0;
  // Ignoring also unpins. Also reports the outcome, so that a caller can
  // tell the user "ignored" only when the daemon agreed; the failure's
  // description is the reason alone (without "Failed to ignore app: ").
  virtual QCoro::Task<std::expected<void, RequestError>> setIgnored(std::uint32_t pid, bool ignored) = 0;
};

class DeviceRequests {
 public:
  virtual ~DeviceRequests() = default;
  virtual QCoro::Task<std::expected<void, RequestError>> setKestrellaAsSystemDefault() = 0;
  virtual QCoro::Task<std::expected<void, RequestError>> disableKestrella() = 0;
  virtual QCoro::Task<std::expected<bool, RequestError>> isKestrellaSystemDefault() = 0;
};

}  // namespace kestrella_ui
