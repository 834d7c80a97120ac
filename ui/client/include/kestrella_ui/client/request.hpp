/*
 * Each command is a small aggregate that carries its own wire word, and its values if it has any.
 * Request wraps exactly one of them in a variant, and encode() turns that into the line to send.
 * Commands with values list them in a describe() function, where the order of the f() calls gives
 * the order of the keys after "command"; commands without values have no describe() and consist of
 * the word alone. A new command needs its struct, its alias and its place in Variant, because
 * Request's constructor accepts only what Variant can hold. Nothing is shared or kept between
 * requests, so they can be built in any order.
 */
#pragma once
// Request: one command to the daemon, written as one JSON object with
// "command" first and the case's values after it in a fixed order; an
// absent optional value is left out. 32-bit floats are written in their
// shortest 32-bit form (0.7f as 0.7), integers as integers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/device_models.hpp"

namespace kestrella_ui {

namespace request {

namespace json = kestrella_core::json;

// The pid starts at 0, so a default-built Get is a complete request for pid 0; callers fill it in,
// as in Request::Get{42}.
struct Get {
  static constexpr std::string_view json_name = "Get";
  static constexpr std::string_view json_tag = "get";
  std::uint32_t pid = 0;
  // S is deduced, so s is a const or a mutable reference depending on the caller, and one list of
  // fields can serve both writing and reading. f is called once per field with the key and a
  // reference to the member.
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const Get&) const = default;
};
struct Set {
  static constexpr std::string_view json_name = "Set";
  // This is the word that goes on the wire. Throughout this namespace it is json_name in lower
  // case with no separators, so renaming a struct must not be allowed to change it by accident.
  static constexpr std::string_view json_tag = "set";
  std::uint32_t pid = 0;
  // An empty optional means "not mentioned", which is different from false or 0. Set{.pid = 42,
  // .mute = false} writes pid and "mute":false and leaves out gain, pinned and ignored, whereas a
  // default-built Set names nothing but its pid.
  std::optional<float> gain;
  std::optional<bool> mute;
  std::optional<bool> pinned;
  std::optional<bool> ignored;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
    // Without skip_if_none an unset gain would no longer be simply left out, and a request meant
    // to change only the mute would also mention the gain. The same holds for the three fields
    // below.
    f("gain", s.gain, json::skip_if_none);
    f("mute", s.mute, json::skip_if_none);
    f("pinned", s.pinned, json::skip_if_none);
    f("ignored", s.ignored, json::skip_if_none);
  }
  // Fields are compared with their own ==, so a Set whose gain is NaN is not equal even to its own
  // copy, and an unset mute differs from a mute set to false.
  bool operator==(const Set&) const = default;
};
struct Remove {
  static constexpr std::string_view json_name = "Remove";
  static constexpr std::string_view json_tag = "remove";
  // Same shape as Get; only the tag tells the two apart, and Variant keeps them distinct by type.
  std::uint32_t pid = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("pid", s.pid);
  }
  bool operator==(const Remove&) const = default;
};
struct SetOutputDevice {
  static constexpr std::string_view json_name = "SetOutputDevice";
  static constexpr std::string_view json_tag = "setoutputdevice";
  // The uid is a plain string with no check here, so an empty one is encoded like any other.
  std::string deviceUid;
  template <class S, class F>
  static void describe(S& s, F& f) {
    // The key is spelled out instead of being taken from the member's name, so deviceUid can be
    // renamed in C++ without changing the line, while changing this string changes the protocol.
    f("device_uid", s.deviceUid);
  }
  bool operator==(const SetOutputDevice&) const = default;
};
struct SetAutoManageOutputDevice {
  static constexpr std::string_view json_name = "SetAutoManageOutputDevice";
  static constexpr std::string_view json_tag = "setautomanageoutputdevice";
  // With the false default, a default-built command asks for the setting to be turned off, not for
  // its present value; GetAutoManageOutputDevice is the request that asks.
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
  bool operator==(const SetAutoManageOutputDevice&) const = default;
};
struct SetMasterVolume {
  static constexpr std::string_view json_name = "SetMasterVolume";
  static constexpr std::string_view json_tag = "setmastervolume";
  // No range is enforced by this type. A finite value is written as it stands, while NaN or
  // infinity makes Request::encode() return an error naming "volume", so a caller has to look at
  // the result before sending.
  float volume = 0.0f;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("volume", s.volume);
  }
  bool operator==(const SetMasterVolume&) const = default;
};
struct SetMasterMute {
  static constexpr std::string_view json_name = "SetMasterMute";
  static constexpr std::string_view json_tag = "setmastermute";
  // This is the wanted state and not a toggle: sending the same value twice asks for the same
  // thing. There is no matching get command; the current value arrives as masterMute in
  // FullStateSnapshot.
  bool mute = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("mute", s.mute);
  }
  bool operator==(const SetMasterMute&) const = default;
};
struct UpdateKnownDevice {
  static constexpr std::string_view json_name = "UpdateKnownDevice";
  static constexpr std::string_view json_tag = "updateknowndevice";
  // Aggregate initialisation goes by position, and these two neighbours are both strings, so
  // swapping uid and name compiles without complaint. Designated initialisers avoid that.
  std::string deviceUid;
  std::string deviceName;
  // Zero is a real priority and is written as "priority":0; only an empty optional drops the key.
  std::optional<std::uint32_t> priority;
  // Unlike priority this is not optional, so it is part of every such request. A caller that wants
  // to change only the priority must still pass the present value, or the line says
  // "excluded":false.
  bool excluded = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
    f("device_name", s.deviceName);
    f("priority", s.priority, json::skip_if_none);
    f("excluded", s.excluded);
  }
  bool operator==(const UpdateKnownDevice&) const = default;
};
// The uid alone identifies the entry here, whereas UpdateKnownDevice also carries the name.
struct RemoveKnownDevice {
  static constexpr std::string_view json_name = "RemoveKnownDevice";
  static constexpr std::string_view json_tag = "removeknowndevice";
  std::string deviceUid;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("device_uid", s.deviceUid);
  }
  bool operator==(const RemoveKnownDevice&) const = default;
};
struct SetDeviceSwitchingStrategy {
  static constexpr std::string_view json_name = "SetDeviceSwitchingStrategy";
  static constexpr std::string_view json_tag = "setdeviceswitchingstrategy";
  // A default-built command is a valid request to follow the system, so forgetting to set the
  // field is not noticed anywhere in this type.
  DeviceSwitchingStrategy strategy = DeviceSwitchingStrategy::followSystem;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("strategy", s.strategy);
  }
  bool operator==(const SetDeviceSwitchingStrategy&) const = default;
};
struct SetBluetoothGracePeriod {
  static constexpr std::string_view json_name = "SetBluetoothGracePeriod";
  static constexpr std::string_view json_tag = "setbluetoothgraceperiod";
  // Whole seconds in 64 bits, the same width as bluetoothGracePeriod in FullStateSnapshot, so a
  // value read there can be sent back without narrowing.
  std::uint64_t seconds = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("seconds", s.seconds);
  }
  bool operator==(const SetBluetoothGracePeriod&) const = default;
};
struct SetAllowVirtualDevices {
  static constexpr std::string_view json_name = "SetAllowVirtualDevices";
  static constexpr std::string_view json_tag = "setallowvirtualdevices";
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
  bool operator==(const SetAllowVirtualDevices&) const = default;
};
// On or off only; the rate itself travels separately in SetSampleRate.
struct SetNativeSampleRate {
  static constexpr std::string_view json_name = "SetNativeSampleRate";
  static constexpr std::string_view json_tag = "setnativesamplerate";
  bool enabled = false;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("enabled", s.enabled);
  }
  bool operator==(const SetNativeSampleRate&) const = default;
};
struct SetSampleRate {
  static constexpr std::string_view json_name = "SetSampleRate";
  static constexpr std::string_view json_tag = "setsamplerate";
  // The type accepts any 32-bit number, including the default 0. The rates on offer are listed in
  // supportedSampleRates of FullStateSnapshot, and a caller has to compare with them itself.
  std::uint32_t sampleRate = 0;
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("sample_rate", s.sampleRate);
  }
  bool operator==(const SetSampleRate&) const = default;
};
// From here on the commands have no values and no describe(), so a List is encoded as an object
// holding only "command":"list". Adding a value to one of them means adding a describe() as well.
struct List {
  static constexpr std::string_view json_name = "List";
  static constexpr std::string_view json_tag = "list";
  // With no members, two List values always compare equal; inside a Request the comparison still
  // tells List from Save because the variant compares the held alternative first.
  bool operator==(const List&) const = default;
};
struct Save {
  static constexpr std::string_view json_name = "Save";
  static constexpr std::string_view json_tag = "save";
  bool operator==(const Save&) const = default;
};
struct Reload {
  static constexpr std::string_view json_name = "Reload";
  static constexpr std::string_view json_tag = "reload";
  bool operator==(const Reload&) const = default;
};
// One of several commands with similar words: "reset", "resetkestrellas" and "resetdevicesettings"
// are separate requests, so the tag has to be matched whole and never by prefix.
struct Reset {
  static constexpr std::string_view json_name = "Reset";
  static constexpr std::string_view json_tag = "reset";
  bool operator==(const Reset&) const = default;
};
struct Ping {
  static constexpr std::string_view json_name = "Ping";
  static constexpr std::string_view json_tag = "ping";
  bool operator==(const Ping&) const = default;
};
struct Version {
  static constexpr std::string_view json_name = "Version";
  static constexpr std::string_view json_tag = "version";
  bool operator==(const Version&) const = default;
};
struct ListDevices {
  static constexpr std::string_view json_name = "ListDevices";
  static constexpr std::string_view json_tag = "listdevices";
  bool operator==(const ListDevices&) const = default;
};
struct GetOutputDevice {
  static constexpr std::string_view json_name = "GetOutputDevice";
  static constexpr std::string_view json_tag = "getoutputdevice";
  bool operator==(const GetOutputDevice&) const = default;
};
struct GetAutoManageOutputDevice {
  static constexpr std::string_view json_name = "GetAutoManageOutputDevice";
  static constexpr std::string_view json_tag = "getautomanageoutputdevice";
  bool operator==(const GetAutoManageOutputDevice&) const = default;
};
// Carries no flag, unlike the Set commands with an enabled field: DisableKestrella is a command of
// its own, and IsKestrellaSystemDefault is the query.
struct SetKestrellaAsSystemDefault {
  static constexpr std::string_view json_name = "SetKestrellaAsSystemDefault";
  static constexpr std::string_view json_tag = "setkestrellaassystemdefault";
  bool operator==(const SetKestrellaAsSystemDefault&) const = default;
};
struct DisableKestrella {
  static constexpr std::string_view json_name = "DisableKestrella";
  static constexpr std::string_view json_tag = "disablekestrella";
  bool operator==(const DisableKestrella&) const = default;
};
struct IsKestrellaSystemDefault {
  static constexpr std::string_view json_name = "IsKestrellaSystemDefault";
  static constexpr std::string_view json_tag = "iskestrellasystemdefault";
  bool operator==(const IsKestrellaSystemDefault&) const = default;
};
struct Diagnostics {
  static constexpr std::string_view json_name = "Diagnostics";
  static constexpr std::string_view json_tag = "diagnostics";
  bool operator==(const Diagnostics&) const = default;
};
struct GetMasterVolume {
  static constexpr std::string_view json_name = "GetMasterVolume";
  static constexpr std::string_view json_tag = "getmastervolume";
  bool operator==(const GetMasterVolume&) const = default;
};
struct GetKnownDevices {
  static constexpr std::string_view json_name = "GetKnownDevices";
  static constexpr std::string_view json_tag = "getknowndevices";
  bool operator==(const GetKnownDevices&) const = default;
};
struct GetDeviceSwitchingStrategy {
  static constexpr std::string_view json_name = "GetDeviceSwitchingStrategy";
  static constexpr std::string_view json_tag = "getdeviceswitchingstrategy";
  bool operator==(const GetDeviceSwitchingStrategy&) const = default;
};
struct GetBluetoothGracePeriod {
  static constexpr std::string_view json_name = "GetBluetoothGracePeriod";
  static constexpr std::string_view json_tag = "getbluetoothgraceperiod";
  bool operator==(const GetBluetoothGracePeriod&) const = default;
};
struct GetAllowVirtualDevices {
  static constexpr std::string_view json_name = "GetAllowVirtualDevices";
  static constexpr std::string_view json_tag = "getallowvirtualdevices";
  bool operator==(const GetAllowVirtualDevices&) const = default;
};
struct GetNativeSampleRate {
  static constexpr std::string_view json_name = "GetNativeSampleRate";
  static constexpr std::string_view json_tag = "getnativesamplerate";
  bool operator==(const GetNativeSampleRate&) const = default;
};
struct GetSampleRate {
  static constexpr std::string_view json_name = "GetSampleRate";
  static constexpr std::string_view json_tag = "getsamplerate";
  bool operator==(const GetSampleRate&) const = default;
};
struct ResetKestrellas {
  static constexpr std::string_view json_name = "ResetKestrellas";
  static constexpr std::string_view json_tag = "resetkestrellas";
  bool operator==(const ResetKestrellas&) const = default;
};
struct ClearAppHistory {
  static constexpr std::string_view json_name = "ClearAppHistory";
  static constexpr std::string_view json_tag = "clearapphistory";
  bool operator==(const ClearAppHistory&) const = default;
};
struct ResetDeviceSettings {
  static constexpr std::string_view json_name = "ResetDeviceSettings";
  static constexpr std::string_view json_tag = "resetdevicesettings";
  bool operator==(const ResetDeviceSettings&) const = default;
};
// Takes no uid; RemoveKnownDevice is the form that names a single entry.
struct ClearKnownDevices {
  static constexpr std::string_view json_name = "ClearKnownDevices";
  static constexpr std::string_view json_tag = "clearknowndevices";
  bool operator==(const ClearKnownDevices&) const = default;
};
}  // namespace request

// The aliases let callers write Request::Set{...} without naming the inner namespace, and they
// also supply the names used in Variant. An alias alone does not make a command sendable; it has
// to be listed in Variant too.
struct Request {
  using Get = request::Get;
  using Set = request::Set;
  using Remove = request::Remove;
  using SetOutputDevice = request::SetOutputDevice;
  using SetAutoManageOutputDevice = request::SetAutoManageOutputDevice;
  using SetMasterVolume = request::SetMasterVolume;
  using SetMasterMute = request::SetMasterMute;
  using UpdateKnownDevice = request::UpdateKnownDevice;
  using RemoveKnownDevice = request::RemoveKnownDevice;
  using SetDeviceSwitchingStrategy = request::SetDeviceSwitchingStrategy;
  using SetBluetoothGracePeriod = request::SetBluetoothGracePeriod;
  using SetAllowVirtualDevices = request::SetAllowVirtualDevices;
  using SetNativeSampleRate = request::SetNativeSampleRate;
  using SetSampleRate = request::SetSampleRate;
  using List = request::List;
  using Save = request::Save;
  using Reload = request::Reload;
  using Reset = request::Reset;
  using Ping = request::Ping;
  using Version = request::Version;
  using ListDevices = request::ListDevices;
  using GetOutputDevice = request::GetOutputDevice;
  using GetAutoManageOutputDevice = request::GetAutoManageOutputDevice;
  using SetKestrellaAsSystemDefault = request::SetKestrellaAsSystemDefault;
  using DisableKestrella = request::DisableKestrella;
  using IsKestrellaSystemDefault = request::IsKestrellaSystemDefault;
  using Diagnostics = request::Diagnostics;
  using GetMasterVolume = request::GetMasterVolume;
  using GetKnownDevices = request::GetKnownDevices;
  using GetDeviceSwitchingStrategy = request::GetDeviceSwitchingStrategy;
  using GetBluetoothGracePeriod = request::GetBluetoothGracePeriod;
  using GetAllowVirtualDevices = request::GetAllowVirtualDevices;
  using GetNativeSampleRate = request::GetNativeSampleRate;
  using GetSampleRate = request::GetSampleRate;
  using ResetKestrellas = request::ResetKestrellas;
  using ClearAppHistory = request::ClearAppHistory;
  using ResetDeviceSettings = request::ResetDeviceSettings;
  using ClearKnownDevices = request::ClearKnownDevices;
  using Variant =
      std::variant<Get, Set, Remove, SetOutputDevice, SetAutoManageOutputDevice, SetMasterVolume, SetMasterMute,
                   UpdateKnownDevice, RemoveKnownDevice, SetDeviceSwitchingStrategy, SetBluetoothGracePeriod,
                   SetAllowVirtualDevices, SetNativeSampleRate, SetSampleRate, List, Save, Reload, Reset, Ping, Version,
                   ListDevices, GetOutputDevice, GetAutoManageOutputDevice, SetKestrellaAsSystemDefault,
                   DisableKestrella, IsKestrellaSystemDefault, Diagnostics, GetMasterVolume, GetKnownDevices,
                   GetDeviceSwitchingStrategy, GetBluetoothGracePeriod, GetAllowVirtualDevices, GetNativeSampleRate,
                   GetSampleRate, ResetKestrellas, ClearAppHistory, ResetDeviceSettings, ClearKnownDevices>;

  // There is no default constructor, since declaring the template below suppresses it, so a
  // Request starts out with a command chosen by its creator.
  Variant value;

  // Left implicit so that a command can be passed directly where a Request is expected, for
  // example Request r = Request::Ping{}. The constraint removes this constructor for types Variant
  // cannot be built from, which keeps is_constructible and overload resolution truthful. The
  // argument is taken by value and moved in, so strings in a temporary command are not copied.
  template <class Kind>
  requires std::is_constructible_v<Variant, Kind&&> Request(Kind kind)
      : value(std::move(kind)) {}  // NOLINT(google-explicit-constructor)

  // The command word ("setmastervolume").
  std::string_view command() const;
  // The line without its line feed. A gain or volume that is not finite
  // cannot be written: the error names the key, and nothing is sent.
  kestrella_core::json::Result<std::string> encode() const;

  // Equal means the same command with equal values: Get{42} and Remove{42} differ although both
  // hold only the pid 42.
  bool operator==(const Request&) const = default;
};

}  // namespace kestrella_ui
