// The wire models on their own: requests as written, replies and their
// free-form data, the application records by both reading paths, pushes
// and snapshots. One row per edge case.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/app_records.hpp"
#include "kestrella_ui/client/client_notification.hpp"
#include "kestrella_ui/client/request.hpp"
#include "kestrella_ui/client/response.hpp"

namespace kestrella_ui {
namespace {

namespace json = kestrella_core::json;

// Gives the lenient parse functions and the scalar readers the value form they take, while
// decodeRecord() is handed the parse result directly. The text must be valid JSON, since the parse
// result is dereferenced without a check.
JsonValue obj(std::string_view text) { return AnyJSONValue::fromParsed(*json::parse(text)).value(); }

// --- Requests ---

struct EncodeCase {
  const char* name;
  Request request;
  const char* expected;  // compared as parsed objects, and key order
};

TEST(RequestEncoding, WritesCommandFirstThenThePresentValuesInOrder) {
  // Empty braces mean an argument that is not set, and such an argument is left out of the text,
  // not written as null. A value of false is still written: the second row has no gain but keeps
  // "mute":false.
  const std::vector<EncodeCase> cases = {
      {"set with only a gain", Request::Set{7, 0.5f, {}, {}, {}}, R"({"command":"set","pid":7,"gain":0.5})"},
      {"set without gain, mute false", Request::Set{7, {}, false, {}, {}}, R"({"command":"set","pid":7,"mute":false})"},
      {"gain 0.7f in its shortest 32-bit form", Request::Set{1, 0.7f, {}, {}, {}},
       R"({"command":"set","pid":1,"gain":0.7})"},
      {"gain 1.0 as a number", Request::Set{1, 1.0f, {}, {}, {}}, R"({"command":"set","pid":1,"gain":1.0})"},
      {"known device without priority, excluded last", Request::UpdateKnownDevice{"u", "n", {}, true},
       R"({"command":"updateknowndevice","device_uid":"u","device_name":"n","excluded":true})"},
      {"known device with priority", Request::UpdateKnownDevice{"u", "n", 3u, false},
       R"({"command":"updateknowndevice","device_uid":"u","device_name":"n","priority":3,"excluded":false})"},
      {"strategy as its text", Request::SetDeviceSwitchingStrategy{DeviceSwitchingStrategy::followSystem},
       R"({"command":"setdeviceswitchingstrategy","strategy":"follow_system"})"},
      {"seconds as an exact 64-bit integer",
       Request::SetBluetoothGracePeriod{std::numeric_limits<std::uint64_t>::max()},
       R"({"command":"setbluetoothgraceperiod","seconds":18446744073709551615})"},
      {"a case without values", Request::DisableKestrella{}, R"({"command":"disablekestrella"})"},
      {"volume", Request::SetMasterVolume{0.25f}, R"({"command":"setmastervolume","volume":0.25})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = c.request.encode();
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    // The whole text is compared, so key order, spacing and the form of numbers all count: 1.0
    // must not become 1, and 0.7f must not become 0.699999988.
    EXPECT_EQ(*encoded, c.expected);
  }
}

// These are the 24 of the 38 commands that take no arguments; a new one has to be added here by
// hand and the count raised.
TEST(RequestEncoding, EveryCaseWithoutValuesIsTheCommandAlone) {
  const std::vector<Request> cases = {Request::List{},
                                      Request::Save{},
                                      Request::Reload{},
                                      Request::Reset{},
                                      Request::Ping{},
                                      Request::Version{},
                                      Request::ListDevices{},
                                      Request::GetOutputDevice{},
                                      Request::GetAutoManageOutputDevice{},
                                      Request::SetKestrellaAsSystemDefault{},
                                      Request::DisableKestrella{},
                                      Request::IsKestrellaSystemDefault{},
                                      Request::Diagnostics{},
                                      Request::GetMasterVolume{},
                                      Request::GetKnownDevices{},
                                      Request::GetDeviceSwitchingStrategy{},
                                      Request::GetBluetoothGracePeriod{},
                                      Request::GetAllowVirtualDevices{},
                                      Request::GetNativeSampleRate{},
                                      Request::GetSampleRate{},
                                      Request::ResetKestrellas{},
                                      Request::ClearAppHistory{},
                                      Request::ResetDeviceSettings{},
                                      Request::ClearKnownDevices{}};
  ASSERT_EQ(cases.size(), 24u);
  for (const auto& r : cases) {
    const auto parsed = json::parse(*r.encode());
    ASSERT_TRUE(parsed);
    // A size of one proves that nothing but the command is sent, not even an empty or null
    // argument.
    ASSERT_EQ(parsed->size(), 1u) << r.command();
    EXPECT_EQ((*parsed)["command"], std::string(r.command()));
  }
}

// JSON has no way to write infinity or NaN, so encode() returns an error and there is no line that
// could be sent.
TEST(RequestEncoding, ANonFiniteGainOrVolumeFailsLocally) {
  EXPECT_FALSE(Request(Request::SetMasterVolume{std::numeric_limits<float>::infinity()}).encode());
  EXPECT_FALSE(Request(Request::Set{1, std::numeric_limits<float>::quiet_NaN(), {}, {}, {}}).encode());
}

// --- Responses and AnyJSONValue ---

TEST(ResponseDecoding, Cases) {
  struct Case {
    const char* line;
    const char* expected;  // data written back, "err:<message>", or "fail:<error>"
  };
  // The rows fix several rules: 5.0 is written back as 5 while 5.5 keeps its fraction, object keys
  // come back in sorted order, the order of the outer keys does not matter, extra keys are
  // ignored, and the status text is case-sensitive. A null under data is a value, but a missing
  // data key is an error.
  const std::vector<Case> cases = {
      {R"({"status":"ok","data":5})", "5"},
      {R"({"status":"ok","data":5.5})", "5.5"},
      {R"({"status":"ok","data":5.0})", "5"},
      {R"({"status":"ok","data":true})", "true"},
      {R"({"status":"ok","data":[1,"a",null]})", R"([1,"a",null])"},
      {R"({"status":"ok","data":{"pid":12,"gain":0.25}})", R"({"gain":0.25,"pid":12})"},
      {R"({"status":"ok","data":18446744073709551615})", "18446744073709551615"},
      {R"({"status":"ok","data":null})", "null"},
      {R"({"data":1,"status":"ok","extra":2})", "1"},
      {R"({"status":"err","message":"boom"})", "err:boom"},
      {R"({"status":"OK","data":1})", "fail:Unknown status: OK"},
      {R"({"status":"ok"})", "fail:missing field `data`"},
      {R"({"status":"err"})", "fail:missing field `message`"},
      {R"({"data":1})", "fail:missing field `status`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = Response::fromJson(c.line);
    std::string got;
    // The order of the branches matters: a failed decode has neither message nor data to read, and
    // data is read only once it is known that the reply carries no message.
    if (!r) {
      got = "fail:" + r.error().to_string();
    } else if (r->message()) {
      got = "err:" + *r->message();
    } else {
      got = r->data()->toJson();
    }
    EXPECT_EQ(got, c.expected);
  }
}

// The list and the object are looked into element by element, because a value's kind could be lost
// at a deeper level even if the top level kept it.
TEST(AnyJSONValue, KeepsTheKindOfEachValue) {
  const auto r = Response::fromJson(R"({"status":"ok","data":{"i":5,"f":5.5,"b":true,"l":[1,"a",null]}})");
  ASSERT_TRUE(r);
  const auto& data = r->data()->value();
  // The check on the kind comes before the value, since get() would also convert a float such as
  // 5.0 to the integer 5.
  EXPECT_TRUE(data["i"].is_number_integer());
  EXPECT_EQ(data["i"].get<std::int64_t>(), 5);
  EXPECT_TRUE(data["f"].is_number_float());
  EXPECT_TRUE(data["b"].is_boolean());  // not the integer 1
  ASSERT_EQ(data["l"].size(), 3u);
  EXPECT_TRUE(data["l"][0].is_number_integer());
  EXPECT_EQ(data["l"][1], "a");
  EXPECT_TRUE(data["l"][2].is_null());
}

// --- Application records: both reading paths ---

TEST(AppRecords, SettingsByBothPaths) {
  // typed is the outcome of decodeRecord() and lenient that of parseAppSettings(); an empty
  // optional means the record was refused.
  struct Case {
    const char* json;
    std::optional<AppSettings> typed;
    std::optional<AppSettings> lenient;
  };
  const AppSettings unity{1.0f, false, false, false, false};
  // gain and mute are required on both paths, and a gain given as text is refused by both. The
  // paths part on the optional flags: "added":"yes" fails the typed path, while the lenient one
  // falls back to false. A null flag counts as not set on either path, and a gain of 3.5 is kept
  // as it is, not limited to 1.
  const std::vector<Case> cases = {
      {R"({"gain":1,"mute":false})", unity, unity},
      {R"({"gain":1,"mute":false,"added":"yes"})", std::nullopt, unity},
      {R"({"gain":3.5,"mute":true})", AppSettings{3.5f, true}, AppSettings{3.5f, true}},
      {R"({"gain":1,"mute":false,"added":null,"pinned":true})", AppSettings{1.0f, false, false, true},
       AppSettings{1.0f, false, false, true}},
      {R"({"mute":false})", std::nullopt, std::nullopt},
      {R"({"gain":1})", std::nullopt, std::nullopt},
      {R"({"gain":"1","mute":false})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto typed = decodeRecord<AppSettings>(*json::parse(c.json));
    // The typed result carries an error where the lenient one is just empty, so it is turned into
    // an optional before comparing. The error text is checked separately below the loop.
    EXPECT_EQ(typed ? std::optional<AppSettings>(*typed) : std::nullopt, c.typed);
    EXPECT_EQ(parseAppSettings(obj(c.json)), c.lenient);
  }
  // The error names the first missing field by its key on the wire, which is what a reader of the
  // log would search for.
  const auto missingGain = decodeRecord<AppSettings>(*json::parse(R"({"mute":false})"));
  ASSERT_FALSE(missingGain);
  EXPECT_EQ(missingGain.error().to_string(), "missing field `gain`");
}

TEST(AppRecords, MetadataAndInfoByBothPaths) {
  struct Case {
    const char* json;
    const char* typed;    // fields written back, or "fail"
    const char* lenient;  // fields written back, or "none"
  };
  // Writes just the fields that are set, so a row can state its expected record as short text, and
  // a record with nothing set reads as {}.
  auto write = [](const AppMetadata& m) { return json::write(json::to_value(m)); };
  // The paths differ in three ways. A record with only bundle_path is accepted by the typed path
  // but not recognised by the lenient one, whereas bundle_id is enough even when null. The lenient
  // path does not carry over is_system_process. An app_name of the wrong type fails the typed
  // path, but the lenient one just leaves the field unset.
  const std::vector<Case> cases = {
      {R"({"bundle_path":"/A.app"})", R"({"bundle_path":"/A.app"})", "none"},
      {R"({"bundle_id":null})", "{}", "{}"},
      {R"({"app_name":"A","is_system_process":false,"pending_refresh":true})",
       R"({"app_name":"A","is_system_process":false})", R"({"app_name":"A"})"},
      {R"({"app_name":"A","last_seen":1700000000})", R"({"app_name":"A","last_seen":1700000000})",
       R"({"app_name":"A","last_seen":1700000000})"},
      {R"({"app_name":5})", "fail", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto typed = decodeRecord<AppMetadata>(*json::parse(c.json));
    EXPECT_EQ(typed ? write(*typed) : "fail", c.typed);
    const auto lenient = parseAppMetadata(obj(c.json));
    // "none" and {} are different outcomes: the first means that no metadata was recognised, the
    // second that there was a record without usable fields.
    EXPECT_EQ(lenient ? write(*lenient) : "none", c.lenient);
  }

  const char* unknownState = R"({"settings":{"gain":1,"mute":false},"audio_state":"paused"})";
  // A state text that the client does not know fails the whole record on the typed path. The
  // lenient path keeps the record, with its settings, and leaves the state unset.
  EXPECT_FALSE(decodeRecord<AppInfo>(*json::parse(unknownState)));
  const auto lenient = parseAppInfo(obj(unknownState));
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->audioState);

  // A default record has unity gain and all flags off. The settings are written in full, while
  // metadata and state, being unset, are left out.
  AppInfo bare;
  EXPECT_EQ(json::write(json::to_value(bare)),
            R"({"settings":{"gain":1.0,"mute":false,"added":false,"pinned":false,"ignored":false}})");
}

TEST(AppRecords, ScalarReaders) {
  // 4294967295 is the largest unsigned 32-bit number and 4294967296 the first that no longer fits.
  // The 64-bit value at the end is the largest of its kind and lies beyond the signed range.
  const JsonValue d = obj(R"({"max":4294967295,"over":4294967296,"neg":-1,"frac":12.7,"negfrac":-0.5,
      "digits":"12","yes":true,"f30":30.5,"i30":30,"m5":-5,"two":2,"null":null,"huge":1e300,"u64":18446744073709551615})");
  EXPECT_EQ(uint32Value("max", d), 4294967295u);
  // Fractions are cut off towards zero, so 12.7 gives 12 and -0.5 gives 0, even though -0.5 itself
  // is below the range.
  EXPECT_EQ(uint32Value("frac", d), 12u);
  EXPECT_EQ(uint32Value("negfrac", d), 0u);
  // Neither text that looks like a number nor a boolean is converted; "12" and true both read as
  // none.
  EXPECT_EQ(uint32Value("digits", d), std::nullopt);
  EXPECT_EQ(uint32Value("yes", d), std::nullopt);
  // Out of range reads as none, never as a wrapped or undefined number.
  EXPECT_EQ(uint32Value("over", d), std::nullopt);
  EXPECT_EQ(uint32Value("neg", d), std::nullopt);
  EXPECT_EQ(uint32Value("huge", d), std::nullopt);
  EXPECT_EQ(uint32Value("absent", d), std::nullopt);
  // Unlike the 32-bit reader, this one does not cut off a fraction: 30.5 gives none and only the
  // integer 30 is accepted.
  EXPECT_EQ(uint64Value("f30", d), std::nullopt);
  EXPECT_EQ(uint64Value("i30", d), 30u);
  EXPECT_EQ(uint64Value("neg", d), std::nullopt);
  EXPECT_EQ(uint64Value("u64", d), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(int64Value("m5", d), -5);
  // The value fits an unsigned 64-bit number but not a signed one, so it reads as none where a
  // plain cast would give -1.
  EXPECT_EQ(int64Value("u64", d), std::nullopt);
  // An integer is accepted where a float is wanted, since JSON writers may leave out the ".0".
  EXPECT_EQ(floatValue("two", d), 2.0f);
  EXPECT_EQ(floatValue("null", d), std::nullopt);
  EXPECT_EQ(floatValue("frac", d), 12.7f);
}

// --- Pushes ---

TEST(Notifications, DecodingRules) {
  struct Case {
    const char* line;
    const char* expected;  // "<name> <fields>" or "fail:<error>"
  };
  // A required field that is missing or of the wrong type fails the push, and so does metadata
  // that is not an object. previous_device_uid is milder: the number 5 there reads as if the field
  // were absent. A null device is accepted as none. The heartbeat's fields must lie beside the
  // tag, not inside another object, and keys that the client does not know are ignored, so a newer
  // daemon may add some.
  const std::vector<Case> cases = {
      {R"({"notification":"device_auto_switched","device_uid":"a","reason":"r"})",
       R"(device_auto_switched {"device_uid":"a","reason":"r"})"},
      {R"({"notification":"device_auto_switched","device_uid":"a","previous_device_uid":5,"reason":"r"})",
       R"(device_auto_switched {"device_uid":"a","reason":"r"})"},
      {R"({"notification":"device_auto_switched","device_uid":"a","previous_device_uid":"p","reason":"r"})",
       R"(device_auto_switched {"device_uid":"a","previous_device_uid":"p","reason":"r"})"},
      {R"({"notification":"device_auto_switched","device_uid":"a"})", "fail:missing field `reason`"},
      {R"({"notification":"settings_updated","pid":1,"settings":{"gain":1.0}})", "fail:missing field `mute`"},
      {R"({"notification":"settings_updated","pid":1,"settings":{"gain":1.0,"mute":false}})",
       R"(settings_updated {"pid":1,"settings":{"gain":1.0,"mute":false,"added":false,"pinned":false,"ignored":false}})"},
      {R"({"notification":"settings_updated","pid":-1,"settings":{"gain":1.0,"mute":false}})", "fail:"},
      {R"({"notification":"settings_updated","pid":1.5,"settings":{"gain":1.0,"mute":false}})", "fail:"},
      {R"({"notification":"settings_migrated","old_pid":1,"new_pid":2,"settings":{"gain":1,"mute":false}})",
       R"(settings_migrated {"old_pid":1,"new_pid":2,"settings":{"gain":1.0,"mute":false,"added":false,"pinned":false,"ignored":false}})"},
      {R"({"notification":"settings_migrated","old_pid":1,"new_pid":2,"settings":{"gain":1,"mute":false},"metadata":5})",
       "fail:"},
      {R"({"notification":"known_device_changed","device_uid":"a","device":null})",
       R"(known_device_changed {"device_uid":"a"})"},
      {R"({"notification":"Settings_Updated","pid":1})", "fail:Unknown notification: Settings_Updated"},
      {R"({"notification":"x"})", "fail:Unknown notification: x"},
      {R"({"notification":"heartbeat","apps":[],"daemon_uptime_secs":3,"sequence":4})",
       R"(heartbeat {"apps":[],"daemon_uptime_secs":3,"sequence":4})"},
      {R"({"notification":"heartbeat","inner":{"apps":[],"daemon_uptime_secs":3,"sequence":4}})",
       "fail:missing field `apps`"},
      {R"({"notification":"master_volume_changed","volume":1})", R"(master_volume_changed {"volume":1.0})"},
      {R"({"notification":"master_mute_changed","mute":true,"added_by_newer_daemon":1})",
       R"(master_mute_changed {"mute":true})"},
      {R"({"notification":"device_switching_strategy_changed","strategy":"priority"})", "fail:"},
      {R"({"notification":"all_settings_reset"})", "all_settings_reset {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto n = ClientNotification::fromJson(c.line);
    // Success and failure are both turned into text, so one comparison serves for either, and a
    // failed row prints what was really decoded.
    const std::string got = n ? std::string(n->name()) + " " + n->fieldsJson() : "fail:" + n.error().to_string();
    // A bare "fail:" asks only that decoding fails, whatever the message. Rows with more text
    // after it also fix the wording.
    if (std::string(c.expected) == "fail:") {
      EXPECT_FALSE(n) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// --- Snapshots ---

TEST(Snapshots, OneBadPartFailsTheWholeRecord) {
  // A valid application entry that several rows share, so that a row which must fail differs from
  // a good one just in the part under test.
  const std::string entry = R"({"pid":1,"settings":{"gain":1,"mute":false},"audio_state":"playing"})";
  // The device state without a notification tag, as it is nested in the full snapshot. The first
  // row has the same fields with the tag beside them.
  const std::string device_state =
      R"({"output_device_unavailable":false,"awaiting_reconnect":false,"available_devices":[],"sequence":1,"reason":"r"})";
  struct Case {
    std::string line;
    bool decodes;
  };
  // Failing rows show that a bad part is not skipped: one application without audio_state, or with
  // the unknown state "loud", rejects the list even if the other entry is good. gain_bits given as
  // text is not converted. The full snapshot in the last row has neither state_file nor
  // daemon_build_sha and does not decode.
  const std::vector<Case> cases = {
      {R"({"notification":"device_state_snapshot","output_device_unavailable":false,"awaiting_reconnect":false,"available_devices":[],"sequence":1,"reason":"r"})",
       true},
      {R"({"notification":"device_state_snapshot","output_device_unavailable":false,"awaiting_reconnect":false,"available_devices":[],"sequence":1})",
       false},
      {R"({"notification":"app_list_snapshot","apps":[)" + entry + R"(],"sequence":1,"reason":"r"})", true},
      {R"({"notification":"app_list_snapshot","apps":[)" + entry +
           R"(,{"pid":2,"settings":{"gain":1,"mute":false}}],"sequence":1,"reason":"r"})",
       false},
      {R"({"notification":"app_list_snapshot","apps":[{"pid":2,"settings":{"gain":1,"mute":false},"audio_state":"loud"}],"sequence":1,"reason":"r"})",
       false},
      {R"({"notification":"heartbeat","apps":[{"pid":1,"gain_bits":1065353216,"mute":false,"audio_state":"idle"}],"daemon_uptime_secs":1,"sequence":1})",
       true},
      {R"({"notification":"heartbeat","apps":[{"pid":1,"gain_bits":"1065353216","mute":false,"audio_state":"idle"}],"daemon_uptime_secs":1,"sequence":1})",
       false},
      {R"({"notification":"full_state_snapshot","apps":[],"device_state":)" + device_state +
           R"(,"master_volume":1,"master_mute":false,"is_kestrella_default":true,"auto_manage_enabled":true,"switching_strategy":"follow_system","bluetooth_grace_period":2,"allow_virtual_devices":false,"native_sample_rate":false,"sample_rate":48000,"supported_sample_rates":[44100,48000],"sequence":0,"daemon_version":"v"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ClientNotification::fromJson(c.line).has_value(), c.decodes);
  }
  // Row 5, counting from zero, is the valid heartbeat. The index has to follow if rows are added
  // before it.
  const auto hb = ClientNotification::fromJson(cases[5].line);
  const auto& entryDecoded = std::get<ClientNotification::HeartbeatPush>(hb->value).heartbeat.apps.at(0);
  float gain = 0;
  // Copying the bytes is the defined way to read an integer's bits as a float; a pointer cast
  // would break the aliasing rules. Both are four bytes wide, and 1065353216 gives 1.0.
  std::memcpy(&gain, &entryDecoded.gainBits, sizeof gain);
  EXPECT_EQ(gain, 1.0f);
  // A copy that differs in gainBits alone, so the check below proves that the gain takes part in
  // the comparison. If it did not, 1.0 and 0.5 would count as the same entry.
  HeartbeatAppEntry other = entryDecoded;
  other.gainBits = 1056964608;  // 0.5
  EXPECT_NE(other, entryDecoded);
}

}  // namespace
}  // namespace kestrella_ui
