#pragma once
// A state whose connection talks to a scripted daemon socket: the test reads
// each request line and writes the replies and pushes. Waits come from a
// manual timer, launchctl from a script, the fixed paths from a private tree.

#include <QCoroTask>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "../../client/tests/client_test_support.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "manager_support.hpp"
#include "support.hpp"

namespace kestrella_ui::test {

struct ConnectedState {
  PrivateTree tree;
  ScriptedTools tools;
  kestrella_ui::testing::ScriptedServer daemon;
  std::shared_ptr<ManualTimerSource> timers = std::make_shared<ManualTimerSource>();
  QTemporaryDir prefsDir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(prefsDir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{prefsDir.filePath(QStringLiteral("Kestrella.conf")), login};
  FakeWorkspace ws;
  std::vector<std::pair<QString, QStringList>> relaunches;
  std::unique_ptr<KestrellaState> state;

  explicit ConnectedState(bool connectNow = true) {
    state::ConnectionManager::Options options;
    options.timers = timers;
    options.runTool = tools.runner();
    options.procRoot = tree.procRoot();
    options.socketPath = daemon.path();
    options.watchPower = false;
    options.relaunch = [this](const QString& program, const QStringList& arguments) {
      relaunches.emplace_back(program, arguments);
      return true;
    };
    state = std::make_unique<KestrellaState>(preferences, std::move(options));
    if (connectNow) connect();
  }

  state::ConnectionManager& connection() { return state->connection(); }
  AppListManager& list() { return state->appList(); }

  bool connect() {
    auto connecting = kestrella_ui::testing::start(connection().client().connect());
    if (!daemon.accept()) return false;
    return waitFor([&] { return connecting->done && state->isConnected(); });
  }
  // The daemon writes one line (a push or a reply).
  void write(const std::string& line) { daemon.write(QByteArray::fromStdString(line + "\n")); }
  // The next request's "command", none after the time-out.
  std::optional<std::string> nextCommand(int timeoutMs = 5000) {
    const auto line = daemon.readLine(timeoutMs);
    if (!line) return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(*line).object();
    return object.value(QStringLiteral("command")).toString(QStringLiteral("<none>")).toStdString();
  }
  // Answers the next request with `data`; false when it is not `command`.
  bool answer(const std::string& command, const std::string& data) {
    const auto got = nextCommand();
    EXPECT_EQ(got, command);
    if (got != command) return false;
    write(R"({"status":"ok","data":)" + data + "}");
    return true;
  }
  // Puts the list the test starts from.
  void setApps(QList<AppEntry> apps) {
    state->setApps(std::move(apps));
    list().updateSections();
  }
  const AppEntry* find(std::uint32_t pid) const {
    for (const auto& e : state->apps()) {
      if (e.pid == pid) return &e;
    }
    return nullptr;
  }
};

// Decodes one push line; the test fails when it does not decode.
inline ClientNotification push(const std::string& line) {
  auto decoded = ClientNotification::fromJson(line);
  EXPECT_TRUE(decoded.has_value()) << line;
  if (!decoded) return ClientNotification(ClientNotification::AllSettingsReset{});
  return std::move(*decoded);
}

}  // namespace kestrella_ui::test
