#pragma once
// Test doubles for the state's tests: a workspace with scripted processes,
// a capture of the log lines, scripted daemon requests and a login item
// that counts its calls.

#include <QCoroTask>
#include <QCoroTimer>
#include <QDir>
#include <QImage>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <ostream>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kestrella_ui/state/app_entry.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/state/state_services.hpp"
#include "kestrella_ui/state/workspace.hpp"

// Readable failures for texts.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace kestrella_ui::test {

inline QImage solidImage(QRgb colour) {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(colour);
  return image;
}

// Processes and parents the test describes; installed as the shared
// workspace for its lifetime.
class FakeWorkspace : public Workspace {
 public:
  std::map<std::uint32_t, RunningApplication> apps;
  std::map<std::uint32_t, std::uint32_t> parents;
  std::map<std::uint32_t, std::uint32_t> responsible;
  std::map<QString, QImage> fileIcons;
  int parentLookups = 0;
  int appLookups = 0;

  FakeWorkspace() { Workspace::setShared(this); }
  ~FakeWorkspace() override { Workspace::setShared(nullptr); }

  void addApp(std::uint32_t pid, std::optional<QString> name, QImage icon = {}) {
    apps[pid] = RunningApplication{pid, std::move(name), std::move(icon), {}};
  }
  std::optional<RunningApplication> runningApplication(std::uint32_t pid) override {
    ++appLookups;
    if (auto it = apps.find(pid); it != apps.end()) return it->second;
    return std::nullopt;
  }
  QImage iconForFile(const QString& path) override {
    if (auto it = fileIcons.find(path); it != fileIcons.end()) return it->second;
    return {};
  }
  std::optional<std::uint32_t> responsiblePid(std::uint32_t pid) override {
    if (auto it = responsible.find(pid); it != responsible.end()) return it->second;
    return std::nullopt;
  }
  std::optional<std::uint32_t> parentPid(std::uint32_t pid) override {
    ++parentLookups;
    if (auto it = parents.find(pid); it != parents.end()) return it->second;
    return std::nullopt;
  }
};

// Every Qt message of the category "kestrella.ui" while it lives, as
// "LEVEL message".
class LogCapture {
 public:
  LogCapture() {
    current() = this;
    previous_ = qInstallMessageHandler(&LogCapture::handler);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  // Without the deduplication's debug lines, which every recomputation of
  // the sections may repeat.
  QStringList lines() const {
    std::lock_guard lock(mutex_);
    QStringList out;
    for (const auto& line : lines_) {
      if (!line.startsWith(QStringLiteral("DEBUG Global dedup:"))) out.push_back(line);
    }
    return out;
  }
  QStringList allLines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogCapture* self = current();
    if (self == nullptr || QLatin1String(context.category) != QLatin1String("kestrella.ui")) return;
    const char* level = type == QtDebugMsg     ? "DEBUG"
                        : type == QtInfoMsg    ? "INFO"
                        : type == QtWarningMsg ? "WARN"
                                               : "ERROR";
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(QLatin1String(level) + QLatin1Char(' ') + message);
  }
  mutable std::mutex mutex_;
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

// The daemon's list and remove, answered from a table; a request can be
// held until the test releases it.
class FakeAppListRequests : public AppListRequests {
  struct InFlight {
    explicit InFlight(int& count) : count_(count) { ++count_; }
    ~InFlight() { --count_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    int& count_;
  };

 public:
  ~FakeAppListRequests() override {
    // A request still asleep would wake into a fake that is gone.
    holdLists = false;
    (void)QTest::qWaitFor([this] { return inFlight == 0; }, 5000);
  }
  AppInfoMap listReply;
  std::optional<QString> listError;
  std::map<std::uint32_t, QString> removeErrors;
  std::vector<std::uint32_t> removed;
  int listCalls = 0;
  bool holdLists = false;
  int released = 0;
  // Requests started and not yet answered: a test waits for none before it
  // looks at the outcome, and before the fake goes away.
  int inFlight = 0;

  QCoro::Task<std::expected<AppInfoMap, RequestError>> list() override {
    const InFlight counted(inFlight);
    const int ticket = ++listCalls;
    while (holdLists && released < ticket) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    if (listError) co_return std::unexpected(RequestError{*listError});
    co_return listReply;
  }
  QCoro::Task<std::expected<void, RequestError>> remove(std::uint32_t pid) override {
    const InFlight counted(inFlight);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    removed.push_back(pid);
    if (auto it = removeErrors.find(pid); it != removeErrors.end()) co_return std::unexpected(RequestError{it->second});
    co_return std::expected<void, RequestError>{};
  }
};

class FakeVolumeRequests : public VolumeRequests {
 public:
  std::vector<std::pair<std::uint32_t, QString>> sent;
  QCoro::Task<void> setVolume(std::uint32_t pid, float gain) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    sent.emplace_back(pid, QStringLiteral("gain=%1").arg(QString::number(gain, 'g', 6)));
  }
  QCoro::Task<void> setMute(std::uint32_t pid, bool mute) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    sent.emplace_back(pid, QStringLiteral("mute=%1").arg(mute));
  }
  QCoro::Task<void> setPinned(std::uint32_t pid, bool pinned) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    sent.emplace_back(pid, QStringLiteral("pinned=%1").arg(pinned));
  }
  QCoro::Task<std::expected<void, RequestError>> setIgnored(std::uint32_t pid, bool ignored) override {
    co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    sent.emplace_back(pid, QStringLiteral("ignored=%1").arg(ignored));
    co_return {};
  }
};

class CountingLoginItem : public LoginItemService {
 public:
  explicit CountingLoginItem(QString desktopFile)
      : real(std::move(desktopFile), QStringLiteral("/opt/Kestrella/kestrella")) {}
  AutostartLoginItem real;
  int registers = 0;
  int unregisters = 0;
  std::optional<Status> forcedStatus;
  Status status() override { return forcedStatus ? *forcedStatus : real.status(); }
  std::expected<void, QString> registerItem() override {
    ++registers;
    return real.registerItem();
  }
  std::expected<void, QString> unregisterItem() override {
    ++unregisters;
    return real.unregisterItem();
  }
};

// A state on private preferences.
struct StateFixture {
  QTemporaryDir dir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(dir.filePath(QStringLiteral("autostart/io.kestrella.Kestrella.desktop")));
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")), login};
  KestrellaState state{preferences};
};

inline AppMetadata meta(std::optional<std::string> name, std::optional<std::string> bundle = std::nullopt,
                        std::optional<std::int64_t> lastSeen = std::nullopt) {
  AppMetadata m;
  m.appName = std::move(name);
  m.bundleId = std::move(bundle);
  m.lastSeen = lastSeen;
  return m;
}

inline AppEntry entry(std::uint32_t pid, std::optional<AppMetadata> metadata = std::nullopt,
                      AudioState state = AudioState::inactive, AppSettings settings = {}) {
  return AppEntry::make(pid, AppInfo{settings, std::move(metadata), std::nullopt}, {}, state);
}

inline AppSettings flags(bool added, bool pinned = false, bool ignored = false, float gain = 1.0f) {
  AppSettings s;
  s.gain = gain;
  s.added = added;
  s.pinned = pinned;
  s.ignored = ignored;
  return s;
}

inline std::vector<std::uint32_t> pids(const QList<AppEntry>& entries) {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries) out.push_back(e.pid);
  return out;
}

// For a death test whose child ends the process from inside: the child's own
// temporary folders are never removed, so they are made under one that the
// parent removes (a short name: the daemon's socket path must still fit).
struct ChildTempRoot {
  QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/kchild-XXXXXX")};
  QByteArray oldTmp = qgetenv("TMPDIR");
  bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
  ChildTempRoot() { qputenv("TMPDIR", dir.path().toUtf8()); }
  ~ChildTempRoot() { hadTmp ? qputenv("TMPDIR", oldTmp) : qunsetenv("TMPDIR"); }
  ChildTempRoot(const ChildTempRoot&) = delete;
  ChildTempRoot& operator=(const ChildTempRoot&) = delete;
};

}  // namespace kestrella_ui::test
