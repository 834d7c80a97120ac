// A screen reader that comes and goes while the windows of `Kestrella`
// open and close, windows closed while what they show is still on its way,
// and a long list of playing applications walked by a reader, row by row.
// The interface runs on an X server of its own with a private session bus
// and the real daemon (see reader_session.hpp).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrella_client_protocol/request.hpp"
#include "kestrella_ui/testing/atspi.hpp"
#include "reader_session.hpp"

// Named: the program's files are compiled as one unit.
namespace reader_churn {

using namespace reader_e2e;
using kestrella_client_protocol::Request;

// Settings opened and closed while a second reader registers and leaves
// the bus, and while the first one takes back its registrations and makes
// them again; then Settings and Diagnostics closed while what they show is
// still on its way (the daemon stopped, a status check running).
TEST(ReaderChurn, AReaderComesAndGoesAndWindowsCloseWhileTheirDataLoads) {
  START_READER(s);
  ASSERT_TRUE(s.waitShown("Kestrella")) << s.app->log();
  // A second reader: it registers each round and takes its registrations
  // back with the list open, and in the last round leaves the bus instead.
  auto other = std::make_unique<Atspi>(s.bus->address());
  ASSERT_TRUE(other->connected()) << other->error().toStdString();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    for (const QString& event : kReaderEvents) ASSERT_TRUE(other->registerEvent(event));
    ASSERT_TRUE(s.panelShown()) << s.app->log();
    ASSERT_TRUE(s.keys("Kestrella", {"ctrl+comma"}));
    ASSERT_TRUE(s.waitShown("Settings")) << s.app->log();
    ASSERT_TRUE(s.keys("Settings", {"ctrl+Tab", "ctrl+Tab", "ctrl+Tab"}));
    ASSERT_TRUE(openList(s, kSettings, QStringLiteral("Sample rate"), "alt+Down")) << describe(s.atspi->walk(s.root));
    // The second reader goes with the list open; the first takes back
    // what it asked for, half of it before the close and half after. The
    // window manager closes the window with its list open; Ctrl+W comes
    // after Escape closed the list.
    if (round == 2) {
      other.reset();
    } else {
      for (const QString& event : kReaderEvents) ASSERT_TRUE(other->deregisterEvent(event));
    }
    for (qsizetype i = 0; i < kReaderEvents.size() / 2; ++i) ASSERT_TRUE(s.atspi->deregisterEvent(kReaderEvents[i]));
    if (round != 1) {
      ASSERT_TRUE(s.keys("Settings", {"Escape"}));
      ASSERT_TRUE(wait_until([&] { return !s.find(kSettings, isMenuItem, 300ms); }, 15s)) << "the list stays open";
    }
    ASSERT_TRUE(s.close("Settings", round == 1 ? Route::windowManager : Route::ctrlW)) << s.app->log();
    for (qsizetype i = kReaderEvents.size() / 2; i < kReaderEvents.size(); ++i) {
      ASSERT_TRUE(s.atspi->deregisterEvent(kReaderEvents[i]));
    }
    for (const QString& event : kReaderEvents) ASSERT_TRUE(s.atspi->registerEvent(event));
    EXPECT_ANSWERS(s);
  }

  // The daemon stopped: the Devices and Apps tabs' requests go unanswered
  // until after their window went.
  ASSERT_TRUE(s.signalDaemon(SIGSTOP));
  for (const Route route : kKeyRoutes) {
    SCOPED_TRACE("Settings closed while loading, by " + name(route));
    ASSERT_TRUE(s.panelShown()) << s.app->log();
    ASSERT_TRUE(s.keys("Kestrella", {"ctrl+comma"}));
    ASSERT_TRUE(s.waitShown("Settings")) << s.app->log();
    ASSERT_TRUE(s.close("Settings", route)) << s.app->log();
    EXPECT_ANSWERS(s);
  }
  ASSERT_TRUE(s.signalDaemon(SIGCONT));
  // The answers land on windows that are gone.
  ASSERT_TRUE(s.panelShown()) << s.app->log();
  ASSERT_TRUE(s.keys("Kestrella", {"ctrl+comma"}));
  ASSERT_TRUE(s.waitShown("Settings")) << s.app->log();
  ASSERT_TRUE(s.keys("Settings", {"ctrl+Tab", "ctrl+Tab", "ctrl+Tab"}));
  EXPECT_TRUE(s.find(kSettings, QStringLiteral("combo box"), QStringLiteral("Sample rate")))
      << describe(s.atspi->walk(s.root));
  ASSERT_TRUE(s.close("Settings", Route::ctrlW)) << s.app->log();
  EXPECT_ANSWERS(s);

  // Diagnostics closed while its status check runs.
  ASSERT_TRUE(s.removeDaemon());
  for (const Route route : kKeyRoutes) {
    SCOPED_TRACE("Diagnostics closed while loading, by " + name(route));
    ASSERT_TRUE(s.panelShown()) << s.app->log();
    const auto button = s.find(kPanel, QStringLiteral("push button"), QStringLiteral("Diagnostics"));
    ASSERT_TRUE(button) << describe(s.atspi->walk(s.root));
    s.atspi->doAction(button->ref, QStringLiteral("Press"));
    ASSERT_TRUE(s.waitShown("Kestrella Diagnostics")) << s.app->log();
    // Closed as soon as its reader knows it (its keys go nowhere before).
    ASSERT_TRUE(wait_until([&] { return s.window(kDiagnostics).has_value(); }, 20s));
    ASSERT_TRUE(s.close("Kestrella Diagnostics", route)) << s.app->log();
    EXPECT_ANSWERS(s);
  }
  EXPECT_EQ(s.finish(), "");
}

// --- 500 rows walked by a reader ---

// The plug-in's device, which plays every application's sound.
constexpr const char* kKestrellaDevice = "io.kestrella.device";

QString appName(int i) { return QString::asprintf("App %03d", i); }
std::string bundleId(int i) { return "org.example.app" + std::to_string(i); }

// An application that plays nothing itself: a small program (a copy of
// sleep) in a bundle of its own, so the daemon names it from its bundle as
// it names any application. Its sound is played for it by one player
// (`--stream`), which costs a stream, not a process, per application.
std::filesystem::path installSmallApp(const Stack& stack, int i) {
  const std::string name = appName(i).toStdString();
  std::string executable = name;
  std::erase(executable, ' ');
  const std::filesystem::path contents = stack.root() / "Applications" / (name + ".app") / "Contents";
  std::filesystem::create_directories(contents / "MacOS");
  const std::filesystem::path binary = contents / "MacOS" / executable;
  std::filesystem::copy_file("/bin/sleep", binary, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(contents / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>)" << bundleId(i)
                                         << R"(</string>
  <key>CFBundleName</key><string>)" << name
                                         << R"(</string>
  <key>CFBundleExecutable</key><string>)" << executable
                                         << R"(</string>
</dict>
</plist>
)";
  return binary;
}

// How many of `pids` the daemon lists with their names; one of their
// entries in `sample`.
std::size_t daemonLists(Stack& stack, const std::set<std::uint32_t>& pids, std::string& sample) {
  auto client = stack.client();
  const auto list = client.command(Request{Request::List{}});
  if (!list || !(*list).contains("data")) return 0;
  std::size_t found = 0;
  for (const auto& [key, info] : (*list)["data"].items()) {
    if (!pids.contains(static_cast<std::uint32_t>(std::stoul(key)))) continue;
    // Listed with its name: what a reader hears of the row.
    const auto metadata = info.find("metadata");
    if (metadata == info.end() || !metadata->is_object() || !metadata->contains("app_name")) continue;
    ++found;
    sample = info.dump();
  }
  if (found == 0) {
    sample = list->dump().substr(0, 3000);
  }
  return found;
}

// A reader walks the panel's list of `rows` playing applications with
// Tab, reading every element the focus lands on (name, role, states) and
// each slider's value, as it speaks them; meanwhile the interface keeps
// answering it. Every row's slider is reached and read with its
// application's name and its volume.
void walkRows(const int rows) {
  ReaderSession s;
  s.stack = std::make_unique<Stack>(kestrella_e2e::one_device_machine("spk"));
  ASSERT_TRUE(s.stack->start_host() && s.stack->start_supervised_daemon());
  std::vector<kestrella_e2e::Process> apps;
  std::vector<std::string> streams{"--stream-every", "20"};
  std::set<std::uint32_t> pids;
  for (int i = 1; i < rows; ++i) {
    const auto binary = installSmallApp(*s.stack, i);
    const auto out = s.stack->root() / "out" / ("small-app-" + std::to_string(i));
    apps.push_back(kestrella_e2e::Process::spawn({binary.string(), "3600"}, s.stack->env(), out, out));
    pids.insert(static_cast<std::uint32_t>(apps.back().pid()));
    streams.push_back("--stream");
    streams.push_back(std::to_string(apps.back().pid()) + "=" + bundleId(i));
  }
  auto& player = s.stack->start_player({.bundle_id = bundleId(rows),
                                        .app_name = appName(rows).toStdString(),
                                        .frequency = 440.0,
                                        .amplitude = 0.001,
                                        .device = kKestrellaDevice,
                                        .extra_args = streams});
  pids.insert(static_cast<std::uint32_t>(player.pid()));
  std::size_t listed = 0;
  std::string sample;
  // The names take about two minutes under the address checker on a quiet
  // machine; the limit only catches a daemon that never gets there.
  const auto listing = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return (listed = daemonLists(*s.stack, pids, sample)) == pids.size(); }, 900s))
      << listed << " listed, e.g. " << sample << "\n"
      << kestrella_e2e::read_file(player.err_path());
  std::printf(
      "the daemon listed %zu applications with their names in %lld s\n", listed,
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - listing).count()));

  if (const std::string why = s.launchApp({"startMinimized=false"}); !why.empty()) {
    GTEST_FAIL() << why << "\n" << (s.app ? s.app->log() : std::string());
  }
  s.atspi->listenToSignals();
  for (const QString& event : kReaderEvents) ASSERT_TRUE(s.atspi->registerEvent(event));
  ASSERT_TRUE(s.waitShown("Kestrella")) << s.app->log();
  ASSERT_TRUE(s.find(kPanel, QStringLiteral("slider"), appName(1) + QStringLiteral(" volume")) ||
              s.find(kPanel, QStringLiteral("slider"), appName(rows) + QStringLiteral(" volume")))
      << describe(s.atspi->walk(s.root)) << s.app->log();

  // What the reader said for each application's slider: its value.
  std::map<QString, std::optional<double>> heard;
  QStringList stops;
  // A reader speaks every element the focus lands on, also when it comes
  // to it after the focus moved on.
  const auto listen = [&] {
    for (const auto& event : s.atspi->takeSignals()) {
      if (event.member != QStringLiteral("Focus")) continue;
      // A call can run past its time-out while the interface lays out 500
      // rows on a busy machine (one slider read back without its name on
      // two loaded cores): such a read is asked again, as the element
      // still stands.
      AtspiElement e = s.atspi->read(event.source);
      for (int again = 0; again < 3 && (e.name.isEmpty() || e.role.isEmpty()); ++again) {
        e = s.atspi->read(event.source);
      }
      stops << e.role + QStringLiteral(" ") + e.name;
      if (e.role == QStringLiteral("slider") && e.name.endsWith(QStringLiteral(" volume"))) {
        std::optional<double> value = s.atspi->currentValue(e.ref);
        for (int again = 0; again < 3 && !value; ++again) value = s.atspi->currentValue(e.ref);
        heard[e.name.chopped(7)] = value;
      }
    }
  };
  // Tab from the top of the list, a row's worth of keys at a time; each round
  // waits for its stops to be read. The walk ends when every slider was
  // heard, or when rounds of keys bring no new one (the focus is stuck, or
  // it went round and the rest of the list cannot be reached).
  constexpr int kKeysPerRound = 4;
  const auto started = std::chrono::steady_clock::now();
  int still = 0;
  while (heard.size() < static_cast<std::size_t>(rows) && still < 4) {
    const std::size_t before = heard.size();
    const qsizetype stopsBefore = stops.size();
    ASSERT_TRUE(s.panelShown()) << s.app->log();
    const auto window = s.shown("Kestrella");
    ASSERT_TRUE(window);
    std::vector<std::string> keys{"key", "--delay", "5"};
    keys.insert(keys.end(), kKeysPerRound, "Tab");
    ASSERT_TRUE(s.xdotool({"windowfocus", "--sync", std::to_string(*window)}) && s.xdotool(keys));
    // The interface keeps answering its reader: every key's stop is read
    // (or it is still alive and answers).
    if (!wait_until(
            [&] {
              listen();
              return stops.size() - stopsBefore >= kKeysPerRound;
            },
            30s)) {
      ASSERT_EQ(s.answers(), "") << "last stops: "
                                 << stops.mid(stops.size() - 12).join(QStringLiteral(" | ")).toStdString() << "\n"
                                 << s.app->log();
    }
    still = heard.size() > before ? 0 : still + 1;
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::printf("the reader walked %zu rows in %lld s\n", heard.size(), static_cast<long long>(took.count()));
  QStringList missing;
  for (int i = 1; i <= rows; ++i) {
    const auto it = heard.find(appName(i));
    if (it == heard.end() || it->second != std::optional<double>(100.0)) missing << appName(i);
  }
  EXPECT_TRUE(missing.isEmpty()) << missing.size() << " rows not read with their volume: "
                                 << missing.mid(0, 20).join(QStringLiteral(", ")).toStdString()
                                 << "\nlast stops: " << stops.join(QStringLiteral(" | ")).toStdString();
  EXPECT_ANSWERS(s);
  // Under the address checker the interface's leak check at exit walks
  // the heap of every row it made: minutes for 500.
  const auto quitting = std::chrono::steady_clock::now();
  EXPECT_EQ(s.finish(rows > 100 ? 300s : 30s), "");
  std::printf(
      "the interface quit in %lld s\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - quitting).count()));
}

// More than twice the rows the panel makes at a time (it shows about ten):
// the walk must take the list along to rows it has not made yet.
TEST(ReaderChurn, AReaderWalksALongListWithTheKeyboard) { walkRows(24); }

// The same walk over 500 applications: the interface starts once the
// daemon lists all of them with their names (about two minutes under the
// address checker), and the walk takes about three more. A CTest test of
// its own (ui/shell/app/CMakeLists.txt).
TEST(ReaderChurn, AReaderWalksFiveHundredRowsWithTheKeyboard) { walkRows(500); }

}  // namespace reader_churn
