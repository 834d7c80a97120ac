// The client against the real daemon on the platform stand-in: what the
// interface sees when it connects, every typed command once, and a daemon
// that dies while a request waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/client/daemon_client.hpp"

namespace kestrella_ui {
namespace {

using testing::start;
using testing::waitUntil;

// Runs one command to its end and hands back its outcome.
template <class T>
std::shared_ptr<testing::Started<T>> run(QCoro::Task<T>&& task, int timeoutMs = 10000) {
  // EXPECT is used because ASSERT needs a function returning void. After a timeout the caller
  // therefore goes on with an unfinished result, and its own checks on error and value must cope
  // with that.
  auto started = start(std::move(task));
  EXPECT_TRUE(waitUntil([&] { return started->done; }, timeoutMs));
  return started;
}

class RealDaemon : public ::testing::Test {
 protected:
  // The order is fixed: the saved state has to be on disk before the daemon starts, the host runs
  // before the daemon, and the client connects last. A failed ASSERT here skips the test body but
  // still runs TearDown.
  void SetUp() override {
    stack.emplace(kestrella_e2e::one_device_machine("spk"));
    // The saved output device is the uid given to the machine's one device on the line above, so
    // the two must be changed together.
    stack->write_saved_state({{"output_device", "spk"}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    client.emplace(QString::fromStdString(stack->socket().string()));
    // Both callbacks are in place before connect(), because the daemon sends its snapshot unasked
    // and a callback set later could miss it.
    client->onNotificationReceived = [this](const ClientNotification& n) { pushes.push_back(n); };
    client->onConnectionStatusChanged = [this](bool up) { statuses.push_back(up); };
    auto connected = run(client->connect());
    ASSERT_FALSE(connected->error) << *connected->error;
  }
  // The client goes first, while pushes and statuses still exist: they are declared after it, so
  // plain member destruction would remove them before the client whose callbacks write to them.
  // Resetting an empty optional does nothing, so this also works after a SetUp that stopped half
  // way.
  void TearDown() override {
    client.reset();
    stack.reset();
  }

  // Searches from the newest push back and returns the first one of the wanted kind that passes
  // match; an empty match accepts any of that kind. Returns null if there is none. The pointer
  // goes into pushes, so it must not be kept across a wait, where a new push may move the vector's
  // storage.
  template <class Kind>
  const Kind* lastPush(std::function<bool(const Kind&)> match = {}) {
    for (auto it = pushes.rbegin(); it != pushes.rend(); ++it) {
      const auto* kind = std::get_if<Kind>(&it->value);
      if (kind && (!match || match(*kind))) return kind;
    }
    return nullptr;
  }

  std::optional<kestrella_e2e::Stack> stack;
  std::optional<DaemonClient> client;
  std::vector<ClientNotification> pushes;
  // One entry per status change: true when the connection comes up, false when it is lost.
  std::vector<bool> statuses;
};

TEST_F(RealDaemon, TheFirstPushIsTheFullStateSnapshotWithoutAnyRequest) {
  ASSERT_TRUE(waitUntil([&] { return !pushes.empty(); }));
  // Takes the front of the list instead of using lastPush(), because the position is the point: a
  // snapshot that came second would be wrong.
  const auto* full = std::get_if<ClientNotification::FullStateSnapshotPush>(&pushes.front().value);
  ASSERT_NE(full, nullptr) << pushes.front().name();
  EXPECT_EQ(full->snapshot.sequence, 0u);
  EXPECT_EQ(full->snapshot.sampleRate, 48000u);
  // Exactly one status change is expected, so a connection that dropped and came back would fail
  // here.
  EXPECT_EQ(statuses, std::vector<bool>{true});
}

// All three requests are started before any reply is awaited. Each has its own pid and gain, so a
// reply handed to the wrong caller shows: if a received the second reply, its pid would be 4243
// instead of 4242.
TEST_F(RealDaemon, RequestsIssuedAtOnceEachGetTheirOwnReply) {
  auto a = start(client->set(4242, 0.25f));
  auto b = start(client->set(4243, 0.5f));
  auto c = start(client->set(4244, 0.75f));
  ASSERT_TRUE(waitUntil([&] { return a->done && b->done && c->done; }, 10000));
  // There are two layers to check: whether the task produced a value, and whether that value,
  // itself optional, holds the pid and settings pair.
  ASSERT_TRUE(a->value && *a->value && b->value && *b->value && c->value && *c->value);
  EXPECT_EQ((**a->value).first, 4242u);
  EXPECT_EQ((**a->value).second.gain, 0.25f);
  EXPECT_EQ((**b->value).first, 4243u);
  EXPECT_EQ((**b->value).second.gain, 0.5f);
  EXPECT_EQ((**c->value).first, 4244u);
  EXPECT_EQ((**c->value).second.gain, 0.75f);
}

// One long sequence in which the order counts: the first set creates the entry that list() looks
// for, the getters supply the values that setters write back, and the commands that clear state
// come last.
TEST_F(RealDaemon, EveryCommandGivesItsTypedResult) {
  auto set = run(client->set(4242, 0.5f));
  ASSERT_FALSE(set->error) << *set->error;
  ASSERT_TRUE(*set->value);
  EXPECT_EQ((**set->value).first, 4242u);
  EXPECT_EQ((**set->value).second.gain, 0.5f);
  // The push is separate from the reply and may arrive after it, so it is waited for. The filter
  // on the pid keeps a settings push for another process from satisfying the check.
  EXPECT_TRUE(waitUntil([&] {
    return lastPush<ClientNotification::SettingsUpdated>([](const auto& u) { return u.pid == 4242; }) != nullptr;
  }));

  auto list = run(client->list());
  ASSERT_FALSE(list->error) << *list->error;
  ASSERT_TRUE(list->value->contains(4242));
  EXPECT_EQ(list->value->at(4242).settings.gain, 0.5f);

  auto devices = run(client->listDevices());
  ASSERT_FALSE(devices->error) << *devices->error;
  EXPECT_TRUE(
      std::any_of(devices->value->begin(), devices->value->end(), [](const AudioDevice& d) { return d.uid == "spk"; }));

  // 48000, followSystem and 2 are what this setup reports before anything is changed; the setters
  // below write these same values back.
  auto rate = run(client->getSampleRate());
  EXPECT_EQ(rate->value, 48000u);
  auto strategy = run(client->getDeviceSwitchingStrategy());
  EXPECT_EQ(strategy->value, DeviceSwitchingStrategy::followSystem);
  auto grace = run(client->getBluetoothGracePeriod());
  EXPECT_EQ(grace->value, 2u);

  auto output = run(client->getOutputDevice());
  EXPECT_FALSE(output->error);
  auto autoManage = run(client->getAutoManageOutputDevice());
  // Has to stop the test when empty, since the value is dereferenced when it is written back
  // below.
  ASSERT_TRUE(autoManage->value);
  EXPECT_FALSE(run(client->isKestrellaSystemDefault())->error);
  EXPECT_FALSE(run(client->getAllowVirtualDevices())->error);
  EXPECT_FALSE(run(client->getNativeSampleRate())->error);
  EXPECT_FALSE(run(client->getKnownDevices())->error);
  auto master = run(client->getMasterVolume());
  ASSERT_FALSE(master->error) << *master->error;
  // Gets 20 seconds, twice the default wait of run().
  auto diagnostics = run(client->diagnostics(), 20000);
  ASSERT_FALSE(diagnostics->error) << *diagnostics->error;
  // rfind with position 0 can match only at the start, so this means "begins with": an object laid
  // out over several lines with an indent of two spaces.
  EXPECT_EQ(diagnostics->value->rfind("{\n  \"", 0), 0u);

  // Setters, each given the value it already has or a harmless one.
  EXPECT_FALSE(run(client->setAutoManageOutputDevice(*autoManage->value))->error);
  EXPECT_FALSE(run(client->setDeviceSwitchingStrategy(DeviceSwitchingStrategy::followSystem))->error);
  EXPECT_FALSE(run(client->setBluetoothGracePeriod(2))->error);
  EXPECT_FALSE(run(client->setAllowVirtualDevices(false))->error);
  EXPECT_FALSE(run(client->setNativeSampleRate(false))->error);
  EXPECT_FALSE(run(client->setSampleRate(48000))->error);
  EXPECT_FALSE(run(client->setMasterVolume(master->value->volume))->error);
  EXPECT_FALSE(run(client->setMasterMute(master->value->mute))->error);
  EXPECT_FALSE(run(client->setKestrellaAsSystemDefault())->error);

  // "default" is refused with an error, and the daemon's whole message must reach the caller
  // unchanged.
  auto circular = run(client->setOutputDevice("default"));
  EXPECT_EQ(circular->error,
            "Cannot set output device to 'default' - must specify a physical device UID to prevent circular routing");
  // An unsupported rate used to pass as success.
  auto unsupported = run(client->setSampleRate(22050));
  EXPECT_EQ(unsupported->error, "Sample rate 22050 Hz was refused");

  // The device can always be given back on this machine.
  EXPECT_FALSE(run(client->disableKestrella())->error);
  // Removes the entry made by the first set. This and the clearing commands after it would take
  // away what the earlier checks read.
  EXPECT_FALSE(run(client->remove(4242))->error);
  EXPECT_FALSE(run(client->resetKestrellas())->error);
  EXPECT_FALSE(run(client->clearAppHistory())->error);
  EXPECT_FALSE(run(client->resetDeviceSettings())->error);
  EXPECT_FALSE(run(client->clearKnownDevices())->error);
}

// Two requests are pending when the connection breaks, and both must end with an error instead of
// waiting for ever.
TEST_F(RealDaemon, ADaemonKilledMidRequestEndsThatRequestAndTheNext) {
  // Frozen, the daemon reads nothing; killed, its socket closes with the
  // request still unanswered.
  ASSERT_EQ(::kill(stack->daemon().pid(), SIGSTOP), 0);
  // Uses start() instead of run(), which would sit waiting for a reply that a frozen daemon cannot
  // give.
  auto waiting = start(client->getSampleRate());
  auto queued = start(client->getBluetoothGracePeriod());
  stack->kill_daemon();
  ASSERT_TRUE(waitUntil([&] { return waiting->done && queued->done; }, 10000));
  EXPECT_EQ(waiting->error, "Not connected to daemon");
  EXPECT_EQ(queued->error, "Not connected to daemon");
  // The loss is reported once, although two requests failed because of it.
  EXPECT_EQ(statuses, (std::vector<bool>{true, false}));

  // A new daemon, a new connection: requests flow again.
  ASSERT_TRUE(stack->start_daemon());
  // The same client object connects again, so nothing left over from the broken connection may
  // disturb the new one.
  ASSERT_FALSE(run(client->connect())->error);
  EXPECT_EQ(run(client->getSampleRate())->value, 48000u);
}

TEST_F(RealDaemon, TheProbePrintsWhatTheInterfaceDecodes) {
  QProcess probe;
  // Each --call is followed by a command name and that command's arguments, so this one run makes
  // three calls.
  probe.start(QStringLiteral(KESTRELLA_UI_PROBE),
              {QStringLiteral("--socket"), QString::fromStdString(stack->socket().string()), QStringLiteral("--call"),
               QStringLiteral("getSampleRate"), QStringLiteral("--call"), QStringLiteral("setOutputDevice"),
               QStringLiteral("default"), QStringLiteral("--call"), QStringLiteral("set"), QStringLiteral("77"),
               QStringLiteral("0.7")});
  ASSERT_TRUE(probe.waitForFinished(60000));
  // The exit code is 0 although setOutputDevice is refused: an error reply is a result to print,
  // not a failure of the probe.
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  const QStringList lines =
      QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // Five is the least there can be: the connection line, the snapshot push and three results.
  // Further pushes may fall in between, so only the first two lines are checked by index and the
  // results are searched for.
  ASSERT_GE(lines.size(), 5) << lines.join('\n').toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("connected"));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("push full_state_snapshot {\"apps\":"))) << lines[1].toStdString();
  EXPECT_TRUE(lines.contains(QStringLiteral("result getSampleRate ok 48000")));
  EXPECT_TRUE(
      lines.contains(QStringLiteral("result setOutputDevice error Cannot set output device to 'default' - "
                                    "must specify a physical device UID to prevent circular routing")));
  // The gain goes out and comes back in its shortest 32-bit form.
  EXPECT_FALSE(lines.filter(QStringLiteral(R"(result set ok [77,{"gain":0.7,"mute":false,)")).isEmpty())
      << lines.join('\n').toStdString();
}

// Needs no fixture, since no daemon is wanted: the socket path lies in a fresh temporary directory
// where nothing listens.
TEST(Probe, SaysWhenTheDaemonIsNotThere) {
  QTemporaryDir dir;
  QProcess probe;
  probe.start(QStringLiteral(KESTRELLA_UI_PROBE),
              {QStringLiteral("--socket"), dir.filePath(QStringLiteral("none.sock"))});
  ASSERT_TRUE(probe.waitForFinished(60000));
  EXPECT_EQ(probe.exitCode(), 1);
  const QStringList lines =
      QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
  // Only the beginnings of the two lines are compared, which leaves the wording of the system's
  // error open.
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Connection failed: "))) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("error "))) << lines[1].toStdString();
}

}  // namespace
}  // namespace kestrella_ui
