// The volume requests against a scripted daemon: the pending table that
// keeps a request's own echo away (on an injected monotonic clock), pushes
// during a drag, unknown pids, dead duplicates, un-ignoring, the master
// volume and the error texts.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "connected_state.hpp"
#include "kestrella_ui/client/kestrella_error.hpp"
#include "kestrella_ui/state/volume_manager.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using namespace std::chrono_literals;
using kestrella_ui::testing::start;

// Joins a connected state to a clock, a log capture and a set of dead pids that the test controls.
// The log is built after the ConnectedState base, so lines logged while the base sets itself up
// are not in it. The clock and the probe hold this pointer, so the fixture must stay where it was
// built.
struct Volume : ConnectedState {
  // Time stands still until a test adds to it, which makes an elapsed time such as 1999ms exact.
  state::VolumeManager::Clock::time_point now = state::VolumeManager::Clock::time_point{} + 1000s;
  LogCapture log;
  PidSet dead;

  // With connectNow false the state has no daemon, as the tests of failing requests need.
  explicit Volume(bool connectNow = true) : ConnectedState(connectNow) {
    volume().setClock([this] { return now; });
    // Answers as POSIX kill does: -1 with errno ESRCH for a process that does not exist, 0 for one
    // that does. The signal number plays no part.
    list().setLivenessProbe(LivenessProbe([this](pid_t pid, int) {
      if (dead.contains(static_cast<std::uint32_t>(pid))) {
        errno = ESRCH;
        return -1;
      }
      return 0;
    }));
  }
  state::VolumeManager& volume() { return state->volume(); }
  // The next request as a JSON object.
  QJsonObject request() {
    // A missing line is recorded as a failure and gives an empty object, so the caller's
    // comparison fails too instead of reading an empty optional.
    const auto line = daemon.readLine();
    EXPECT_TRUE(line.has_value());
    return line ? QJsonDocument::fromJson(*line).object() : QJsonObject{};
  }
  // The data is pasted in unquoted, so it must itself be valid JSON.
  void reply(const std::string& data) { write(R"({"status":"ok","data":)" + data + "}"); }
  // Hands the push straight to the connection's handler, so a test can check the outcome on the
  // next line without waiting.
  void pushSettings(std::uint32_t pid, const std::string& settings) {
    connection().handleNotification(push(R"({"notification":"settings_updated","pid":)" + std::to_string(pid) +
                                         R"(,"settings":)" + settings + "}"));
  }
};

// Requests are compared as parsed objects, so the order of keys and the spacing do not matter.
QJsonObject object(const char* json) { return QJsonDocument::fromJson(json).object(); }

TEST(VolumeRequests, AnEchoDuringTheRequestIsSkippedAndTheReplyApplied) {
  Volume f;
  f.setApps({entry(7, meta("Music"))});
  auto done = start(f.volume().setVolume(7, 0.5f));
  EXPECT_EQ(f.request(), object(R"({"command":"set","pid":7,"gain":0.5})"));
  // The pid is pending from the sending on, before there is a reply.
  EXPECT_EQ(f.volume().pendingSetRequests.count(7), 1u);
  f.now += 500ms;
  // Cleared so that the exact comparison below sees just what the push logs.
  f.log.clear();
  f.pushSettings(7, R"({"gain":0.9,"mute":false})");
  EXPECT_EQ(f.log.lines(),
            QStringList{"DEBUG Skipping settingsUpdated notification for PID 7 - pending request in progress"});
  // The 0.9 of the push was dropped; the entry still has the gain it started with.
  EXPECT_EQ(f.find(7)->info.settings.gain, 1.0f);

  // An older error is planted to show that a successful reply clears it, whichever request it came
  // from.
  f.state->setErrorMessage(QStringLiteral("Failed to set mute: earlier"));
  f.reply(R"({"pid":7,"gain":0.5,"mute":false,"added":true})");
  ASSERT_TRUE(waitFor([&] { return done->done; }));
  EXPECT_EQ(f.find(7)->info.settings.gain, 0.5f);
  EXPECT_TRUE(f.find(7)->info.settings.added);
  EXPECT_TRUE(f.volume().pendingSetRequests.empty());
  EXPECT_EQ(f.state->errorMessageValue(), std::nullopt);
  EXPECT_TRUE(f.log.lines().contains("DEBUG Applied settings: mute false->false, gain 1->0.5, added false->true"));
}

// Fixes the edge of the hold: 1999ms after the request a push is still skipped, at exactly 2000ms
// it is applied and the pending entry goes.
TEST(VolumeRequests, APendingRequestHoldsPushesForTwoSeconds) {
  struct Case {
    std::chrono::milliseconds after;
    const char* line;  // nullptr: skipped
  };
  const Case cases[] = {
      {500ms, nullptr},
      {1999ms, nullptr},
      {2000ms, "DEBUG Processing settingsUpdated for PID 7 - pending request timed out after 2.0s"},
      {3000ms, "DEBUG Processing settingsUpdated for PID 7 - pending request timed out after 3.0s"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output. The fixture is new in each round, so neither the clock
    // nor a pending entry carries over.
    SCOPED_TRACE(c.after.count());
    Volume f;
    f.setApps({entry(7, meta("Music"))});
    // No reply is written, so the push is the one thing here that can end the pending entry.
    auto unanswered = start(f.volume().setMute(7, true));
    EXPECT_EQ(f.request(), object(R"({"command":"set","pid":7,"mute":true})"));
    f.now += c.after;
    f.log.clear();
    f.pushSettings(7, R"({"gain":0.25,"mute":true,"added":true})");
    if (c.line == nullptr) {
      EXPECT_EQ(f.find(7)->info.settings.gain, 1.0f);
      EXPECT_EQ(f.volume().pendingSetRequests.count(7), 1u);
    } else {
      // value(0) gives an empty text if nothing was logged, so a missing line fails the check
      // instead of reading past the list.
      EXPECT_EQ(f.log.lines().value(0), QString::fromLatin1(c.line));
      EXPECT_EQ(f.find(7)->info.settings.gain, 0.25f);
      EXPECT_TRUE(f.volume().pendingSetRequests.empty());
    }
  }
}

TEST(VolumeRequests, APushDuringADragKeepsGainAndMuteAndDoesNotSort) {
  Volume f;
  // Not in name order: a sort would swap them.
  f.setApps({entry(7, meta("Zither"), AudioState::playing, flags(true, false, false, 0.4f)),
             entry(8, meta("Accordion"), AudioState::playing)});
  // Marks pid 7 as being dragged in the playing section.
  f.list().interactingInPlaying() = {7};
  f.pushSettings(7, R"({"gain":0.9,"mute":true,"added":true,"pinned":true})");
  const AppEntry* e = f.find(7);
  // The push is split: gain and mute keep what the user is dragging, here the 0.4 from flags(),
  // while pinned is taken over.
  EXPECT_EQ(e->info.settings.gain, 0.4f);
  EXPECT_FALSE(e->info.settings.mute);
  EXPECT_TRUE(e->info.settings.pinned);
  EXPECT_EQ(pids(f.state->apps()), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_TRUE(
      f.log.lines().contains("DEBUG Partial settings update for PID 7 - skipping gain/mute during interaction"));
  EXPECT_TRUE(f.log.lines().contains("DEBUG Skipping sortApps for PID 7 - interaction in progress"));

  // Without the drag, all five settings and a sort.
  f.list().interactingInPlaying().clear();
  // The same push again, so the missing drag is the one difference. Now 0.9 replaces 0.4.
  f.pushSettings(7, R"({"gain":0.9,"mute":true,"added":true,"pinned":true})");
  EXPECT_EQ(f.find(7)->info.settings.gain, 0.9f);
  EXPECT_TRUE(f.find(7)->info.settings.mute);
  // Accordion comes before Zither, although 7 is the pinned one.
  EXPECT_EQ(pids(f.state->apps()), (std::vector<std::uint32_t>{8, 7}));
}

TEST(VolumeRequests, APushForAnUnknownPidMakesAnInactiveEntry) {
  Volume f;
  f.setApps({entry(8, meta("Game"), AudioState::playing)});
  // The push has no "added" key, which is why the log line below says added=false. It also carries
  // no name and no audio state, so the entry has no metadata.
  f.pushSettings(9, R"({"gain":0.6,"mute":false})");
  const AppEntry* e = f.find(9);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->audioState, AudioState::inactive);
  EXPECT_FALSE(e->info.metadata.has_value());
  EXPECT_EQ(e->info.settings.gain, 0.6f);
  EXPECT_EQ(pids(f.state->apps()), (std::vector<std::uint32_t>{8, 9}));  // active first
  // Any client's "set" for any pid makes such a push: nothing above debug.
  EXPECT_TRUE(f.log.lines().contains("DEBUG Created new entry from settingsUpdated for PID 9: added=false"));
  // The capture puts the level first in each line, so the pattern finds whatever was logged above
  // debug. On a failure the whole log is printed.
  EXPECT_TRUE(f.log.lines().filter(QRegularExpression("^(INFO|WARN|ERROR)")).isEmpty())
      << f.log.lines().join('\n').toStdString();
}

TEST(VolumeRequests, BecomingAddedRemovesDeadDuplicatesOfTheBundle) {
  Volume f;
  f.setApps({entry(7, meta("Music", "org.example.music")), entry(6, meta("Music", "org.example.music")),
             entry(5, meta("Other", "org.example.other"), AudioState::inactive, flags(true))});
  // Both are dead, so death alone does not decide: 6 shares the bundle of 7 and goes, 5 stays.
  f.dead = {6, 5};
  f.pushSettings(7, R"({"gain":1,"mute":false,"added":true})");
  EXPECT_EQ(f.find(6), nullptr);
  EXPECT_NE(f.find(5), nullptr);  // another bundle, saved
  EXPECT_TRUE(f.log.lines().contains("INFO Updated existing entry for PID 7: added false->true"));
  // Staying added does not look again.
  f.setApps({entry(7, meta("Music", "org.example.music"), AudioState::inactive, flags(true)),
             entry(4, meta("Music", "org.example.music"))});
  f.dead = {4};
  f.pushSettings(7, R"({"gain":1,"mute":false,"added":true})");
  // Pid 4 is dead and of the same bundle, yet it stays, because 7 was already added before the
  // push and nothing changed from false to true.
  EXPECT_NE(f.find(4), nullptr);
}

TEST(VolumeRequests, UnignoringAnAppThatIsGoneBringsItBack) {
  Volume f;
  // Pid 7 is not in the list when the request goes out, so the entry found later can come from the
  // reply alone.
  f.setApps({entry(8, meta("Game"))});
  auto done = start(f.volume().setIgnored(7, false));
  EXPECT_EQ(f.request(), object(R"({"command":"set","pid":7,"ignored":false})"));
  f.reply(R"({"pid":7,"gain":0.7,"mute":false,"added":true,"ignored":false})");
  ASSERT_TRUE(waitFor([&] { return done->done; }));
  const AppEntry* e = f.find(7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->audioState, AudioState::inactive);
  EXPECT_EQ(e->info.settings.gain, 0.7f);
  EXPECT_TRUE(f.log.lines().contains("INFO Restored app from unignore for PID 7"));

  // Ignoring unpins and leaves the list to the next push.
  auto ignoring = start(f.volume().setIgnored(8, true));
  // One request carries both changes, pinned off and ignored on.
  EXPECT_EQ(f.request(), object(R"({"command":"set","pid":8,"pinned":false,"ignored":true})"));
  f.reply(R"({"pid":8,"gain":1,"mute":false,"added":true,"ignored":true})");
  ASSERT_TRUE(waitFor([&] { return ignoring->done; }));
  // The outer value() opens the finished task's result; has_value() then tells whether the daemon
  // accepted the request.
  EXPECT_TRUE(ignoring->value.value().has_value());
  EXPECT_FALSE(f.find(8)->info.settings.ignored);

  EXPECT_TRUE(f.volume().pendingSetRequests.empty());

  // An "err" reply is a failure the caller sees, with the daemon's reason.
  auto refused = start(f.volume().setIgnored(8, true));
  // Takes the request off the daemon's side; its content was checked above.
  f.request();
  f.write(R"({"status":"err","message":"pid 8 unknown"})");
  ASSERT_TRUE(waitFor([&] { return refused->done; }));
  ASSERT_FALSE(refused->value.value().has_value());
  // The caller gets the bare reason, while the state's message puts the failed action in front of
  // it.
  EXPECT_EQ(refused->value.value().error().description, QStringLiteral("pid 8 unknown"));
  EXPECT_EQ(f.state->errorMessage(), QStringLiteral("Failed to ignore app: pid 8 unknown"));
}

TEST(VolumeRequests, MasterVolumeChangesOnlyAfterTheReply) {
  Volume f;
  // The smallest time point stands for no change made yet.
  EXPECT_EQ(f.volume().lastInternalVolumeChangeTime, state::VolumeManager::Clock::time_point::min());
  auto done = start(f.volume().setMasterVolume(0.3f));
  // The numbers are compared as doubles, so the float has to be sent as 0.3. Widened as it is,
  // 0.3f would be about 0.300000012 and the objects would differ.
  EXPECT_EQ(f.request(), object(R"({"command":"setmastervolume","volume":0.3})"));
  // The change time is stamped on sending, while the volume itself still has its old value.
  EXPECT_EQ(f.volume().lastInternalVolumeChangeTime, f.now);
  EXPECT_EQ(f.state->masterVolume(), 0.5f);
  f.reply(R"({"success":true})");
  ASSERT_TRUE(waitFor([&] { return done->done; }));
  EXPECT_EQ(f.state->masterVolume(), 0.3f);

  auto failing = start(f.volume().setMasterVolume(0.9f));
  f.request();
  f.write(R"({"status":"err","message":"device busy"})");
  ASSERT_TRUE(waitFor([&] { return failing->done; }));
  // The refused 0.9 leaves the last confirmed volume.
  EXPECT_EQ(f.state->masterVolume(), 0.3f);
  EXPECT_EQ(f.state->errorMessage(), QStringLiteral("Failed to set master volume: device busy"));

  auto mute = start(f.volume().setMasterMute(true));
  EXPECT_EQ(f.request(), object(R"({"command":"setmastermute","mute":true})"));
  EXPECT_FALSE(f.state->masterMute());
  f.reply(R"({"success":true})");
  ASSERT_TRUE(waitFor([&] { return mute->done; }));
  EXPECT_TRUE(f.state->masterMute());
  // The success also clears the "device busy" error left by the volume request.
  EXPECT_EQ(f.state->errorMessageValue(), std::nullopt);

  // Pushes set the values without touching the internal change time.
  const auto stamped = f.volume().lastInternalVolumeChangeTime;
  // The clock moves on so that a stamp taken by a push would differ from the stored one. Without
  // this step the last check would pass either way.
  f.now += 5s;
  f.connection().handleNotification(push(R"({"notification":"master_volume_changed","volume":0.8})"));
  f.connection().handleNotification(push(R"({"notification":"master_mute_changed","mute":false})"));
  EXPECT_EQ(f.state->masterVolume(), 0.8f);
  EXPECT_FALSE(f.state->masterMute());
  EXPECT_EQ(f.volume().lastInternalVolumeChangeTime, stamped);
}

TEST(VolumeRequests, WithoutTheDaemonEachRequestSaysWhatFailed) {
  struct Case {
    const char* text;
    // The table holds tasks without a value. setIgnored returns an outcome, so its case wraps it
    // in a coroutine that checks the outcome first.
    std::function<QCoro::Task<void>(state::VolumeManager&)> call;
  };
  const Case cases[] = {
      {"Failed to set volume: Not connected to daemon", [](state::VolumeManager& v) { return v.setVolume(7, 0.5f); }},
      {"Failed to set mute: Not connected to daemon", [](state::VolumeManager& v) { return v.setMute(7, true); }},
      {"Failed to set pinned: Not connected to daemon", [](state::VolumeManager& v) { return v.setPinned(7, true); }},
      {"Failed to ignore app: Not connected to daemon",
       [](state::VolumeManager& v) -> QCoro::Task<void> {
         const auto outcome = co_await v.setIgnored(7, true);
         // The caller learns the failure too, with the reason alone.
         EXPECT_FALSE(outcome.has_value());
         if (!outcome) {
           EXPECT_EQ(outcome.error().description, QStringLiteral("Not connected to daemon"));
         }
       }},
      {"Failed to set master volume: Not connected to daemon",
       [](state::VolumeManager& v) { return v.setMasterVolume(0.2f); }},
      {"Failed to set master mute: Not connected to daemon",
       [](state::VolumeManager& v) { return v.setMasterMute(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Volume f(false);
    auto done = start(c.call(f.volume()));
    ASSERT_TRUE(waitFor([&] { return done->done; }));
    EXPECT_EQ(f.state->errorMessage(), QString::fromLatin1(c.text));
    // Holds for all cases, also for the one that asked for 0.2.
    EXPECT_EQ(f.state->masterVolume(), 0.5f);
  }
  // A failed request leaves its pending entry.
  Volume f(false);
  auto done = start(f.volume().setVolume(7, 0.5f));
  ASSERT_TRUE(waitFor([&] { return done->done; }));
  EXPECT_EQ(f.volume().pendingSetRequests.count(7), 1u);
}

TEST(VolumeRequests, OnceTheStateIsGoneNothingHappens) {
  auto fixture = std::make_unique<StateFixture>();
  // The manager is built on a living state and loses it on the next line; the calls below must
  // notice that.
  state::VolumeManager volume(&fixture->state, nullptr);
  fixture.reset();
  // Starts after the state is destroyed, so lines from its teardown are not counted.
  LogCapture log;
  volume.handleSettingsUpdated(7, AppSettings{});
  volume.handleMasterVolumeChanged(0.2f);
  volume.handleMasterMuteChanged(true);
  volume.applySettings(7, AppSettings{});
  auto set = start(volume.setVolume(7, 0.5f));
  ASSERT_TRUE(waitFor([&] { return set->done; }));
  // Unlike a request without a connection, one without a state leaves no pending entry.
  EXPECT_TRUE(volume.pendingSetRequests.empty());
  EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  auto master = start(volume.getMasterVolume());
  ASSERT_TRUE(waitFor([&] { return master->done; }));
  // A getter has no value to give here, so its task ends with an error that carries the
  // not-connected text.
  EXPECT_EQ(master->error, std::optional<std::string>(KestrellaError::notConnected().description()));
}

}  // namespace
