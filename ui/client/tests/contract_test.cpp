// The interface's wire models against the daemon's own wire library: every
// push kind the daemon writes decodes on this side to the same values, and
// every request this side writes decodes on the daemon's side to the same
// command and arguments. No process is started.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kestrella_client_protocol/notifications.hpp"
#include "kestrella_client_protocol/request.hpp"
#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/client_notification.hpp"
#include "kestrella_ui/client/request.hpp"

namespace kestrella_ui {
namespace {

namespace json = kestrella_core::json;
namespace cp = kestrella_client_protocol;
using Daemon = cp::ClientNotification;

// What the daemon wrote, for comparison with what this side decoded: the
// tag, nulls (none on both sides) and the daemon's own bookkeeping key
// "pending_refresh" (which this side never reads) left out.
json::Generic comparable(json::Generic value) {
  // Objects and arrays are rebuilt piece by piece and plain values come back as they are, so the
  // filter works at any depth:
  // {"pid":4242,"metadata":{"app_name":"Player","pending_refresh":true}} becomes
  // {"pid":4242,"metadata":{"app_name":"Player"}}.
  if (value.is_object()) {
    json::Generic out = json::Generic::object();
    for (auto& [key, element] : value.items()) {
      // Dropping nulls makes a field written as null equal to a field left out, so the two sides
      // may differ in which of the two they do.
      if (element.is_null() || key == "notification" || key == "pending_refresh") continue;
      out[key] = comparable(element);
    }
    return out;
  }
  if (value.is_array()) {
    json::Generic out = json::Generic::array();
    // A null inside an array is kept, unlike a null field, so the length of a list and the
    // position of its elements still count in the comparison.
    for (auto& element : value) out.push_back(comparable(element));
    return out;
  }
  return value;
}

// Sets pending_refresh, the key that comparable() has to take out again before the two sides can
// match.
cp::AppMetadata metadata() {
  cp::AppMetadata m;
  m.app_name = "Player";
  m.bundle_id = "io.example.player";
  m.bundle_path = "/Applications/Player.app";
  m.is_system_process = false;
  m.last_seen = 1700000000;
  m.pending_refresh = true;
  return m;
}

cp::DeviceStateSnapshot deviceState() {
  cp::DeviceStateSnapshot s;
  s.output_device_uid = "spk";
  s.output_device_name = "Speaker";
  s.output_device_unavailable = false;
  s.awaiting_reconnect = true;
  // The two devices carry opposite flags, so a decoder that swapped the two would be noticed. The
  // third value is the Bluetooth flag: SnapshotFieldsArriveTyped reads it back as true for the
  // second device.
  s.available_devices = {{"spk", "Speaker", false, true}, {"bt", "Headphones", true, false}};
  s.sequence = 9;
  s.reason = "device_list_changed";
  return s;
}

// The first entry has metadata and the second has none, so both forms of the optional part are
// decoded. 0.7f has no exact binary form and has to survive being written as decimal text; 1.5f is
// exact and lies above unity gain.
std::vector<cp::AppSnapshotEntry> apps() {
  return {{4242, {0.7f, false, true, false, false}, metadata(), cp::AudioState::Playing},
          {77, {1.5f, true, false, true, true}, std::nullopt, cp::AudioState::Inactive}};
}

// Builds one push of each kind with the daemon's own types. The snapshot and heartbeat records are
// filled in first because they are too large to write inside the list.
std::vector<Daemon> everyPushKind() {
  cp::KnownDevice known{"spk", "Speaker", false, 1700000000, 1700000100, 2u, true, 0.3f};
  cp::FullStateSnapshot full;
  full.apps = apps();
  full.device_state = deviceState();
  full.master_volume = 0.7f;
  full.master_mute = true;
  full.is_kestrella_default = true;
  full.auto_manage_enabled = false;
  full.switching_strategy = cp::DeviceSwitchingStrategy::Manual;
  // The largest unsigned 64-bit number. Passing it through a double would round it to 2^64, so it
  // arrives unchanged only if both sides handle it as an integer.
  full.bluetooth_grace_period = 18446744073709551615ull;
  full.allow_virtual_devices = true;
  // Here the save error is absent and the damage record present; the StateFileStatusChanged push
  // further down has both set.
  full.state_file = cp::StateFileStatus{std::nullopt, cp::StateFileDamage{3, "daemon_state.json.corrupt-y"}};
  full.native_sample_rate = true;
  full.sample_rate = 44100;
  full.supported_sample_rates = {44100, 48000, 96000};
  full.sequence = 0;
  full.daemon_version = "0.1.37";
  full.daemon_build_sha = "abc1234";
  // Gains travel here as the bit pattern of a 32-bit float, not as a decimal: 1065353216 is 1.0
  // and 1056964608 is 0.5.
  cp::Heartbeat heartbeat{
      {{4242, 1065353216, false, cp::AudioState::Idle}, {77, 1056964608, true, cp::AudioState::Playing}},
      3600,
      12};
  // The order matters: SnapshotFieldsArriveTyped picks the full snapshot by index 29 and the
  // heartbeat by index 30, counting from zero. A new kind belongs at the end, or those two indexes
  // must move with it.
  return {
      Daemon::SettingsUpdated{4242, {0.5f, true, true, false, true}},
      Daemon::SettingsRemoved{4242},
      Daemon::SettingsMigrated{1, 2, {0.25f, false, true, true, false}, metadata()},
      Daemon::AudioStarted{7},
      Daemon::AudioIdle{8},
      Daemon::AudioStopped{4294967295u},
      Daemon::MetadataUpdated{4242, metadata()},
      Daemon::DeviceAutoSwitched{"spk", "old", "priority"},
      Daemon::SystemDefaultDeviceChanged{"io.kestrella.device", true},
      Daemon::OutputDeviceChanged{"spk", std::nullopt, "user"},
      Daemon::DeviceSwitchFailed{"spk", "busy"},
      Daemon::MasterVolumeChanged{0.7f},
      Daemon::MasterMuteChanged{true},
      Daemon::DeviceUnavailable{"bt", "Headphones", true, true},
      Daemon::DeviceReconnected{"bt", "Headphones"},
      Daemon::DeviceListChanged{"added"},
      Daemon::FallbackDeviceSelected{"spk", "Speaker", "bt", "disconnected"},
      Daemon::FallbackFailed{"bt", "none left"},
      Daemon::AllSettingsReset{},
      Daemon::AutoManageOutputDeviceChanged{true},
      Daemon::DeviceSwitchingStrategyChanged{cp::DeviceSwitchingStrategy::Auto},
      Daemon::BluetoothGracePeriodChanged{5},
      Daemon::KnownDeviceChanged{"spk", known},
      Daemon::AllowVirtualDevicesChanged{true},
      Daemon::NativeSampleRateChanged{false},
      Daemon::SampleRateChanged{96000},
      Daemon::SupportedSampleRatesChanged{{44100, 48000}},
      Daemon::DeviceStateSnapshot{deviceState()},
      Daemon::AppListSnapshot{{apps(), 5, "app_added"}},
      Daemon::FullStateSnapshot{full},
      Daemon::Heartbeat{heartbeat},
      Daemon::StateFileStatusChanged{
          {"no space left on device", cp::StateFileDamage{12, "daemon_state.json.corrupt-x"}}},
      Daemon::AudioSystemStatusChanged{false, 2500},
  };
}

// Each push is written by the daemon's library and read by the client's decoder. What the client
// understood is then written back as JSON and compared with the daemon's text field by field, so a
// field lost or altered on the way shows up as a difference.
TEST(Contract, EveryPushKindDecodesToTheDaemonsValues) {
  const auto pushes = everyPushKind();
  std::set<std::string> kinds;
  for (const auto& push : pushes) {
    const std::string line = push.to_json();
    // A failure inside the loop prints the line being decoded, which is the quickest way to tell
    // which of the pushes broke.
    SCOPED_TRACE(line);
    const auto decoded = ClientNotification::fromJson(line);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->name(), push.tag());
    kinds.insert(std::string(decoded->name()));
    // fieldsJson() writes the fields without the tag, which is why comparable() removes
    // "notification" from the daemon's side. The tag has already been compared through name().
    const auto daemonFields = comparable(json::to_generic(*json::parse(line)));
    const auto ourFields = comparable(json::to_generic(*json::parse(decoded->fieldsJson())));
    EXPECT_EQ(ourFields, daemonFields);
  }
  // Names are collected in a set, so listing one kind twice in place of another would leave 32.
  // The second check ties the number to the client's variant: a new alternative there fails the
  // test until a push for it is added and both counts are raised.
  EXPECT_EQ(kinds.size(), 33u);
  EXPECT_EQ(std::variant_size_v<ClientNotification::Variant>, 33u);
}

// Looks at the typed members directly. The comparison above goes through the client's own writer,
// so a mistake made the same way in reading and in writing would cancel out there but not here.
TEST(Contract, SnapshotFieldsArriveTyped) {
  const auto pushes = everyPushKind();
  const auto full = ClientNotification::fromJson(pushes[29].to_json());
  ASSERT_TRUE(full);
  const auto& s = std::get<ClientNotification::FullStateSnapshotPush>(full->value).snapshot;
  EXPECT_EQ(s.apps.at(0).pid, 4242u);
  // An exact comparison of floats is right here, since the decimal text must lead back to the very
  // same 32-bit value.
  EXPECT_EQ(s.apps.at(0).settings.gain, 0.7f);
  EXPECT_EQ(s.apps.at(0).metadata->bundleId, "io.example.player");
  EXPECT_EQ(s.apps.at(0).audioState, AudioState::playing);
  EXPECT_FALSE(s.apps.at(1).metadata);
  EXPECT_EQ(s.deviceState.availableDevices.at(1).isBluetooth, true);
  EXPECT_EQ(s.masterVolume, 0.7f);
  EXPECT_EQ(s.switchingStrategy, DeviceSwitchingStrategy::manual);
  EXPECT_EQ(s.bluetoothGracePeriod, 18446744073709551615ull);
  // Both levels are optional and the lines below dereference them, so the test has to stop here if
  // either is empty.
  ASSERT_TRUE(s.stateFile && s.stateFile->damage);
  EXPECT_FALSE(s.stateFile->saveError);
  EXPECT_EQ(s.stateFile->damage->restored, 3u);
  EXPECT_EQ(s.stateFile->damage->keptAs, "daemon_state.json.corrupt-y");
  EXPECT_EQ(s.supportedSampleRates, (std::vector<std::uint32_t>{44100, 48000, 96000}));
  const auto hb = ClientNotification::fromJson(pushes[30].to_json());
  ASSERT_TRUE(hb);
  const auto& h = std::get<ClientNotification::HeartbeatPush>(hb->value).heartbeat;
  EXPECT_EQ(h.apps.at(1).gainBits, 1056964608u);
  EXPECT_EQ(h.sequence, 12u);
}

// The same request in both libraries' types: ours is encoded, and theirs is what the daemon's
// decoder should make of that text.
struct RequestPair {
  Request ours;
  cp::Request theirs;
};

TEST(Contract, EveryRequestDecodesOnTheDaemonsSide) {
  using R = Request;
  using T = cp::Request;
  // Commands with optional arguments appear with and without them, and the strategy setter once
  // per strategy, so 42 rows cover 38 commands. Empty braces stand for an argument that is not
  // set.
  const std::vector<RequestPair> pairs = {
      {R::Get{4242}, T::Get{4242}},
      {R::Set{4242, 0.7f, true, false, true}, T::Set{4242, 0.7f, true, false, true}},
      {R::Set{4242, {}, {}, {}, {}}, T::Set{4242, {}, {}, {}, {}}},
      {R::Remove{1}, T::Remove{1}},
      {R::SetOutputDevice{"spk"}, T::SetOutputDevice{"spk"}},
      {R::SetAutoManageOutputDevice{true}, T::SetAutoManageOutputDevice{true}},
      {R::SetMasterVolume{0.33f}, T::SetMasterVolume{0.33f}},
      {R::SetMasterMute{true}, T::SetMasterMute{true}},
      {R::UpdateKnownDevice{"spk", "Speaker", 3u, true}, T::UpdateKnownDevice{"spk", "Speaker", 3u, true}},
      {R::UpdateKnownDevice{"spk", "Speaker", {}, false}, T::UpdateKnownDevice{"spk", "Speaker", {}, false}},
      {R::RemoveKnownDevice{"spk"}, T::RemoveKnownDevice{"spk"}},
      {R::SetDeviceSwitchingStrategy{DeviceSwitchingStrategy::followSystem},
       T::SetDeviceSwitchingStrategy{cp::DeviceSwitchingStrategy::FollowSystem}},
      {R::SetDeviceSwitchingStrategy{DeviceSwitchingStrategy::automatic},
       T::SetDeviceSwitchingStrategy{cp::DeviceSwitchingStrategy::Auto}},
      {R::SetDeviceSwitchingStrategy{DeviceSwitchingStrategy::manual},
       T::SetDeviceSwitchingStrategy{cp::DeviceSwitchingStrategy::Manual}},
      {R::SetBluetoothGracePeriod{18446744073709551615ull}, T::SetBluetoothGracePeriod{18446744073709551615ull}},
      {R::SetAllowVirtualDevices{true}, T::SetAllowVirtualDevices{true}},
      {R::SetNativeSampleRate{true}, T::SetNativeSampleRate{true}},
      {R::SetSampleRate{96000}, T::SetSampleRate{96000}},
      {R::List{}, T::List{}},
      {R::Save{}, T::Save{}},
      {R::Reload{}, T::Reload{}},
      {R::Reset{}, T::Reset{}},
      {R::Ping{}, T::Ping{}},
      {R::Version{}, T::Version{}},
      {R::ListDevices{}, T::ListDevices{}},
      {R::GetOutputDevice{}, T::GetOutputDevice{}},
      {R::GetAutoManageOutputDevice{}, T::GetAutoManageOutputDevice{}},
      {R::SetKestrellaAsSystemDefault{}, T::SetKestrellaAsSystemDefault{}},
      {R::DisableKestrella{}, T::DisableKestrella{}},
      {R::IsKestrellaSystemDefault{}, T::IsKestrellaSystemDefault{}},
      {R::Diagnostics{}, T::Diagnostics{}},
      {R::GetMasterVolume{}, T::GetMasterVolume{}},
      {R::GetKnownDevices{}, T::GetKnownDevices{}},
      {R::GetDeviceSwitchingStrategy{}, T::GetDeviceSwitchingStrategy{}},
      {R::GetBluetoothGracePeriod{}, T::GetBluetoothGracePeriod{}},
      {R::GetAllowVirtualDevices{}, T::GetAllowVirtualDevices{}},
      {R::GetNativeSampleRate{}, T::GetNativeSampleRate{}},
      {R::GetSampleRate{}, T::GetSampleRate{}},
      {R::ResetKestrellas{}, T::ResetKestrellas{}},
      {R::ClearAppHistory{}, T::ClearAppHistory{}},
      {R::ResetDeviceSettings{}, T::ResetDeviceSettings{}},
      {R::ClearKnownDevices{}, T::ClearKnownDevices{}},
  };
  std::set<std::size_t> cases;
  for (const auto& pair : pairs) {
    const auto line = pair.ours.encode();
    // Encoding can fail, for example on a gain that is not finite, so the result is checked before
    // it is dereferenced.
    ASSERT_TRUE(line);
    SCOPED_TRACE(*line);
    const auto decoded = cp::Request::from_json(*line);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // Equality covers the kind of request and its arguments. The next check compares the command
    // text that each side reports for it.
    EXPECT_EQ(*decoded, pair.theirs) << decoded->debug_name();
    EXPECT_EQ(decoded->command(), pair.ours.command());
    // Counts variant alternatives instead of rows, so the repeated rows for one command add
    // nothing to the total.
    cases.insert(pair.ours.value.index());
  }
  EXPECT_EQ(cases.size(), 38u);
  EXPECT_EQ(std::variant_size_v<Request::Variant>, 38u);
}

}  // namespace
}  // namespace kestrella_ui
