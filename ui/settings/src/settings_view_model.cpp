/*
 * Mirrors the daemon's audio preferences in fields, sends the user's changes back and shows the
 * uninstallation's progress. Fields change through small writers that signal only a real change
 * and send nothing, so a load or a push from the state cannot echo back to the daemon. Queries
 * pass through query() and commands through run(), which turn a failure into an empty result or a
 * text. The gestures start coroutines and drop the handle; a coroutine that touches the model
 * after a wait first tests a QPointer to it, since the window may have closed. Uninstalling is
 * left to a session whose signals are copied into the model's own properties.
 */
#include "kestrella_ui/settings/settings_view_model.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>
#include <QUrl>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrella_ui/client/kestrella_error.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/client/settle.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/device_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

using detail::describe;

SettingsViewModel::SettingsViewModel(KestrellaState& state, QObject* parent) : QObject(parent), state_(&state) {
  // The state's rate and native flag (kept current by the device pushes)
  // overwrite the fields: first the current values, then every change.
  auto copyNative = [this] {
    if (state_) setNativeSampleRateField(state_->nativeSampleRate());
  };
  auto copyRate = [this] {
    if (state_) setSampleRateField(state_->sampleRate());
  };
  // Queued calls read the state when they are delivered, not when the signal was sent, so several
  // quick changes end at the latest value. The state may be gone by then, hence the test in both
  // lambdas. With this model as the context, calls still pending when it is destroyed are dropped.
  connect(&state, &KestrellaState::nativeSampleRateChanged, this, copyNative, Qt::QueuedConnection);
  connect(&state, &KestrellaState::sampleRateChanged, this, copyRate, Qt::QueuedConnection);
  QMetaObject::invokeMethod(this, copyNative, Qt::QueuedConnection);
  QMetaObject::invokeMethod(this, copyRate, Qt::QueuedConnection);
}

QString SettingsViewModel::strategyText() const {
  // The size is passed along, so the wire text need not end in a null character.
  const auto wire = wireText(strategy_);
  return QString::fromUtf8(wire.data(), static_cast<qsizetype>(wire.size()));
}

void SettingsViewModel::setIsLoadingAudioPrefs(bool value) {
  if (value == isLoadingAudioPrefs_) return;
  isLoadingAudioPrefs_ = value;
  emit isLoadingAudioPrefsChanged();
}

void SettingsViewModel::setErrorMessage(std::optional<QString> value) { setError(QString(), std::move(value)); }

void SettingsViewModel::setError(QString source, std::optional<QString> value) {
  // Without a message there is no row either, so the page cannot mark a row for an error that is
  // gone. Message and row share one signal and are compared together: the same text for another
  // row is still announced.
  if (!value) source.clear();
  if (value == errorMessage_ && source == errorSource_) return;
  errorMessage_ = std::move(value);
  errorSource_ = std::move(source);
  emit errorMessageChanged();
}

void SettingsViewModel::fail(const QString& source, const QString& text) {
  // The same failure again is a new one: it goes and comes back, so that
  // the page shows it (and a reader is told of it) again.
  if (errorMessage_ == text) setError(QString(), std::nullopt);
  setError(source, text);
}

void SettingsViewModel::setAutoManageField(bool value) {
  if (value == autoManageOutputDevice_) return;
  autoManageOutputDevice_ = value;
  emit autoManageOutputDeviceChanged();
}

void SettingsViewModel::setStrategyField(DeviceSwitchingStrategy value) {
  if (value == strategy_) return;
  strategy_ = value;
  emit deviceSwitchingStrategyChanged();
}

void SettingsViewModel::setGracePeriodField(std::uint64_t value) {
  if (value == gracePeriod_) return;
  gracePeriod_ = value;
  emit bluetoothGracePeriodChanged();
}

void SettingsViewModel::setAllowVirtualField(bool value) {
  if (value == allowVirtualDevices_) return;
  allowVirtualDevices_ = value;
  emit allowVirtualDevicesChanged();
}

void SettingsViewModel::setNativeSampleRateField(bool value) {
  if (value == nativeSampleRate_) return;
  nativeSampleRate_ = value;
  emit nativeSampleRateChanged();
}

void SettingsViewModel::setSampleRateField(std::uint32_t value) {
  if (value == sampleRate_) return;
  sampleRate_ = value;
  emit sampleRateChanged();
}

// --- Load ---

namespace {

template <class T>
QCoro::Task<std::optional<T>> query(QPointer<KestrellaState> state, QCoro::Task<T> (DeviceManager::*getter)(),
                                    const char* warning) {
  // A missing state and a failed call both give an empty result after a warning, so the caller
  // needs only value_or() for its fallback. The state is taken as a QPointer by value, because the
  // coroutine may outlive the caller's variable, and it is not touched again after the wait.
  if (!state) {
    qCWarning(lcUi).noquote() << QString::fromLatin1(warning) + QStringLiteral("Not connected");
    co_return std::nullopt;
  }
  auto task = (state->devices().*getter)();
  auto waiting = detail::settle(std::move(task));
  const auto result = co_await std::move(waiting);
  if (result) co_return *result;
  qCWarning(lcUi).noquote() << QString::fromLatin1(warning) + result.error();
  co_return std::nullopt;
}

}  // namespace

QCoro::Task<void> SettingsViewModel::loadAudioPreferences() {
  // The six queries run one after another, and a failed one does not stop the rest. The fallbacks
  // equal the fields' initial values in the class: with no state at all the load ends at true,
  // follow system, 5, false, true and 48000. The loading flag falls last, when the fields are
  // settled.
  const QPointer<SettingsViewModel> self(this);
  const QPointer<KestrellaState> state = state_;
  // Each step writes its field (the daemon's answer or the fallback) and
  // sends nothing: only the user's gestures send.
  const auto autoManage =
      co_await query<bool>(state, &DeviceManager::getAutoManageOutputDevice, "Failed to load auto-manage setting: ");
  if (!self) co_return;
  setAutoManageField(autoManage.value_or(true));
  const auto strategy = co_await query<DeviceSwitchingStrategy>(state, &DeviceManager::getDeviceSwitchingStrategy,
                                                                "Failed to load device switching strategy: ");
  if (!self) co_return;
  setStrategyField(strategy.value_or(DeviceSwitchingStrategy::followSystem));
  const auto grace = co_await query<std::uint64_t>(state, &DeviceManager::getBluetoothGracePeriod,
                                                   "Failed to load bluetooth grace period: ");
  if (!self) co_return;
  setGracePeriodField(grace.value_or(5));
  const auto allowVirtual = co_await query<bool>(state, &DeviceManager::getAllowVirtualDevices,
                                                 "Failed to load allow virtual devices setting: ");
  if (!self) co_return;
  setAllowVirtualField(allowVirtual.value_or(false));
  const auto native =
      co_await query<bool>(state, &DeviceManager::getNativeSampleRate, "Failed to load native sample rate setting: ");
  if (!self) co_return;
  setNativeSampleRateField(native.value_or(true));
  const auto rate = co_await query<std::uint32_t>(state, &DeviceManager::getSampleRate, "Failed to load sample rate: ");
  if (!self) co_return;
  setSampleRateField(rate.value_or(48000));
  setIsLoadingAudioPrefs(false);
}

// --- Setters ---

namespace {

// Runs one device-manager command; the error text or none.
QCoro::Task<std::optional<QString>> run(QPointer<KestrellaState> state,
                                        const std::function<QCoro::Task<void>(DeviceManager&)>& command) {
  if (!state) co_return QStringLiteral("Not connected");
  // The command is a reference to a temporary std::function built in the caller's expression. It
  // may be used only here, before the first wait: the task starts at once, so this line still runs
  // inside that expression. After a co_await the function would already be destroyed.
  auto task = command(state->devices());
  auto waiting = detail::settleVoid(std::move(task));
  const auto done = co_await std::move(waiting);
  if (done) co_return std::nullopt;
  co_return done.error();
}

}  // namespace

// Shape shared by the setters that take one value and only send it. Call is an expression over d,
// the device manager, and value; Source names the row a failure belongs to, and Failure is the
// prefix of its text. The property itself is not written, whatever the outcome. The lambda has to
// stay a plain function that returns the manager's task: as a coroutine it would read its captured
// value after the lambda is gone.
#define KESTRELLA_SETTER(Name, Type, Call, Source, Failure)                 \
  QCoro::Task<void> SettingsViewModel::Name(Type value) {                   \
    const QPointer<SettingsViewModel> self(this);                           \
    auto sending = run(state_, [value](DeviceManager& d) { return Call; }); \
    const auto failed = co_await std::move(sending);                        \
    if (!self) co_return;                                                   \
    if (failed) {                                                           \
      fail(QStringLiteral(Source), Failure + *failed);                      \
    } else {                                                                \
      setErrorMessage(std::nullopt);                                        \
    }                                                                       \
  }

// Arguments are the method, its value type, the call, the row and the prefix. setNativeSampleRate
// reports under "sampleRate", because following the device and a fixed rate share one row.
KESTRELLA_SETTER(setAutoManageOutputDevice, bool, d.setAutoManageOutputDevice(value), "autoManage",
                 QStringLiteral("Failed to set auto-manage: "))
KESTRELLA_SETTER(setBluetoothGracePeriod, std::uint64_t, d.setBluetoothGracePeriod(value), "gracePeriod",
                 QStringLiteral("Failed to set grace period: "))
KESTRELLA_SETTER(setAllowVirtualDevices, bool, d.setAllowVirtualDevices(value), "allowVirtual",
                 QStringLiteral("Failed to set allow virtual devices: "))
KESTRELLA_SETTER(setNativeSampleRate, bool, d.setNativeSampleRate(value), "sampleRate",
                 QStringLiteral("Failed to set native sample rate: "))
#undef KESTRELLA_SETTER

QCoro::Task<void> SettingsViewModel::activateKestrella() {
  // There is no value to pass, so the macro above does not fit; the steps are the same.
  const QPointer<SettingsViewModel> self(this);
  auto sending = run(state_, [](DeviceManager& d) { return d.setKestrellaAsSystemDefault(); });
  const auto failed = co_await std::move(sending);
  if (!self) co_return;
  if (failed) {
    fail(QStringLiteral("activate"), QStringLiteral("Failed to activate: ") + *failed);
  } else {
    setErrorMessage(std::nullopt);
  }
}

QCoro::Task<void> SettingsViewModel::setSampleRate(std::uint32_t sampleRate) {
  const QPointer<SettingsViewModel> self(this);
  auto sending = run(state_, [sampleRate](DeviceManager& d) { return d.setSampleRate(sampleRate); });
  const auto failed = co_await std::move(sending);
  if (!self) co_return;
  if (failed) {
    fail(QStringLiteral("sampleRate"), QStringLiteral("Failed to set sample rate: ") + *failed);
    co_return;
  }
  // Both fields wait for the daemon's consent. When 44100 is accepted the model shows 44100 and no
  // longer follows the device; when it is refused both keep what they showed.
  setSampleRateField(sampleRate);
  setNativeSampleRateField(false);
  setErrorMessage(std::nullopt);
}

QCoro::Task<void> SettingsViewModel::setDeviceSwitchingStrategy(DeviceSwitchingStrategy strategy) {
  const QPointer<SettingsViewModel> self(this);
  const QString failure = QStringLiteral("Failed to set switching strategy: ");
  // The order has to exist before the daemon starts switching by it, so the priorities come first.
  // If they cannot be set, the strategy is not sent at all.
  if (strategy == DeviceSwitchingStrategy::automatic) {
    auto initialising = detail::settleVoid(initializeDevicePrioritiesIfNeeded());
    const auto initialised = co_await std::move(initialising);
    if (!self) co_return;
    if (!initialised) {
      fail(QStringLiteral("strategy"), failure + initialised.error());
      co_return;
    }
  }
  auto sending = run(state_, [strategy](DeviceManager& d) { return d.setDeviceSwitchingStrategy(strategy); });
  const auto failed = co_await std::move(sending);
  if (!self) co_return;
  if (failed) {
    fail(QStringLiteral("strategy"), failure + *failed);
    co_return;
  }
  setErrorMessage(std::nullopt);
  // Runs for any accepted strategy, not just the automatic one. The callback is outside code that
  // might destroy this model, so self is tested once more before the signal.
  if (onPrioritiesInitialized) onPrioritiesInitialized();
  if (self) emit prioritiesInitialized();
}

QCoro::Task<void> SettingsViewModel::initializeDevicePrioritiesIfNeeded() {
  // Builds one order without duplicates: the current output device, then the known devices by
  // latest use, then listed devices not yet known. Example: B is the current output, A was last
  // used at 10, B at 5, C was never used but first seen at 20, and B and D are listed. The result
  // is B 0, C 1, A 2, D 3. Only the local state pointer is used after a wait, never the model.
  const QPointer<KestrellaState> state = state_;
  if (!state) throw KestrellaError::notConnected();
  DeviceManager& devices = state->devices();
  auto knownTask = devices.getKnownDevices();
  const std::vector<KnownDevice> known = co_await std::move(knownTask);
  for (const auto& device : known) {
    // One usable priority means an order exists, and it is left alone. A priority on an excluded
    // device does not count.
    if (device.priority && !device.excluded) co_return;
  }
  std::vector<std::pair<std::string, std::string>> order;
  std::set<std::string> placed;
  // The state can vanish during any wait, so it is tested again before each use, and the devices
  // reference taken above is not reused.
  if (!state) throw KestrellaError::notConnected();
  auto currentTask = detail::settle(state->devices().getOutputDevice());
  // Settled rather than awaited directly: not knowing the current output costs only its first
  // place, while a failure of the other calls ends the whole initialization. A current device
  // missing from the list is not put first either, but may still follow among the known ones.
  const auto current = co_await std::move(currentTask);
  if (current && *current) {
    if (!state) throw KestrellaError::notConnected();
    auto listTask = state->devices().listDevices();
    const auto listed = co_await std::move(listTask);
    for (const auto& device : listed) {
      if (device.uid == **current) {
        order.emplace_back(device.uid, device.name);
        placed.insert(device.uid);
        break;
      }
    }
  }
  std::vector<KnownDevice> recent = known;
  std::stable_sort(recent.begin(), recent.end(), [](const KnownDevice& a, const KnownDevice& b) {
    // Latest first; a device without a last use counts by when it was first seen. The stable sort
    // keeps the daemon's order between equal times.
    return a.lastUsed.value_or(a.firstSeen) > b.lastUsed.value_or(b.firstSeen);
  });
  for (const auto& device : recent) {
    // insert() reports true only for a uid not placed before, which keeps the current device from
    // appearing twice.
    if (placed.insert(device.deviceUid).second) order.emplace_back(device.deviceUid, device.deviceName);
  }
  if (!state) throw KestrellaError::notConnected();
  // The earlier list was fetched only if there was a current device, and its scope has ended.
  auto listAgain = state->devices().listDevices();
  const auto listed = co_await std::move(listAgain);
  for (const auto& device : listed) {
    if (placed.insert(device.uid).second) order.emplace_back(device.uid, device.name);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    // The update carries the exclusion flag together with the priority, so the known flag is
    // looked up and passed back unchanged. A device that was only listed is sent as not excluded.
    bool excluded = false;
    for (const auto& device : known) {
      if (device.deviceUid == order[i].first) {
        excluded = device.excluded;
        break;
      }
    }
    if (!state) throw KestrellaError::notConnected();
    auto update =
        state->devices().updateKnownDevice(order[i].first, order[i].second, static_cast<std::uint32_t>(i), excluded);
    // Awaited one by one, so the first failure leaves the loop and reaches the caller.
    co_await std::move(update);
  }
}

// --- Gestures ---

void SettingsViewModel::startLoad() {
  // Raised before the load starts: the task begins at once and, with no state, can finish within
  // the call. Raised afterwards, the flag would stay true.
  setIsLoadingAudioPrefs(true);
  (void)loadAudioPreferences();
}

void SettingsViewModel::chooseAutoManageOutputDevice(bool enabled) {
  // The field is written first, so the page shows the choice without waiting for the daemon.
  setAutoManageField(enabled);
  (void)setAutoManageOutputDevice(enabled);
}

void SettingsViewModel::chooseAllowVirtualDevices(bool enabled) {
  setAllowVirtualField(enabled);
  (void)setAllowVirtualDevices(enabled);
}

void SettingsViewModel::chooseDeviceSwitchingStrategy(const QString& wire) {
  DeviceSwitchingStrategy strategy;
  if (wire == QLatin1String("follow_system")) {
    strategy = DeviceSwitchingStrategy::followSystem;
  } else if (wire == QLatin1String("auto")) {
    strategy = DeviceSwitchingStrategy::automatic;
  } else if (wire == QLatin1String("manual")) {
    strategy = DeviceSwitchingStrategy::manual;
  } else {
    // An unknown text neither changes the field nor sends anything.
    return;
  }
  if (strategy == strategy_) return;  // the item already chosen: no change
  setStrategyField(strategy);
  (void)setDeviceSwitchingStrategy(strategy);
}

bool SettingsViewModel::canStepBluetoothGracePeriod(int direction) const {
  // At 30 there is no step up and at 0 none down; a stored 45 can only go down. Direction 0 is no
  // step.
  if (direction > 0) return gracePeriod_ < kGraceStepperMax;
  if (direction < 0) return gracePeriod_ > 0;
  return false;
}

void SettingsViewModel::stepBluetoothGracePeriod(int direction) {
  // This test also protects the subtraction below: the value is unsigned, and 0 - 1 would wrap to
  // a huge number. Examples: 10 steps down to 9, while 45 gives the smaller of 44 and 30, so 30.
  if (!canStepBluetoothGracePeriod(direction)) return;
  // A stored value above the stepper's range steps down into it.
  const std::uint64_t next =
      direction > 0 ? gracePeriod_ + 1 : std::min<std::uint64_t>(gracePeriod_ - 1, kGraceStepperMax);
  setGracePeriodField(next);
  (void)setBluetoothGracePeriod(next);
}

void SettingsViewModel::chooseSampleRate(quint32 rate) {
  // Neither branch writes a field here. A fixed rate is shown once setSampleRate() succeeds;
  // following the device shows when the state reports it or a load reads it.
  if (rate == 0) {
    (void)setNativeSampleRate(true);
    return;
  }
  // The rate alone: the daemon stops following the output device itself
  // once it takes the rate (and says so). Turning following off first
  // would leave it off when the rate is refused.
  (void)setSampleRate(rate);
}

void SettingsViewModel::activate() { (void)activateKestrella(); }

void SettingsViewModel::openSoundSettings() {
  const QUrl url(QStringLiteral("x-apple.systempreferences:com.apple.preference.sound"));
  if (!url.isValid()) return;
  // No handler for this scheme on Linux: nothing opens, as allowed.
  QDesktopServices::openUrl(url);
}

// --- Uninstallation ---

UninstallSession& SettingsViewModel::uninstallSession() {
  // Made on first need, and again if the given session was destroyed, since the QPointer is then
  // null. The model is its parent, so such a session ends with the model.
  if (!session_) setUninstallSession(new UninstallSession(this));
  return *session_;
}

void SettingsViewModel::setUninstaller(Uninstaller uninstaller) {
  // Goes to the session held at this moment. A session given later does not take this uninstaller
  // over, so the session has to be set first.
  uninstallSession().setUninstaller(std::move(uninstaller));
}

void SettingsViewModel::setUninstallSession(UninstallSession* session) {
  // Without this an earlier session would keep driving the properties. Connections never made are
  // empty handles, and disconnecting them has no effect.
  for (auto* connection : {&sessionProgress_, &sessionFailed_, &sessionCompleted_}) {
    QObject::disconnect(*connection);
  }
  session_ = session;
  if (!session) return;
  sessionProgress_ = connect(session, &UninstallSession::progressChanged, this, [this] { showUninstallState(); });
  sessionFailed_ = connect(session, &UninstallSession::failed, this, [this](const QString& description) {
    // The message is set before the running state is refreshed, so a page that reacts to
    // isUninstalling finds the reason already there.
    fail(QStringLiteral("uninstall"), QStringLiteral("Uninstall failed: ") + description);
    showUninstallState();
  });
  sessionCompleted_ = connect(session, &UninstallSession::completed, this, [this] {
    showUninstallState();
    emit uninstallCompleted();
  });
  showUninstallState();
  // A model made after the end (the window reopened for it) says so once
  // its page listens.
  if (session->phase() == UninstallSession::Phase::completed) {
    QMetaObject::invokeMethod(this, &SettingsViewModel::uninstallCompleted, Qt::QueuedConnection);
  }
}

void SettingsViewModel::showUninstallState() {
  // Completed counts as uninstalling too: the flag stays true until the process ends, although no
  // step text is left. A destroyed session counts as idle.
  const bool running = session_ && session_->phase() != UninstallSession::Phase::idle;
  const std::optional<QString> progress = session_ ? session_->progress() : std::nullopt;
  if (running != isUninstalling_) {
    isUninstalling_ = running;
    emit isUninstallingChanged();
  }
  if (progress != uninstallProgress_) {
    uninstallProgress_ = progress;
    emit uninstallProgressChanged();
  }
}

void SettingsViewModel::uninstall() { uninstallSession().start(state_.data()); }

// Unlike exit(), _exit() runs no atexit handlers and no static destructors.
void SettingsViewModel::quitAfterUninstall() { ::_exit(0); }

// kill -0 sends no signal and only tests whether the process still exists, so the bundle is not
// touched while the program runs. A bundle already gone ends the script with success. The name is
// tried against both "files" and "info", so no earlier Trash entry is overwritten: if
// "Kestrella.app" is taken, "Kestrella.app.1" is tried, then "Kestrella.app.2". The .trashinfo is
// written only after the move succeeded.
QString SettingsViewModel::removalScript() {
  // $1 pid, $2 bundle, $3 the Trash folder (its "files" and "info").
  return QStringLiteral(
      "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done\n"
      "[ -e \"$2\" ] || exit 0\n"
      "name=$(basename -- \"$2\"); target=\"$name\"; n=1\n"
      "while [ -e \"$3/files/$target\" ] || [ -e \"$3/info/$target.trashinfo\" ]; do\n"
      "  target=\"$name.$n\"; n=$((n+1))\n"
      "done\n"
      "mkdir -p -- \"$3/files\" \"$3/info\" 2>/dev/null\n"
      "if mv -- \"$2\" \"$3/files/$target\" 2>/dev/null; then\n"
      "  printf '[Trash Info]\\nPath=%s\\nDeletionDate=%s\\n' \"$2\" \"$(date +%Y-%m-%dT%H:%M:%S)\" "
      "> \"$3/info/$target.trashinfo\"\n"
      "else\n"
      "  rm -rf -- \"$2\"\n"
      "fi\n");
}

bool SettingsViewModel::scheduleAppRemoval() {
  // The installed bundle, only when this program runs from inside it; a
  // program in the build tree has no bundle and nothing is moved.
  const QString installed = QString::fromStdString(platform::map_path("/Applications/Kestrella.app"));
  const QString executable = QCoreApplication::applicationFilePath();
  // Canonical paths resolve symbolic links on both sides before they are compared. The added slash
  // keeps a neighbour such as "Kestrella.app2" from matching. The directory test has to come
  // first: the canonical path of a missing folder is empty, and the prefix would shrink to "/",
  // which any absolute path starts with.
  if (installed.isEmpty() || !QFileInfo(installed).isDir() ||
      !QFileInfo(executable)
           .canonicalFilePath()
           .startsWith(QFileInfo(installed).canonicalFilePath() + QLatin1Char('/'))) {
    qCWarning(lcUi).noquote() << "Failed to schedule app removal: no application bundle around " + executable;
    return false;
  }
  const QString trash = QDir::homePath() + QStringLiteral("/.local/share/Trash");
  QProcess process;
  process.setProgram(QStringLiteral("/bin/bash"));
  // After -c and the script, bash takes the next argument as $0. "kestrella" fills that place, so
  // the pid, bundle and Trash folder arrive as $1, $2 and $3.
  process.setArguments({QStringLiteral("-c"), removalScript(), QStringLiteral("kestrella"),
                        QString::number(QCoreApplication::applicationPid()), installed, trash});
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // Detached, because the script waits for this very process to end and has to outlive it. Success
  // means only that the shell started, not that the bundle was moved.
  if (!process.startDetached()) {
    qCWarning(lcUi).noquote() << "Failed to schedule app removal: " + process.errorString();
    return false;
  }
  return true;
}

}  // namespace kestrella_ui
