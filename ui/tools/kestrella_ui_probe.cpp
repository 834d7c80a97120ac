// kestrella-ui-probe: connects to the daemon as the interface does and
// prints what the interface decodes, one line each:
//   connected | lost
//   push <name> <fields as JSON>
//   <a kestrella.ui warning or error line, such as a decoding failure>
//   result <command> ok [<value as JSON>] | result <command> error <description>
//
//   kestrella-ui-probe [--socket P] [--seconds N] [--call NAME ARG...]...
// Calls run in order after connecting; then the probe listens N seconds
// (default 0) and exits. Exit status 1 when the connection fails.
//
//   kestrella-ui-probe --state [--socket P] [--seconds N]
// Runs the interface's state with its connection manager (reconnecting,
// repairing the service, watching sleep and wake) and prints its initial
// values and then each change, one line each:
//   isConnected true|false
//   errorMessage <text>        (empty when cleared)
//   connectionIssue <text>     (what the connection banner says; on change)
//   reconnectOffered true|false (the banner's Reconnect; on change)
//   apps <count>
//   isResyncing true|false
//   masterVolume <volume>
//   masterMute true|false
//   currentNotification <type> "<message>" [action "<label>"]   (none when gone)
// For N seconds, or until interrupted when N is 0. Preferences go to a
// temporary folder, so the probe leaves the user's settings alone.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoroTask>
#include <QCoroTimer>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kestrella_core/json.hpp"
#include "kestrella_ui/client/daemon_client.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"

namespace {

namespace json = kestrella_core::json;
using namespace kestrella_ui;

struct Call {
  std::string name;
  std::vector<std::string> args;
};

struct Options {
  std::optional<QString> socket;
  int seconds = 0;
  bool state = false;
  std::vector<Call> calls;
};

void usage() {
  std::cerr << "usage: kestrella-ui-probe [--socket P] [--seconds N] [--call NAME ARG...]...\n"
               "       kestrella-ui-probe --state [--socket P] [--seconds N]\n";
}

std::optional<Options> parse(const QStringList& argv) {
  Options options;
  for (qsizetype i = 1; i < argv.size(); ++i) {
    const QString& a = argv[i];
    if (a == QLatin1String("--socket") && i + 1 < argv.size()) {
      options.socket = argv[++i];
    } else if (a == QLatin1String("--seconds") && i + 1 < argv.size()) {
      bool ok = false;
      options.seconds = argv[++i].toInt(&ok);
      if (!ok || options.seconds < 0) return std::nullopt;
    } else if (a == QLatin1String("--state")) {
      options.state = true;
    } else if (a == QLatin1String("--call") && i + 1 < argv.size()) {
      Call call{argv[++i].toStdString(), {}};
      while (i + 1 < argv.size() && !argv[i + 1].startsWith(QLatin1String("--")))
        call.args.push_back(argv[++i].toStdString());
      options.calls.push_back(std::move(call));
    } else {
      return std::nullopt;
    }
  }
  if (options.state && !options.calls.empty()) return std::nullopt;
  return options;
}

// Arguments: a missing or unreadable one is an error of the call.
struct BadArgument : ClientError {
  using ClientError::ClientError;
};

const std::string& arg(const Call& call, std::size_t i) {
  if (i >= call.args.size()) throw BadArgument("missing argument " + std::to_string(i + 1));
  return call.args[i];
}
std::uint64_t number(const Call& call, std::size_t i, std::uint64_t max) {
  const std::string& text = arg(call, i);
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || text[0] == '-' || v > max) throw BadArgument("not a number in range: " + text);
  return v;
}
std::uint32_t pid(const Call& call, std::size_t i) { return static_cast<std::uint32_t>(number(call, i, 0xFFFFFFFFu)); }
bool flag(const Call& call, std::size_t i) {
  const std::string& text = arg(call, i);
  if (text == "true") return true;
  if (text == "false") return false;
  throw BadArgument("not true or false: " + text);
}
float decimal(const Call& call, std::size_t i) {
  const std::string& text = arg(call, i);
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0') throw BadArgument("not a number: " + text);
  return v;
}
std::optional<float> optionalDecimal(const Call& call, std::size_t i) {
  if (i >= call.args.size() || call.args[i] == "-") return std::nullopt;
  return decimal(call, i);
}
std::optional<bool> optionalFlag(const Call& call, std::size_t i) {
  if (i >= call.args.size() || call.args[i] == "-") return std::nullopt;
  return flag(call, i);
}
DeviceSwitchingStrategy strategy(const Call& call, std::size_t i) {
  auto v = json::read_enum<DeviceSwitchingStrategy>(json::Value(arg(call, i)));
  if (!v) throw BadArgument(v.error().to_string());
  return *v;
}

template <class T>
std::string text(const T& value) {
  return json::write(json::to_value(value));
}

// One command by its name; the value as JSON ("" for none).
QCoro::Task<std::string> run(DaemonClient& client, const Call& call) {
  const std::string& n = call.name;
  if (n == "remove") {
    auto t = client.remove(pid(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "list") {
    auto t = client.list();
    co_return text(co_await std::move(t));
  }
  if (n == "resetKestrellas") {
    auto t = client.resetKestrellas();
    co_await std::move(t);
    co_return "";
  }
  if (n == "clearAppHistory") {
    auto t = client.clearAppHistory();
    co_await std::move(t);
    co_return "";
  }
  if (n == "resetDeviceSettings") {
    auto t = client.resetDeviceSettings();
    co_await std::move(t);
    co_return "";
  }
  if (n == "clearKnownDevices") {
    auto t = client.clearKnownDevices();
    co_await std::move(t);
    co_return "";
  }
  if (n == "listDevices") {
    auto t = client.listDevices();
    co_return text(co_await std::move(t));
  }
  if (n == "getOutputDevice") {
    auto t = client.getOutputDevice();
    co_return text(co_await std::move(t));
  }
  if (n == "setOutputDevice") {
    auto t = client.setOutputDevice(arg(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "getAutoManageOutputDevice") {
    auto t = client.getAutoManageOutputDevice();
    co_return text(co_await std::move(t));
  }
  if (n == "setAutoManageOutputDevice") {
    auto t = client.setAutoManageOutputDevice(flag(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "setKestrellaAsSystemDefault") {
    auto t = client.setKestrellaAsSystemDefault();
    co_await std::move(t);
    co_return "";
  }
  if (n == "disableKestrella") {
    auto t = client.disableKestrella();
    co_await std::move(t);
    co_return "";
  }
  if (n == "isKestrellaSystemDefault") {
    auto t = client.isKestrellaSystemDefault();
    co_return text(co_await std::move(t));
  }
  if (n == "diagnostics") {
    auto t = client.diagnostics();
    co_return co_await std::move(t);
  }
  if (n == "getDeviceSwitchingStrategy") {
    auto t = client.getDeviceSwitchingStrategy();
    co_return text(co_await std::move(t));
  }
  if (n == "setDeviceSwitchingStrategy") {
    auto t = client.setDeviceSwitchingStrategy(strategy(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "getBluetoothGracePeriod") {
    auto t = client.getBluetoothGracePeriod();
    co_return text(co_await std::move(t));
  }
  if (n == "setBluetoothGracePeriod") {
    auto t = client.setBluetoothGracePeriod(number(call, 0, UINT64_MAX));
    co_await std::move(t);
    co_return "";
  }
  if (n == "getAllowVirtualDevices") {
    auto t = client.getAllowVirtualDevices();
    co_return text(co_await std::move(t));
  }
  if (n == "setAllowVirtualDevices") {
    auto t = client.setAllowVirtualDevices(flag(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "getNativeSampleRate") {
    auto t = client.getNativeSampleRate();
    co_return text(co_await std::move(t));
  }
  if (n == "setNativeSampleRate") {
    auto t = client.setNativeSampleRate(flag(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "getSampleRate") {
    auto t = client.getSampleRate();
    co_return text(co_await std::move(t));
  }
  if (n == "setSampleRate") {
    auto t = client.setSampleRate(pid(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "getKnownDevices") {
    auto t = client.getKnownDevices();
    co_return text(co_await std::move(t));
  }
  if (n == "set") {
    // set PID [GAIN|-] [MUTE|-] [PINNED|-] [IGNORED|-]
    auto t = client.set(pid(call, 0), optionalDecimal(call, 1), optionalFlag(call, 2), optionalFlag(call, 3),
                        optionalFlag(call, 4));
    co_return text(co_await std::move(t));
  }
  if (n == "getMasterVolume") {
    auto t = client.getMasterVolume();
    const auto master = co_await std::move(t);
    json::Value v = json::Value::object();
    v["volume"] = json::to_value(master.volume);
    v["mute"] = master.mute;
    co_return json::write(v);
  }
  if (n == "setMasterVolume") {
    auto t = client.setMasterVolume(decimal(call, 0));
    co_await std::move(t);
    co_return "";
  }
  if (n == "setMasterMute") {
    auto t = client.setMasterMute(flag(call, 0));
    co_await std::move(t);
    co_return "";
  }
  throw BadArgument("unknown command " + n);
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// kestrella.ui warnings and errors are printed as they are written.
void messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  if (context.category && QLatin1String(context.category) != QLatin1String("kestrella.ui")) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    return;
  }
  printLine(message.toStdString());
}

QCoro::Task<int> probe(DaemonClient& client, const Options& options) {
  try {
    auto t = client.connect();
    co_await std::move(t);
  } catch (const std::exception& e) {
    printLine(std::string("error ") + e.what());
    co_return 1;
  }
  for (const Call& call : options.calls) {
    try {
      auto t = run(client, call);
      const std::string value = co_await std::move(t);
      printLine("result " + call.name + " ok" + (value.empty() ? "" : " " + value));
    } catch (const std::exception& e) {
      printLine("result " + call.name + " error " + e.what());
    }
  }
  if (options.seconds > 0) co_await QCoro::sleepFor(std::chrono::seconds(options.seconds));
  client.onConnectionStatusChanged = nullptr;  // our own goodbye is no loss
  client.disconnect();
  co_return 0;
}

}  // namespace

// SIGINT and SIGTERM end the state's run through the event loop.
int signalPipe[2] = {-1, -1};
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

std::string text(const QString& value) { return value.toStdString(); }

int runState(const Options& options) {
  QTemporaryDir dir;
  PreferencesManager preferences(dir.filePath(QStringLiteral("Kestrella.conf")),
                                 std::make_shared<AutostartLoginItem>(dir.filePath(QStringLiteral("autostart.desktop")),
                                                                      QCoreApplication::applicationFilePath()));
  ConnectionOptions connection;
  connection.socketPath = options.socket;
  KestrellaState state(preferences, connection);
  auto connected = [&] { printLine(std::string("isConnected ") + (state.isConnected() ? "true" : "false")); };
  auto error = [&] { printLine("errorMessage " + text(state.errorMessage())); };
  auto issue = [&] { printLine("connectionIssue " + text(state.connectionIssue())); };
  auto offered = [&] { printLine(std::string("reconnectOffered ") + (state.reconnectOffered() ? "true" : "false")); };
  qsizetype lastCount = -1;
  auto apps = [&] {
    if (state.apps().size() == lastCount) return;
    lastCount = state.apps().size();
    printLine("apps " + std::to_string(lastCount));
  };
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  auto resyncing = [&] { printLine("isResyncing " + flag(state.isResyncing())); };
  auto volume = [&] { printLine("masterVolume " + QString::number(state.masterVolume()).toStdString()); };
  auto mute = [&] { printLine("masterMute " + flag(state.masterMute())); };
  auto banner = [&] {
    const auto& current = state.currentNotification();
    if (!current) {
      printLine("currentNotification none");
      return;
    }
    const QVariantMap map = state.currentNotificationMap();
    std::string line = "currentNotification " + text(map.value(QStringLiteral("type")).toString()) + " \"" +
                       text(current->message) + "\"";
    if (current->action) line += " action \"" + text(current->action->label) + "\"";
    printLine(line);
  };
  connected();
  error();
  apps();
  resyncing();
  volume();
  mute();
  banner();
  QObject::connect(&state, &KestrellaState::isConnectedChanged, connected);
  QObject::connect(&state, &KestrellaState::errorMessageChanged, error);
  QObject::connect(&state, &KestrellaState::connectionIssueChanged, issue);
  QObject::connect(&state, &KestrellaState::reconnectOfferedChanged, offered);
  QObject::connect(&state, &KestrellaState::appsChanged, apps);
  QObject::connect(&state, &KestrellaState::isResyncingChanged, resyncing);
  QObject::connect(&state, &KestrellaState::masterVolumeChanged, volume);
  QObject::connect(&state, &KestrellaState::masterMuteChanged, mute);
  QObject::connect(&state, &KestrellaState::currentNotificationChanged, banner);

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &state);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    ::signal(SIGINT, onSignal);
    ::signal(SIGTERM, onSignal);
  }
  if (options.seconds > 0) QTimer::singleShot(std::chrono::seconds(options.seconds), [] { QCoreApplication::quit(); });
  state.connection().connect();
  QCoreApplication::exec();
  // As the application does on its way out: a connect still waiting (a
  // daemon slow to accept) is failed, and the failure is let run, since a
  // coroutine left suspended is never freed.
  state.connection().disconnect();
  for (int round = 0; round < 10; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return 0;
}

int main(int argc, char** argv) {
  // No window: the state runs on a core application too (its preferences
  // leave palettes and windows alone without a GUI application).
  QCoreApplication app(argc, argv);
  const auto options = parse(QCoreApplication::arguments());
  if (!options) {
    usage();
    return 2;
  }
  if (options->state) {
    qInstallMessageHandler(messages);
    return runState(*options);
  }
  qInstallMessageHandler(messages);
  DaemonClient client(options->socket);
  bool wasConnected = false;
  client.onConnectionStatusChanged = [&](bool up) {
    if (up) {
      wasConnected = true;
      printLine("connected");
    } else if (wasConnected) {
      wasConnected = false;
      printLine("lost");
    }
  };
  client.onNotificationReceived = [](const ClientNotification& push) {
    printLine("push " + std::string(push.name()) + " " + push.fieldsJson());
  };
  return QCoro::waitFor(probe(client, *options));
}
