// The interface's state against the real daemon: three players in a private
// tree and the state connected through its connection manager. One stack for the
// whole program; the tests run in order and build on what the earlier ones
// left (the players, the connected state).
#include <gtest/gtest.h>

#include <signal.h>

#include <QSignalSpy>
#include <QTest>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "../support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/state/toggle_view_model.hpp"
#include "stack_ui.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Json;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using namespace std::chrono_literals;

constexpr const char* kVirtual = "io.kestrella.device";

// One interface: preferences and the state, connected through its own
// connection manager (pushes routed by its dispatch).
struct StateUi : StackUi {
  using StackUi::StackUi;
};

std::set<QString> names(const QList<AppEntry>& entries) {
  std::set<QString> out;
  for (const auto& e : entries) out.insert(e.name());
  return out;
}

// What the interface holds for an application, for a failure's message.
std::string entriesOf(const QList<AppEntry>& entries, const QString& name) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name() != name) continue;
    out += " [pid " + std::to_string(e.pid) + " state " + std::to_string(static_cast<int>(e.audioState)) + " added " +
           (e.info.settings.added ? "1" : "0") + " lastSeen " + std::to_string(e.lastSeenOrZero()) + "]";
  }
  return out;
}

const AppEntry* byName(const QList<AppEntry>& entries, const QString& name) {
  for (const auto& e : entries) {
    if (e.name() == name) return &e;
  }
  return nullptr;
}

class StateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new Stack(kestrella_e2e::one_device_machine("spk"));
    stack->write_saved_state({{"output_device", "spk"}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    auto connected = LineClient::connect(stack->socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    control = new LineClient(std::move(*connected));
    const auto reply = control->request({{"command", "setautomanageoutputdevice"}, {"enabled", false}});
    ASSERT_TRUE(reply && reply->value("status", "") == "ok") << (reply ? reply->dump() : "no reply");
  }
  static void TearDownTestSuite() {
    ui.reset();
    // Requests still waiting when the client went are woken with errors from
    // the event loop; let them finish, or their frames are never freed.
    for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents();
    delete control;
    control = nullptr;
    delete stack;
    stack = nullptr;
  }

  // pid -> audio state from the daemon's "list".
  static std::map<std::uint32_t, std::string> daemonList() {
    std::map<std::uint32_t, std::string> out;
    const auto reply = control->request({{"command", "list"}});
    if (!reply || !(*reply)["data"].is_object()) return out;
    for (const auto& [key, value] : (*reply)["data"].items()) {
      out[static_cast<std::uint32_t>(std::stoul(key))] = value.value("audio_state", std::string());
    }
    return out;
  }
  static pid_t play(const std::string& app, const std::string& bundle, double frequency) {
    auto& player = stack->start_player({.bundle_id = bundle,
                                        .app_name = app,
                                        .frequency = frequency,
                                        .amplitude = 0.2,
                                        .device = kVirtual,
                                        .extra_args = {}});
    return player.pid();
  }

  static inline Stack* stack = nullptr;
  static inline LineClient* control = nullptr;
  static inline std::unique_ptr<StateUi> ui;
  static inline std::map<std::string, pid_t> players;
};

TEST_F(StateE2E, ConnectingFillsThePlayingListFromTheFirstSnapshot) {
  players["Music"] = play("Music", "org.example.music", 330);
  players["Video call"] = play("Video call", "org.example.call", 440);
  players["Game"] = play("Game", "org.example.game", 550);
  ASSERT_TRUE(kestrella_e2e::wait_until(
      [&] {
        int playing = 0;
        for (const auto& [pid, state] : daemonList()) playing += state == "playing";
        return playing >= 3;
      },
      20s))
      << stack->daemon_log();

  ui = std::make_unique<StateUi>(*stack);
  ASSERT_TRUE(ui->connect());
  // The pushes that announced the players are long gone: only the connect
  // snapshot (sequence 0) can fill the list.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ui->state.playingApps().size() == 3; }, 15000))
      << ui->state.playingApps().size();
  EXPECT_EQ(names(ui->state.playingApps()),
            (std::set<QString>{QStringLiteral("Game"), QStringLiteral("Music"), QStringLiteral("Video call")}));
  EXPECT_TRUE(ui->state.isConnected());
}

TEST_F(StateE2E, BulkMuteSendsOneRequestPerSelectedApplication) {
  ASSERT_TRUE(ui);
  auto observed = LineClient::connect(stack->socket());
  ASSERT_TRUE(observed.has_value());
  ASSERT_TRUE(observed->wait_push("full_state_snapshot", 10s).has_value());
  observed->pushes().clear();

  // Saved first: the daemon announces a first change twice (the second
  // once the application counts as added), which is not what is counted.
  for (const auto& e : ui->state.playingApps()) {
    const auto reply = control->request({{"command", "set"}, {"pid", e.pid}, {"gain", 1.0}});
    ASSERT_TRUE(reply && reply->value("status", "") == "ok");
  }
  while (observed->wait_push("settings_updated", 1000ms)) {
  }
  observed->pushes().clear();

  auto& sel = ui->state.selectionManager();
  sel.selectAll(ui->state.playingApps());
  const QSet<std::uint32_t> chosen = sel.selectedPIDs();
  ASSERT_EQ(chosen.size(), 3);
  auto task = sel.setMuteForSelected(true);
  sel.clear();
  QCoro::waitFor(std::move(task));

  std::multiset<std::uint32_t> announced;
  while (auto push = observed->wait_push("settings_updated", 1500ms)) {
    announced.insert((*push)["pid"].get<std::uint32_t>());
  }
  EXPECT_EQ(announced.size(), 3u);
  for (auto pid : chosen) EXPECT_EQ(announced.count(pid), 1u) << pid;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& e : ui->state.playingApps()) {
          if (!e.info.settings.mute) return false;
        }
        return true;
      },
      2000));
  QCoro::waitFor(sel.setMuteForSelected(false));  // the selection is empty: nothing sent
  EXPECT_FALSE(observed->wait_push("settings_updated", 500ms).has_value());
}

TEST_F(StateE2E, SavedApplicationsRowsAndRemoval) {
  ASSERT_TRUE(ui);
  auto& state = ui->state;

  // A "set" from another client: that row changes once, nothing is reset.
  const AppEntry* music = byName(state.playingApps(), QStringLiteral("Music"));
  ASSERT_NE(music, nullptr);
  const std::uint32_t musicPid = music->pid;
  AppListModel* playing = state.playingAppsModel();
  QSignalSpy changed(playing, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(playing, &QAbstractItemModel::modelReset);
  auto other = LineClient::connect(stack->socket());
  ASSERT_TRUE(other.has_value());
  const auto set = other->request({{"command", "set"}, {"pid", musicPid}, {"gain", 0.5}});
  ASSERT_TRUE(set && set->value("status", "") == "ok");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const AppEntry* e = byName(state.playingApps(), QStringLiteral("Music"));
        return e != nullptr && e->info.settings.gain == 0.5f;
      },
      3000));
  QTest::qWait(300);  // let any further announcement arrive
  int rowChanges = 0;
  int musicRow = -1;
  for (int row = 0; row < playing->rowCount(); ++row) {
    if (playing->index(row).data(AppListModel::PidRole).toUInt() == musicPid) musicRow = row;
  }
  for (const auto& args : changed) rowChanges += args.at(0).toModelIndex().row() == musicRow;
  EXPECT_EQ(rowChanges, 1);
  EXPECT_EQ(reset.count(), 0);

  // Given a volume once, then stopped: saved.
  const AppEntry* game = byName(state.playingApps(), QStringLiteral("Game"));
  ASSERT_NE(game, nullptr);
  const std::uint32_t gamePid = game->pid;
  QCoro::waitFor(state.volumeRequests()->setVolume(gamePid, 0.8f));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return byName(state.apps(), QStringLiteral("Game"))->info.settings.added; }, 15000));
  ::kill(players["Game"], SIGTERM);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        for (const auto& e : state.apps()) {
          if (e.pid == gamePid) return e.audioState == AudioState::inactive;
        }
        return false;
      },
      15000))
      << stack->daemon_log();
  EXPECT_NE(byName(state.allSavedApps(), QStringLiteral("Game")), nullptr);
  EXPECT_EQ(byName(state.savedApps(), QStringLiteral("Game")), nullptr);
  state.setShowSavedApps(true);
  EXPECT_NE(byName(state.savedApps(), QStringLiteral("Game")), nullptr);
  EXPECT_EQ(byName(state.playingApps(), QStringLiteral("Game")), nullptr);

  // Three processes of one bundle, removed as one application.
  std::vector<pid_t> trio;
  for (double f : {660.0, 770.0, 880.0}) trio.push_back(play("Trio", "org.example.trio", f));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        int n = 0;
        // Removal takes the bundle from the entry: wait for the metadata.
        for (const auto& e : state.apps()) n += e.bundleId() == std::optional<std::string>("org.example.trio");
        return n == 3;
      },
      20000))
      << stack->daemon_log();
  // Paused, the three stay alive but play nothing. A process that plays on
  // is listed again, with default settings, the moment the daemon hears it:
  // so each is first heard playing (a start still on its way would list it
  // again after the removal), and then heard stopped.
  auto trioPlaying = [&] {
    int n = 0;
    for (const auto& e : state.apps()) {
      n += e.name() == QStringLiteral("Trio") && e.audioState == AudioState::playing;
    }
    return n;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return trioPlaying() == 3; }, 20000)) << stack->daemon_log();
  for (pid_t pid : trio) ::kill(pid, SIGSTOP);
  ASSERT_TRUE(QTest::qWaitFor([&] { return trioPlaying() == 0; }, 20000)) << stack->daemon_log();
  QCoro::waitFor(state.appList().removeApp(static_cast<std::uint32_t>(trio[1])));
  EXPECT_FALSE(state.errorMessageValue().has_value()) << state.errorMessage().toStdString();
  const auto listed = daemonList();
  for (pid_t pid : trio) {
    EXPECT_FALSE(listed.contains(static_cast<std::uint32_t>(pid)))
        << pid << "\n"
        << [&] {
             std::string out;
             std::istringstream lines(stack->daemon_log());
             for (std::string line; std::getline(lines, line);) {
               if (line.find(std::to_string(pid)) != std::string::npos) out += line + "\n";
             }
             return out;
           }();
  }
  for (const auto& e : state.apps()) EXPECT_NE(e.name(), QStringLiteral("Trio"));
  for (pid_t pid : trio) ::kill(pid, SIGKILL);
}

TEST_F(StateE2E, ToggleModelSwitchesTheSystemDefaultOnce) {
  ASSERT_TRUE(ui);
  auto& state = ui->state;
  auto& vm = state.toggleVM();

  // Disconnected: nothing is sent.
  {
    StateUi offline(*stack);
    const auto before = stack->default_device();
    EXPECT_FALSE(offline.state.toggleVM().canToggle());
    QCoro::waitFor(offline.state.toggleVM().toggle());
    EXPECT_EQ(stack->default_device(), before);
  }

  // Making the virtual device the default is the daemon's automatic
  // management's job: turn it on again (the first test needed it off).
  const auto managed = control->request({{"command", "setautomanageoutputdevice"}, {"enabled", true}});
  ASSERT_TRUE(managed && managed->value("status", "") == "ok");

  // Enable: the title follows the daemon's answer read back after the pause.
  if (!state.isKestrellaDefault()) {
    EXPECT_EQ(vm.buttonTitle(), QStringLiteral("Enable Kestrella"));
    QCoro::waitFor(vm.toggle());
  }
  EXPECT_FALSE(state.errorMessageValue().has_value()) << state.errorMessage().toStdString();
  EXPECT_EQ(stack->default_device(), std::optional<std::string>(kVirtual));
  EXPECT_TRUE(state.isKestrellaDefault());
  EXPECT_EQ(vm.buttonTitle(), QStringLiteral("Disable Kestrella"));

  // Two quick presses: one disable reaches the daemon (with the automatic
  // management off, so that nothing takes the default back).
  const auto unmanaged = control->request({{"command", "setautomanageoutputdevice"}, {"enabled", false}});
  ASSERT_TRUE(unmanaged && unmanaged->value("status", "") == "ok");
  auto disables = [&] {
    const std::string log = stack->daemon_log();
    std::size_t n = 0;
    for (auto at = log.find("Disabled Kestrella, set system output"); at != std::string::npos;
         at = log.find("Disabled Kestrella, set system output", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::size_t before = disables();
  auto first = vm.toggle();
  auto second = vm.toggle();
  QCoro::waitFor(std::move(second));
  QCoro::waitFor(std::move(first));
  EXPECT_EQ(stack->default_device(), std::optional<std::string>("spk"));
  EXPECT_FALSE(state.isKestrellaDefault());
  EXPECT_EQ(vm.buttonTitle(), QStringLiteral("Enable Kestrella"));
  EXPECT_TRUE(kestrella_e2e::wait_until([&] { return disables() == before + 1; }, 5s)) << disables() - before;
  QTest::qWait(500);
  EXPECT_EQ(disables(), before + 1);
}

TEST_F(StateE2E, DaemonDiagnosticsCarryTheInterfaceLog) {
  Logger logger(Logger::Options{stack->log_dir(), std::nullopt, {}});
  logger.info("state test line", __FILE__, __LINE__);
  logger.flush();
  const auto reply = control->request({{"command", "diagnostics"}}, 30s);
  ASSERT_TRUE(reply.has_value());
  const std::string dump = reply->dump();
  EXPECT_NE(dump.find("Logging to: " + logger.currentPath().string()), std::string::npos) << dump.substr(0, 2000);
  EXPECT_NE(dump.find("state test line"), std::string::npos);
}

// pid -> audio state as the daemon lists it.
std::map<std::uint32_t, std::string> audioStates(LineClient& client) {
  std::map<std::uint32_t, std::string> out;
  const auto reply = client.request({{"command", "list"}});
  if (!reply || !(*reply)["data"].is_object()) return out;
  for (const auto& [key, value] : (*reply)["data"].items()) {
    out[static_cast<std::uint32_t>(std::stoul(key))] = value.value("audio_state", std::string());
  }
  return out;
}

// One process's audio state as the daemon answers for it (the list shows
// one process per application).
std::string audioStateOf(LineClient& client, std::uint32_t pid) {
  const auto reply = client.request({{"command", "get"}, {"pid", pid}});
  if (!reply || !(*reply)["data"].is_object() || !(*reply)["data"]["info"].is_object()) return {};
  return (*reply)["data"]["info"].value("audio_state", std::string());
}

TEST(AppRowE2E, ASecondProcessThatFellSilentDoesNotStandForTheOneThatPlays) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  auto connected = LineClient::connect(stack.socket());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LineClient control = std::move(*connected);
  const auto player = [&](double frequency, std::vector<std::string> args) {
    return static_cast<std::uint32_t>(stack
                                          .start_player({.bundle_id = "org.example.music",
                                                         .app_name = "Music",
                                                         .frequency = frequency,
                                                         .amplitude = 0.2,
                                                         .device = kVirtual,
                                                         .extra_args = std::move(args)})
                                          .pid());
  };
  const std::uint32_t playing = player(330, {});
  ASSERT_TRUE(kestrella_e2e::wait_until([&] { return audioStates(control)[playing] == "playing"; }, 20s))
      << stack.daemon_log();
  StateUi ui(stack);
  ASSERT_TRUE(ui.connect());
  const auto musicRow = [&]() -> const AppEntry* { return byName(ui.state.playingApps(), QStringLiteral("Music")); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return musicRow() && musicRow()->pid == playing; }, 15000));

  // A second process of the application, seen a second later, plays a
  // moment and falls silent with its stream open, as a paused application
  // does (idle for some seconds before it counts as stopped).
  QTest::qWait(1100);
  const std::uint32_t brief = player(440, {"--silent-after", "4"});
  ASSERT_TRUE(kestrella_e2e::wait_until([&] { return audioStateOf(control, brief) == "playing"; }, 20s))
      << stack.daemon_log();
  ASSERT_TRUE(kestrella_e2e::wait_until([&] { return audioStateOf(control, brief) == "idle"; }, 15s))
      << stack.daemon_log();
  // The list says idle as soon as the process has been quiet a second; the
  // push that tells the interface may come a report later, and the
  // interface reads its socket only while events are processed. Until it
  // has heard the idle, it rightly shows the later of two playing
  // processes, so the row is judged only from then on.
  const auto heardAs = [&](std::uint32_t pid) -> std::optional<AudioState> {
    for (const auto& e : ui.state.apps()) {
      if (e.pid == pid) return e.audioState;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return heardAs(brief) == AudioState::idle; }, 10000))
      << entriesOf(ui.state.apps(), QStringLiteral("Music"));
  int checks = 0;
  while (heardAs(brief) == AudioState::idle && checks < 100) {
    const AppEntry* row = musicRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->pid, playing) << "after " << checks
                                 << " checks:" << entriesOf(ui.state.apps(), QStringLiteral("Music"));
    EXPECT_EQ(row->audioState, AudioState::playing);
    if (row->pid != playing) break;
    ++checks;
    QTest::qWait(200);
  }
  EXPECT_GT(checks, 0);
}

}  // namespace
