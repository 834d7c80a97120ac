#include "kestrella_ui/state/workspace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "macos_process_info/process_info.hpp"
#include "plist_tool/plist.hpp"

namespace kestrella_ui {

namespace {

std::atomic<Workspace*> g_override{nullptr};

// Info.plist files are small; anything larger is not one.
constexpr qint64 MAX_PLIST_BYTES = 1 << 20;

std::optional<plist_tool::Value> readInfoPlist(const QString& bundlePath) {
  QFile file(bundlePath + QStringLiteral("/Contents/Info.plist"));
  if (!file.open(QIODevice::ReadOnly) || file.size() > MAX_PLIST_BYTES) return std::nullopt;
  const QByteArray bytes = file.read(MAX_PLIST_BYTES);
  auto parsed = plist_tool::parse_xml(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  if (!parsed || parsed->kind != plist_tool::Value::Kind::Dict) return std::nullopt;
  return std::move(*parsed);
}

std::optional<QString> plistString(const plist_tool::Value& dict, std::string_view key) {
  const auto* value = dict.find(key);
  if (value == nullptr || value->kind != plist_tool::Value::Kind::String) return std::nullopt;
  return QString::fromStdString(value->text);
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks.
// Read on every name lookup, so with one open and one read.
std::optional<std::uint64_t> startTime(std::uint32_t pid) {
  // A process that is gone answers a signal-0 probe at a fraction of what a
  // failed open of its /proc entry costs (the path walk allocates and drops
  // a dentry), and lists carry many such entries. 0 and values above
  // INT32_MAX never reach kill (a process group, every process).
  if (pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX) && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
      errno == ESRCH) {
    return std::nullopt;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  // The name may hold spaces and ')': the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t at = close + 1;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (at >= end) return std::nullopt;
    if (field == 22) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, value);
      if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
      return value;
    }
    at = end;
  }
  return std::nullopt;
}

QImage loadImage(const QString& path) {
  QImageReader reader(path);
  QImage image = reader.read();
  return image;
}

}  // namespace

Workspace& Workspace::shared() {
  if (Workspace* other = g_override.load()) return *other;
  static SystemWorkspace system;
  return system;
}

void Workspace::setShared(Workspace* workspace) { g_override.store(workspace); }

QImage genericApplicationIcon() {
  static const QImage icon = loadImage(QStringLiteral(":/kestrella/shell/generic-app.png"));
  return icon;
}

QImage systemProcessSymbol() {
  static const QImage symbol = [] {
    QImage image = loadImage(QStringLiteral(":/kestrella/shell/gearshape.fill.png"));
    image.setText(QStringLiteral("symbol"), QStringLiteral("gearshape.fill"));
    image.setText(QStringLiteral("description"), QStringLiteral("System Process"));
    return image;
  }();
  return symbol;
}

std::optional<QString> bundleInfoString(const QString& bundlePath, const char* key) {
  const auto plist = readInfoPlist(bundlePath);
  if (!plist) return std::nullopt;
  return plistString(*plist, key);
}

std::optional<QString> bundleDisplayName(const QString& bundlePath) {
  const auto plist = readInfoPlist(bundlePath);
  if (!plist) return std::nullopt;
  if (auto name = plistString(*plist, "CFBundleDisplayName")) return name;
  return plistString(*plist, "CFBundleName");
}

QImage bundleIcon(const QString& bundlePath) {
  const auto plist = readInfoPlist(bundlePath);
  if (!plist) return {};
  const auto file = plistString(*plist, "CFBundleIconFile");
  if (!file || file->isEmpty()) return {};
  QString path = bundlePath + QStringLiteral("/Contents/Resources/") + *file;
  if (QFileInfo(path).suffix().isEmpty() && !QFileInfo::exists(path)) path += QStringLiteral(".icns");
  return loadImage(path);
}

std::optional<RunningApplication> SystemWorkspace::runningApplication(std::uint32_t pid) {
  const auto started = startTime(pid);
  if (!started) {
    records_.erase(pid);
    justMissing_ = pid;
    return std::nullopt;
  }
  justMissing_.reset();
  if (auto it = records_.find(pid); it != records_.end() && it->second.startTime == *started) return it->second.app;

  Record record{*started, std::nullopt};
  if (auto exe = macos_process_info::executable_path_for_pid(pid)) {
    if (auto bundle = macos_process_info::outermost_app_bundle(*exe)) {
      RunningApplication app;
      app.pid = pid;
      app.bundlePath = QString::fromStdString(bundle->string());
      app.localizedName = bundleDisplayName(app.bundlePath);
      app.icon = bundleIcon(app.bundlePath);
      if (app.icon.isNull()) app.icon = genericApplicationIcon();
      record.app = std::move(app);
    }
  }
  records_[pid] = record;
  if (records_.size() >= sweepAt_) forgetEndedProcesses();
  return record.app;
}

void SystemWorkspace::forgetEndedProcesses() {
  std::erase_if(records_, [](const auto& entry) {
    const auto started = startTime(entry.first);
    return !started || *started != entry.second.startTime;
  });
  sweepAt_ = std::max<std::size_t>(64, 2 * records_.size());
}

QImage SystemWorkspace::iconForFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return {};
  if (info.isDir() && path.endsWith(QStringLiteral(".app"))) {
    QImage icon = bundleIcon(path);
    return icon.isNull() ? genericApplicationIcon() : icon;
  }
  QImage image = loadImage(path);
  return image.isNull() ? genericApplicationIcon() : image;
}

std::optional<std::uint32_t> SystemWorkspace::responsiblePid(std::uint32_t pid) {
  // The system's function may appear later, so it is looked up again, but at
  // most once a second: the search goes through every loaded library's
  // symbols, and every name of a process without metadata asks (a list of
  // hundreds of such entries asked hundreds of times per update).
  const auto now = std::chrono::steady_clock::now();
  if (!responsibilityCheckedAt_ || now - *responsibilityCheckedAt_ >= std::chrono::seconds(1)) {
    responsibilityFunction_ = macos_process_info::find_responsibility_function();
    responsibilityCheckedAt_ = now;
  }
  const auto fn = responsibilityFunction_;
  if (fn == nullptr || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const pid_t responsible = fn(static_cast<pid_t>(pid));
  if (responsible <= 0 || static_cast<std::uint32_t>(responsible) == pid) return std::nullopt;
  return static_cast<std::uint32_t>(responsible);
}

std::optional<std::uint32_t> SystemWorkspace::parentPid(std::uint32_t pid) {
  if (justMissing_ == pid) {
    justMissing_.reset();
    return std::nullopt;
  }
  const auto parent = macos_process_info::parent_pid(pid);
  if (!parent || *parent == 0) return std::nullopt;
  return parent;
}

LivenessProbe::LivenessProbe() : kill_([](pid_t pid, int sig) { return ::kill(pid, sig); }) {}

bool LivenessProbe::isAlive(std::uint32_t pid) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  errno = 0;
  if (kill_(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace kestrella_ui
