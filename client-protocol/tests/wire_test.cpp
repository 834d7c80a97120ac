// The client wire forms: every request kind and push kind reads back equal
// to what was written, and a few exact lines pin the form.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "kestrella_client_protocol/notifications.hpp"
#include "kestrella_client_protocol/request.hpp"

namespace {

using kestrella_client_protocol::ClientNotification;
using kestrella_client_protocol::Request;

// Calls check once for each index in the sequence, in index order, with a value-initialised object
// of that alternative. Callers build the sequence from variant_size_v, so a kind added to the
// variant is tested without a change here, provided it can be built from {}.
template <class Variant, class Check, std::size_t... I>
void for_each_alternative(Check&& check, std::index_sequence<I...>) {
  (check(std::variant_alternative_t<I, Variant>{}), ...);
}

TEST(ClientWire, EveryRequestKindReadsBackEqual) {
  for_each_alternative<Request::Variant>(
      [](auto kind) {
        const Request request{kind};
        const std::string line = request.to_json();
        auto back = Request::from_json(line);
        // Stops before back is dereferenced on a failed read. The ASSERT returns only from this
        // lambda, so the kinds that follow are still checked, and the error text is asked for only
        // on failure.
        ASSERT_TRUE(back) << line << ": " << back.error().to_string();
        EXPECT_EQ(*back, request) << line;
        EXPECT_EQ(back->command(), decltype(kind)::json_tag);
      },
      std::make_index_sequence<std::variant_size_v<Request::Variant>>{});
}

TEST(ClientWire, RequestLinesInObjectForm) {
  EXPECT_EQ(Request{Request::Ping{}}.to_json(), R"({"command":"ping"})");
  // The call sits in its own parentheses because the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces. mute and ignored hold no value, and the
  // expected line leaves their keys out instead of writing null.
  EXPECT_EQ(
      (Request{Request::Set{.pid = 7, .gain = 0.5f, .mute = std::nullopt, .pinned = true, .ignored = {}}}.to_json()),
      R"({"command":"set","pid":7,"gain":0.5,"pinned":true})");
  EXPECT_EQ(Request{Request::SetDeviceSwitchingStrategy{kestrella_client_protocol::DeviceSwitchingStrategy::Manual}}
                .to_json(),
            R"({"command":"setdeviceswitchingstrategy","strategy":"manual"})");
}

TEST(ClientWire, EveryPushKindReadsBackToTheSameLine) {
  for_each_alternative<ClientNotification::Variant>(
      [](auto kind) {
        const ClientNotification push(kind);
        const std::string line = push.to_json();
        auto back = ClientNotification::from_json(line);
        ASSERT_TRUE(back) << line << ": " << back.error().to_string();
        // Equality is judged by the tag and by writing the decoded push again, so a field lost in
        // reading shows up as a different line.
        EXPECT_EQ(back->tag(), push.tag());
        EXPECT_EQ(back->to_json(), line);
      },
      std::make_index_sequence<std::variant_size_v<ClientNotification::Variant>>{});
}

TEST(ClientWire, PushLineCarriesTheTagFirst) {
  EXPECT_EQ(ClientNotification(ClientNotification::AudioStarted{4242}).to_json(),
            R"({"notification":"audio_started","pid":4242})");
  kestrella_client_protocol::Heartbeat heartbeat;
  heartbeat.apps.push_back({.pid = 9,
                            .gain_bits = 0x3f800000,
                            .mute = false,
                            .audio_state = kestrella_client_protocol::AudioState::Playing});
  // daemon_uptime_secs is left unset, so the 0 in the expected line also pins its default.
  // gain_bits travels as a plain decimal integer: 0x3f800000 is 1065353216.
  heartbeat.sequence = 3;
  EXPECT_EQ(ClientNotification(ClientNotification::Heartbeat{heartbeat}).to_json(),
            R"({"notification":"heartbeat","apps":[{"pid":9,"gain_bits":1065353216,"mute":false,)"
            R"("audio_state":"playing"}],"daemon_uptime_secs":0,"sequence":3})");
}

// The heartbeat is written by hand for speed: its text must stay the
// general writer's, for every playback state, the extremes of each number
// and an empty list.
TEST(ClientWire, HeartbeatWrittenDirectlyEqualsTheGeneralWriter) {
  using kestrella_client_protocol::AudioState;
  kestrella_client_protocol::Heartbeat heartbeat;
  heartbeat.apps.push_back({.pid = 0, .gain_bits = 0, .mute = false, .audio_state = AudioState::Inactive});
  // Both 32-bit fields at their largest value, 4294967295, against the zeros of the entry before.
  heartbeat.apps.push_back(
      {.pid = 4294967295u, .gain_bits = 0xffffffffu, .mute = true, .audio_state = AudioState::Idle});
  heartbeat.apps.push_back({.pid = 70000, .gain_bits = 0x3f000000, .mute = false, .audio_state = AudioState::Playing});
  // The largest 64-bit unsigned value; a writer that went through a signed integer or a double
  // would not reproduce it.
  heartbeat.daemon_uptime_secs = 18446744073709551615ull;
  heartbeat.sequence = 42;
  // The second element is a default heartbeat, which covers the empty list and zero numbers.
  for (auto listed : {heartbeat, kestrella_client_protocol::Heartbeat{}}) {
    const ClientNotification push(ClientNotification::Heartbeat{listed});
    EXPECT_EQ(push.to_json(), push.to_json_generic());
    auto back = ClientNotification::from_json(push.to_json());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->to_json(), push.to_json());
  }
}

// The app-list snapshot is written by hand as well: the same text as the
// general writer's for entries with and without metadata, every optional
// member present or absent, texts that need escaping (or are not UTF-8),
// gains that are not exact in decimal or not finite, and an empty list.
TEST(ClientWire, AppListSnapshotWrittenDirectlyEqualsTheGeneralWriter) {
  using kestrella_client_protocol::AppMetadata;
  using kestrella_client_protocol::AppSnapshotEntry;
  using kestrella_client_protocol::AudioState;
  // The flags follow from the pid, so that the four entries below show each flag both set and
  // clear. Pid 0 sets all four; 4294967295 sets added and pinned; 70000 sets mute, pinned and
  // ignored; 42 sets mute, added and ignored.
  auto entry = [](std::uint32_t pid, float gain, std::optional<AppMetadata> metadata, AudioState audio) {
    AppSnapshotEntry e;
    e.pid = pid;
    e.settings.gain = gain;
    e.settings.mute = pid % 2 == 0;
    e.settings.added = pid % 3 == 0;
    e.settings.pinned = pid % 5 == 0;
    e.settings.ignored = pid % 7 == 0;
    e.metadata = std::move(metadata);
    e.audio_state = audio;
    return e;
  };
  AppMetadata full;
  // The space after \x01 ends the hex escape; without it the letters C, a and f would be taken as
  // further hex digits. The final \xff can never occur in valid UTF-8.
  full.app_name = "Quote \" back\\slash\nnew line \x01 Caf\u00e9 \xff";
  full.bundle_id = "org.example.app";
  full.bundle_path = "/Applications/A \"B\".app";
  full.is_system_process = false;
  full.last_seen = -1700000000;
  full.pending_refresh = true;
  AppMetadata some;
  // Present but empty, which must stay distinct from the app_name and bundle_path left unset in
  // the same object.
  some.bundle_id = "";
  some.is_system_process = true;
  some.last_seen = 9223372036854775807;
  kestrella_client_protocol::AppListSnapshot snapshot;
  // The last two entries separate metadata that is present with nothing filled in from metadata
  // that is absent. The NaN gain has no JSON number, so both writers must choose the same
  // substitute.
  snapshot.apps = {entry(0, 0.7f, full, AudioState::Playing), entry(4294967295u, 1e-7f, some, AudioState::Idle),
                   entry(70000, std::numeric_limits<float>::quiet_NaN(), AppMetadata{}, AudioState::Inactive),
                   entry(42, 2.0f, std::nullopt, AudioState::Playing)};
  snapshot.sequence = 18446744073709551615ull;
  snapshot.reason = "periodic \"\t\"";
  for (const auto& listed : {snapshot, kestrella_client_protocol::AppListSnapshot{}}) {
    const ClientNotification push(ClientNotification::AppListSnapshot{listed});
    // Only the two texts are compared; nothing is read back here.
    EXPECT_EQ(push.to_json(), push.to_json_generic());
  }
}

}  // namespace
