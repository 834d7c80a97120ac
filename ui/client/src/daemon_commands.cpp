// The typed commands of DaemonClient: one Request each, the reply turned
// into a typed result or an error.
#include <charconv>
#include <limits>

#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/client/logging.hpp"

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace {

// Decimal text of an unsigned 32-bit number: an optional sign, then digits
// only ("0042" is 42; "-0" is 0; blanks, letters and overflow fail).
std::optional<std::uint32_t> parsePidKey(std::string_view key) {
  // from_chars accepts no plus sign, and no minus sign for an unsigned target, so the sign is
  // taken off here and remembered.
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  // Catches both an empty key and a lone "+" or "-", which is empty once its sign is gone.
  if (key.empty()) return std::nullopt;
  // Only one sign was removed, so a second one, as in "+-5", fails here along with blanks and
  // letters.
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  // All characters are digits by now, so this mostly guards the range: "4294967295" is accepted,
  // while "4294967296" comes back with an out-of-range error.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  // An unsigned value cannot hold a negative number, so "-5" is refused instead of being read as 5
  // or wrapped around.
  if (negative && value != 0) return std::nullopt;
  return value;
}

// Sorts a reply into three outcomes: an error message from the daemon is thrown with its text,
// data that is absent or not an object is thrown as an invalid response, and otherwise the object
// is returned. The pointer is borrowed from the response, so the caller must keep that response
// alive while using it.
const JsonValue* objectData(const Response& response) {
  if (const auto* message = response.message()) throw DaemonError::serverError(*message);
  const auto* data = response.data();
  if (!data || !data->value().is_object()) throw DaemonError::invalidResponse();
  return &data->value();
}

// Unwraps a reply field that has no sensible default. It tests for presence, not truth, so false
// and 0 pass through and only an empty optional throws.
template <class T>
T required(std::optional<T> value) {
  if (!value) throw DaemonError::invalidResponse();
  return std::move(*value);
}

}  // namespace

// Shared path for commands whose reply carries no result. The parameters are taken by value so
// that they live in the coroutine frame across the co_await, even when the caller passed
// temporaries. An error reply throws the daemon's own text; the refusal text is used only when the
// reply holds "success" as false. A reply without that field counts as done, because an empty
// optional does not compare equal to false.
QCoro::Task<void> DaemonClient::sendVoid(Request request, std::string refusal) {
  // The default text reads the command from the request, so it has to be built before the request
  // is moved into sendRequest.
  if (refusal.empty()) refusal = "The daemon could not complete " + std::string(request.command());
  const Response response = co_await sendRequest(std::move(request));
  if (const auto* message = response.message()) throw DaemonError::serverError(*message);
  // The daemon answers ok with {"success": false} when it could not do
  // the work (a device it cannot restore, a rate it does not support).
  if (boolValue("success", response.data()->value()) == false) throw DaemonError::serverError(refusal);
}

QCoro::Task<JsonValue> DaemonClient::sendForObject(Request request) {
  const Response response = co_await sendRequest(std::move(request));
  // Returns a copy of the object, since the pointer refers into the local response, which ends
  // with this coroutine.
  co_return *objectData(response);
}

// Turns an object keyed by pid text into a map, dropping bad entries one by one so that a single
// malformed app does not hide the others. Data that is not an object gives an empty map; list()
// has already thrown in that case.
std::map<std::uint32_t, AppInfo> DaemonClient::readList(const AnyJSONValue& data) {
  std::map<std::uint32_t, AppInfo> apps;
  const JsonValue& object = data.value();
  if (!object.is_object()) return apps;
  std::size_t skipped = 0;
  for (const auto& [key, entry] : object.items()) {
    const auto pid = parsePidKey(key);
    std::optional<AppInfo> info;
    // The info stays empty when the key is no pid, the entry is no object, or parseAppInfo yields
    // nothing, so one test below covers all three.
    if (pid && entry.is_object()) info = parseAppInfo(entry);
    if (!info) {
      qCDebug(lcUi).noquote() << QString::fromStdString("list: skipping malformed entry for key '" + key + "'");
      ++skipped;
      continue;
    }
    // Different keys can name the same pid, such as "7" and "+7"; the one visited last replaces
    // the earlier entry.
    apps.insert_or_assign(*pid, std::move(*info));
  }
  const std::size_t total = object.size();
  // A few bad entries stay at debug level; the warning is for losing more than the halved,
  // rounded-down total. With 5 entries the limit is 2, so 2 dropped stay quiet and 3 warn. A
  // single entry that is dropped also warns, as its limit is 0.
  if (skipped > 0 && (skipped > total / 2 || (apps.empty() && total != 0))) {
    qCWarning(lcUi).noquote()
        << QStringLiteral("list: dropped %1/%2 entries - possible protocol version mismatch").arg(skipped).arg(total);
  }
  return apps;
}

std::optional<KnownDevice> DaemonClient::parseKnownDevice(const JsonValue& dict) {
  KnownDevice device;
  const auto uid = stringValue("device_uid", dict);
  const auto name = stringValue("device_name", dict);
  const auto bluetooth = boolValue("is_bluetooth", dict);
  const auto firstSeen = int64Value("first_seen", dict);
  const auto excluded = boolValue("excluded", dict);
  // These checks ask whether each field was read, not what it holds, so a device with is_bluetooth
  // false is kept.
  if (!uid || !name || !bluetooth || !firstSeen || !excluded) {
    qCDebug(lcUi).noquote() << QString::fromStdString("getKnownDevices: skipping malformed entry: " +
                                                      json::write_generic(dict));
    return std::nullopt;
  }
  device.deviceUid = *uid;
  device.deviceName = *name;
  device.isBluetooth = *bluetooth;
  device.firstSeen = *firstSeen;
  device.excluded = *excluded;
  // The last use and the priority may be missing: the optional is stored as it is, and the entry
  // is still accepted.
  device.lastUsed = int64Value("last_used", dict);
  device.priority = uint32Value("priority", dict);
  return device;  // last_known_volume is not read from replies
}

QCoro::Task<void> DaemonClient::remove(std::uint32_t pid) { return sendVoid(Request::Remove{pid}); }

QCoro::Task<std::map<std::uint32_t, AppInfo>> DaemonClient::list() {
  Request request = Request::List{};
  const Response response = co_await sendRequest(std::move(request));
  const JsonValue* data = objectData(response);
  // The response stays a local of this coroutine because data points into it until readList has
  // built its own map.
  co_return readList(AnyJSONValue(*data));
}

QCoro::Task<void> DaemonClient::resetKestrellas() { return sendVoid(Request::ResetKestrellas{}); }
QCoro::Task<void> DaemonClient::clearAppHistory() { return sendVoid(Request::ClearAppHistory{}); }
QCoro::Task<void> DaemonClient::resetDeviceSettings() { return sendVoid(Request::ResetDeviceSettings{}); }
QCoro::Task<void> DaemonClient::clearKnownDevices() { return sendVoid(Request::ClearKnownDevices{}); }

QCoro::Task<std::vector<AudioDevice>> DaemonClient::listDevices() {
  Request request = Request::ListDevices{};
  const JsonValue data = co_await sendForObject(std::move(request));
  const auto it = data.find("devices");
  // A missing or mistyped list is an error, whereas an empty array is a valid answer and gives an
  // empty vector.
  if (it == data.end() || !it->is_array()) throw DaemonError::invalidResponse();
  std::vector<AudioDevice> devices;
  for (const auto& entry : *it) {
    const auto uid = stringValue("uid", entry);
    const auto name = stringValue("name", entry);
    const auto manufacturer = stringValue("manufacturer", entry);
    const auto isDefault = boolValue("is_default", entry);
    // An incomplete entry is left out and the remaining devices are still returned.
    if (!uid || !name || !manufacturer || !isDefault) {
      qCDebug(lcUi).noquote() << "listDevices: skipping malformed device entry";
      continue;
    }
    devices.push_back(AudioDevice{*uid, *name, *manufacturer, *isDefault});
  }
  co_return devices;
}

QCoro::Task<std::optional<std::string>> DaemonClient::getOutputDevice() {
  Request request = Request::GetOutputDevice{};
  const JsonValue data = co_await sendForObject(std::move(request));
  // A missing uid is a valid answer here, so the empty optional goes to the caller instead of
  // through required().
  co_return stringValue("device_uid", data);
}

QCoro::Task<void> DaemonClient::setOutputDevice(std::string deviceUid) {
  return sendVoid(Request::SetOutputDevice{std::move(deviceUid)});
}

QCoro::Task<bool> DaemonClient::getAutoManageOutputDevice() {
  Request request = Request::GetAutoManageOutputDevice{};
  const JsonValue data = co_await sendForObject(std::move(request));
  // Without the field this throws, so a malformed reply cannot pass for a disabled setting.
  co_return required(boolValue("enabled", data));
}

QCoro::Task<void> DaemonClient::setAutoManageOutputDevice(bool enabled) {
  return sendVoid(Request::SetAutoManageOutputDevice{enabled});
}

QCoro::Task<void> DaemonClient::setKestrellaAsSystemDefault() {
  return sendVoid(Request::SetKestrellaAsSystemDefault{});
}
QCoro::Task<void> DaemonClient::disableKestrella() {
  // The second argument replaces the generic refusal text and is seen when the daemon answers with
  // "success" as false.
  return sendVoid(Request::DisableKestrella{}, "The system output could not be given back to a real device");
}

QCoro::Task<bool> DaemonClient::isKestrellaSystemDefault() {
  Request request = Request::IsKestrellaSystemDefault{};
  const JsonValue data = co_await sendForObject(std::move(request));
  co_return required(boolValue("is_default", data));
}

QCoro::Task<std::string> DaemonClient::diagnostics() {
  Request request = Request::Diagnostics{};
  const JsonValue data = co_await sendForObject(std::move(request));
  const auto it = data.find("dump");
  if (it == data.end() || !it->is_object()) throw DaemonError::invalidResponse();
  // Generic objects keep their keys sorted at every level.
  co_return json::write_pretty(json::from_generic(*it));
}

QCoro::Task<DeviceSwitchingStrategy> DaemonClient::getDeviceSwitchingStrategy() {
  Request request = Request::GetDeviceSwitchingStrategy{};
  const JsonValue data = co_await sendForObject(std::move(request));
  // A missing strategy is an invalid response, unlike an unknown text, which falls through to
  // automatic below.
  const auto text = required(stringValue("strategy", data));
  if (text == "follow_system") co_return DeviceSwitchingStrategy::followSystem;
  if (text == "manual") co_return DeviceSwitchingStrategy::manual;
  co_return DeviceSwitchingStrategy::automatic;  // "auto", and any text this side does not know
}

QCoro::Task<void> DaemonClient::setDeviceSwitchingStrategy(DeviceSwitchingStrategy strategy) {
  return sendVoid(Request::SetDeviceSwitchingStrategy{strategy});
}

QCoro::Task<std::uint64_t> DaemonClient::getBluetoothGracePeriod() {
  Request request = Request::GetBluetoothGracePeriod{};
  const JsonValue data = co_await sendForObject(std::move(request));
  // A period of 0 is returned as a normal value; only an unreadable field throws.
  co_return required(uint64Value("seconds", data));
}

QCoro::Task<void> DaemonClient::setBluetoothGracePeriod(std::uint64_t seconds) {
  return sendVoid(Request::SetBluetoothGracePeriod{seconds});
}

QCoro::Task<bool> DaemonClient::getAllowVirtualDevices() {
  Request request = Request::GetAllowVirtualDevices{};
  const JsonValue data = co_await sendForObject(std::move(request));
  co_return required(boolValue("enabled", data));
}

QCoro::Task<void> DaemonClient::setAllowVirtualDevices(bool enabled) {
  return sendVoid(Request::SetAllowVirtualDevices{enabled});
}

QCoro::Task<bool> DaemonClient::getNativeSampleRate() {
  Request request = Request::GetNativeSampleRate{};
  const JsonValue data = co_await sendForObject(std::move(request));
  co_return required(boolValue("enabled", data));
}

QCoro::Task<void> DaemonClient::setNativeSampleRate(bool enabled) {
  return sendVoid(Request::SetNativeSampleRate{enabled});
}

QCoro::Task<std::uint32_t> DaemonClient::getSampleRate() {
  Request request = Request::GetSampleRate{};
  const JsonValue data = co_await sendForObject(std::move(request));
  // An integer in range; a fractional or out-of-range number is not a rate.
  const auto it = data.find("sample_rate");
  // The type is checked on the raw value before conversion, so that 44100 passes and 44100.5 is
  // rejected whatever uint32Value would make of it.
  if (it == data.end() || !it->is_number_integer()) throw DaemonError::invalidResponse();
  co_return required(uint32Value("sample_rate", data));
}

QCoro::Task<void> DaemonClient::setSampleRate(std::uint32_t sampleRate) {
  // The rate is put into the refusal text, so a refused 96000 reads "Sample rate 96000 Hz was
  // refused".
  return sendVoid(Request::SetSampleRate{sampleRate}, "Sample rate " + std::to_string(sampleRate) + " Hz was refused");
}

QCoro::Task<std::vector<KnownDevice>> DaemonClient::getKnownDevices() {
  Request request = Request::GetKnownDevices{};
  const JsonValue data = co_await sendForObject(std::move(request));
  const auto it = data.find("devices");
  if (it == data.end() || !it->is_array()) throw DaemonError::invalidResponse();
  std::vector<KnownDevice> devices;
  for (const auto& entry : *it) {
    // Entries that parseKnownDevice rejects are left out; it has already logged them.
    if (auto device = parseKnownDevice(entry)) devices.push_back(std::move(*device));
  }
  co_return devices;
}

// Sends the given settings for one pid and returns what the daemon reports back. An error reply
// throws, but a reply lacking "mute" or "pid" yields nullopt, so callers have to handle both.
QCoro::Task<std::optional<std::pair<std::uint32_t, AppSettings>>> DaemonClient::set(std::uint32_t pid,
                                                                                    std::optional<float> gain,
                                                                                    std::optional<bool> mute,
                                                                                    std::optional<bool> pinned,
                                                                                    std::optional<bool> ignored) {
  // Unset optionals are handed to the request as they are, without being replaced by defaults
  // here.
  Request request = Request::Set{pid, gain, mute, pinned, ignored};
  const Response response = co_await sendRequest(std::move(request));
  if (const auto* message = response.message()) throw DaemonError::serverError(*message);
  const JsonValue& data = response.data()->value();
  const auto replyMute = boolValue("mute", data);
  const auto replyPid = uint32Value("pid", data);
  if (!replyMute || !replyPid) {
    qCDebug(lcUi).noquote() << "set: response missing required fields (mute or pid)";
    co_return std::nullopt;
  }
  AppSettings settings;
  // Only mute and pid are required; the other fields fall back to a gain of 1.0 and to false when
  // the reply leaves them out.
  settings.gain = floatValue("gain", data).value_or(1.0f);
  settings.mute = *replyMute;
  settings.added = boolValue("added", data).value_or(false);
  settings.pinned = boolValue("pinned", data).value_or(false);
  settings.ignored = boolValue("ignored", data).value_or(false);
  // The pid comes from the reply, not from the argument.
  co_return std::make_pair(*replyPid, settings);
}

QCoro::Task<DaemonClient::MasterVolume> DaemonClient::getMasterVolume() {
  Request request = Request::GetMasterVolume{};
  const JsonValue data = co_await sendForObject(std::move(request));
  MasterVolume master;
  // Both fields are required, so the caller never gets a half-filled result.
  master.mute = required(boolValue("mute", data));
  master.volume = required(floatValue("volume", data));
  co_return master;
}

// The volume is passed on without a range check on this side.
QCoro::Task<void> DaemonClient::setMasterVolume(float volume) { return sendVoid(Request::SetMasterVolume{volume}); }
QCoro::Task<void> DaemonClient::setMasterMute(bool mute) { return sendVoid(Request::SetMasterMute{mute}); }

}  // namespace kestrella_ui
