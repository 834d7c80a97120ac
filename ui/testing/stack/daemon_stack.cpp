/*
 * Runs a host, a daemon and players for tests and connects a KestrellaState to the daemon's
 * socket, all behind one shared object that QML can use. start() comes first; without a stack, the
 * calls that need one return false, 0, NaN or something empty, or do nothing. Commands and queries
 * use one connection, while a second only collects pushes. stop() takes everything down and clears
 * the counts, after which start() can build a new stack.
 */
#include "daemon_stack.hpp"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QJSEngine>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/selection_manager.hpp"

namespace kestrella_ui::testing {

namespace {

using namespace std::chrono_literals;
using kestrella_e2e::Json;

constexpr const char* kVirtual = "io.kestrella.device";

// The preferences' folder and the state, gone together.
class Holder : public QObject {
 public:
  // Folder, preferences and state are built in the order declared below, each needing the one
  // before, and go in reverse.
  explicit Holder(const kestrella_e2e::Stack& stack)
      : preferences(dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")),
                    std::make_shared<AutostartLoginItem>(
                        dir.filePath(QStringLiteral("autostart/io.kestrella.Kestrella.desktop")),
                        QStringLiteral("/opt/Kestrella/kestrella"))),
        state(preferences, options(stack)) {}
  static ConnectionOptions options(const kestrella_e2e::Stack& stack) {
    ConnectionOptions o;
    o.socketPath = QString::fromStdString(stack.socket().string());
    o.watchPower = false;
    return o;
  }
  QTemporaryDir dir;
  PreferencesManager preferences;
  KestrellaState state;
};

Json toJson(const QVariantMap& map) {
  Json out = Json::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    const QVariant& v = it.value();
    const std::string key = it.key().toStdString();
    switch (v.typeId()) {
      case QMetaType::Bool:
        out[key] = v.toBool();
        break;
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
        out[key] = v.toLongLong();
        break;
      case QMetaType::Double:
      case QMetaType::Float: {
        // QML numbers are doubles: whole ones (pids) go as integers.
        const double d = v.toDouble();
        // A double 11.0 under "pid" goes as 11, but 1.0 under "gain" stays a floating-point
        // number. The bound keeps the cast within range and leaves infinity to the other branch.
        if (std::floor(d) == d && std::abs(d) < 1e15 && key != "gain" && key != "volume") {
          out[key] = static_cast<long long>(d);
        } else {
          out[key] = d;
        }
        break;
      }
      default:
        out[key] = v.toString().toStdString();
    }
  }
  return out;
}

}  // namespace

DaemonStack& DaemonStack::shared() {
  // Made on first use and never deleted; the routine below, which Qt runs as the application
  // object goes, calls stop() instead.
  static DaemonStack* instance = [] {
    auto* made = new DaemonStack();
    // The program's end tears down what a test left running.
    qAddPostRoutine([] { DaemonStack::shared().stop(); });
    return made;
  }();
  return *instance;
}

DaemonStack* DaemonStack::create(QQmlEngine*, QJSEngine*) {
  // Keeps a QML engine from deleting the shared object, which other engines and the exit routine
  // may still use.
  QJSEngine::setObjectOwnership(&shared(), QJSEngine::CppOwnership);
  return &shared();
}

DaemonStack::~DaemonStack() { stop(); }

QObject* DaemonStack::appState() const { return state_; }

bool DaemonStack::start() {
  // A second call builds nothing and only reports the connection. After a start that failed half
  // way the stack remains, so stop() must come before another try.
  if (stack_) return state_ != nullptr && state_->isConnected();
  stack_ = std::make_unique<kestrella_e2e::Stack>(kestrella_e2e::one_device_machine("spk"));
  stack_->write_saved_state({{"output_device", "spk"}});
  if (!stack_->start_host() || !stack_->start_daemon()) return false;
  auto control = kestrella_e2e::LineClient::connect(stack_->socket());
  auto observer = kestrella_e2e::LineClient::connect(stack_->socket());
  if (!control || !observer) return false;
  control_ = std::make_unique<kestrella_e2e::LineClient>(std::move(*control));
  observer_ = std::make_unique<kestrella_e2e::LineClient>(std::move(*observer));
  const auto reply = control_->request({{"command", "setautomanageoutputdevice"}, {"enabled", false}});
  if (!reply || reply->value("status", "") != "ok") return false;

  auto holder = std::make_unique<Holder>(*stack_);
  // Stays valid after the move, which passes on the pointer and leaves the Holder where it is.
  state_ = &holder->state;
  holder_ = std::move(holder);
  bool done = false;
  state_->connection().connect([&done] { done = true; });
  // The callback says only that the attempt ended, not how: up to 10 s for that, then up to 5 s
  // for the state to report a connection.
  const bool connected =
      QTest::qWaitFor([&] { return done; }, 10000) && QTest::qWaitFor([&] { return state_->isConnected(); }, 5000);
  emit startedChanged();
  return connected;
}

void DaemonStack::stop() {
  const bool was = stack_ != nullptr;
  // Cleared first, so that appState() gives null while the Holder is being destroyed.
  state_ = nullptr;
  holder_.reset();
  // Requests the state still had on the way were woken with errors as it
  // went; they end on the event loop, one round after another (a request
  // waiting for the one before it goes next). A program that ends right
  // after this would never run them, and their coroutines would be lost.
  if (was && !QCoreApplication::closingDown()) {
    for (int round = 0; round < 20; ++round) QCoreApplication::processEvents();
  }
  // The state is gone by now; the clients go next, and the stack whose socket they use goes last.
  observer_.reset();
  control_.reset();
  stack_.reset();
  pushes_.clear();
  actionRuns_ = 0;
  if (was) emit startedChanged();
}

// Returns the pid once the state lists it under this name, or 0 after 20 s; the player is not
// stopped then. The wait runs the event loop, which the state needs to take in news from the
// daemon.
int DaemonStack::play(const QString& appName, const QString& bundleId, double frequency) {
  if (!stack_ || !state_) return 0;
  auto& player = stack_->start_player({.bundle_id = bundleId.toStdString(),
                                       .app_name = appName.toStdString(),
                                       .frequency = frequency,
                                       .amplitude = 0.2,
                                       .device = kVirtual,
                                       .extra_args = {}});
  const auto pid = static_cast<std::uint32_t>(player.pid());
  const bool shown = QTest::qWaitFor(
      [&] {
        for (const auto& e : state_->apps()) {
          if (e.pid == pid && e.name() == appName) return true;
        }
        return false;
      },
      20000);
  return shown ? static_cast<int>(pid) : 0;
}

// For kill(), 0 or a negative pid means a group of processes, so the 0 of a failed play() must not
// reach it.
bool DaemonStack::pause(int pid) { return pid > 0 && ::kill(pid, SIGSTOP) == 0; }

bool DaemonStack::send(const QVariantMap& request) {
  if (!control_) return false;
  const auto reply = control_->request(toJson(request));
  return reply && reply->value("status", "") == "ok";
}

QString DaemonStack::shotPath(const QString& name) const {
  QDir().mkpath(QStringLiteral(KESTRELLA_UI_SHOTS_DIR));
  return QStringLiteral(KESTRELLA_UI_SHOTS_DIR "/") + name + QStringLiteral(".png");
}

// The reply passes between the two JSON libraries as text. An empty map means no connection or no
// reply; unlike in send(), the status is not looked at.
QVariantMap DaemonStack::request(const QVariantMap& request) {
  if (!control_) return {};
  const auto reply = control_->request(toJson(request));
  if (!reply) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(reply->dump())).object().toVariantMap();
}

namespace {

// Asks the daemon on each call, so the answer does not depend on what the state has taken in.
// Entries are keyed by the pid as text: 11 is looked up as "11". Callers test is_object(), which
// fails for a missing client or entry.
Json listedApp(kestrella_e2e::LineClient* control, int pid) {
  if (control == nullptr) return nullptr;
  const auto reply = control->request({{"command", "list"}});
  if (!reply || !(*reply)["data"].is_object()) return nullptr;
  const std::string key = std::to_string(pid);
  return (*reply)["data"].contains(key) ? (*reply)["data"][key] : Json();
}

}  // namespace

// NaN marks an unknown gain, since 0 could be a real one; it equals no number, itself included.
double DaemonStack::gain(int pid) {
  const Json app = listedApp(control_.get(), pid);
  if (!app.is_object() || !app["settings"].is_object()) return std::numeric_limits<double>::quiet_NaN();
  return app["settings"].value("gain", std::numeric_limits<double>::quiet_NaN());
}

// False also for an application that is not listed; listed() tells the two apart.
bool DaemonStack::muted(int pid) {
  const Json app = listedApp(control_.get(), pid);
  return app.is_object() && app["settings"].is_object() && app["settings"].value("mute", false);
}

bool DaemonStack::listed(int pid) { return listedApp(control_.get(), pid).is_object(); }

double DaemonStack::toneDbfs(double frequency) {
  if (!stack_) return std::numeric_limits<double>::quiet_NaN();
  return stack_->tone_dbfs("spk", frequency).value_or(std::numeric_limits<double>::quiet_NaN());
}

namespace {

// "type" wins over "notification" when both are strings.
std::string pushType(const Json& push) {
  if (push.contains("type") && push["type"].is_string()) return push["type"].get<std::string>();
  if (push.contains("notification") && push["notification"].is_string()) return push["notification"].get<std::string>();
  return {};
}

// A pid of 0 accepts every push of the type, even one without a pid; 11 needs the number 11, not
// the text "11".
bool matches(const Json& push, const std::string& type, int pid) {
  if (pushType(push) != type) return false;
  return pid == 0 || (push.contains("pid") && push["pid"].is_number() && push["pid"].get<int>() == pid);
}

}  // namespace

// Stops at the first read that gives no line, so a push arriving later is found by a later call.
void DaemonStack::collectPushes() {
  if (!observer_) return;
  // Every line on this connection is a push: it asks nothing.
  while (auto line = observer_->read_line(1ms)) {
    // A line that is not valid JSON gives a discarded value instead of an exception, and is
    // dropped as no object.
    Json push = Json::parse(*line, nullptr, false);
    if (push.is_object()) pushes_.push_back(std::move(push));
  }
}

// Reads before clearing, or pushes already waiting on the connection would count after the reset.
void DaemonStack::resetPushes() {
  collectPushes();
  pushes_.clear();
}

int DaemonStack::pushCount(const QString& type, int pid) {
  collectPushes();
  int count = 0;
  for (const auto& push : pushes_) count += matches(push, type.toStdString(), pid);
  return count;
}

QVariantList DaemonStack::pushes(const QString& type, int pid) {
  collectPushes();
  QVariantList out;
  for (const auto& push : pushes_) {
    if (!matches(push, type.toStdString(), pid)) continue;
    out << QJsonDocument::fromJson(QByteArray::fromStdString(push.dump())).object().toVariantMap();
  }
  return out;
}

void DaemonStack::select(const QVariantList& pids) {
  if (!state_) return;
  QSet<std::uint32_t> set;
  for (const auto& pid : pids) set.insert(static_cast<std::uint32_t>(pid.toLongLong()));
  state_->selectionManager().setSelectedPIDs(set);
}

void DaemonStack::killDaemon() {
  // The stack object stays, so start() builds no new daemon until stop() has run.
  if (stack_) stack_->kill_daemon();
}

void DaemonStack::notify(const QString& type, const QString& message, const QString& actionLabel) {
  if (!state_) return;
  const auto kind = type == QLatin1String("error")     ? AppNotification::NotificationType::error
                    : type == QLatin1String("warning") ? AppNotification::NotificationType::warning
                                                       : AppNotification::NotificationType::info;
  std::optional<NotificationAction> action;
  // An empty label means no action. Each run adds one to the count, which stop() sets back to 0.
  if (!actionLabel.isEmpty()) action = NotificationAction{actionLabel, [this] { ++actionRuns_; }};
  state_->connection().showNotification(message, kind, std::move(action));
}

}  // namespace kestrella_ui::testing
