/*
 * Answers questions about processes and files on this system: which application bundle a pid
 * belongs to, its name and icon, its parent, and whether it still lives. Callers reach it through
 * Workspace::shared(), which gives a lazily made system workspace unless another has been set.
 * Application lookups go from the pid to its executable, to the bundle and then to the bundle's
 * Info.plist, and are remembered per pid together with the process's start time. Missing data
 * comes back as an empty optional or a null image, which some callers replace with a generic icon.
 */
#include "kestrella_ui/workspace.hpp"

#include <signal.h>

#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "macos_process_info/process_info.hpp"
#include "plist_tool/plist.hpp"

namespace kestrella_ui {

namespace {

// Not owned: whoever sets it must keep the object alive until another pointer, or null for the
// system workspace, is stored.
std::atomic<Workspace*> g_override{nullptr};

// Info.plist files are small; anything larger is not one.
constexpr qint64 MAX_PLIST_BYTES = 1 << 20;

std::optional<plist_tool::Value> readInfoPlist(const QString& bundlePath) {
  QFile file(bundlePath + QStringLiteral("/Contents/Info.plist"));
  // A file of exactly 1048576 bytes is still read; one byte more is refused before any of it is
  // loaded.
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
std::optional<std::uint64_t> startTime(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name in parentheses may itself hold spaces or a ')', so the last one is searched for. In
  // "42 (a) b) S 1" the text after it begins at "S", which is field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  try {
    // The loop ran 20 times, for fields 3 to 22, and each pass overwrote the last, so field now
    // holds the start time.
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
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
  // The texts are set inside the initializer, so the image is complete before the first caller
  // gets it and is built only once.
  static const QImage symbol = [] {
    QImage image = loadImage(QStringLiteral(":/kestrella/shell/gearshape.fill.png"));
    image.setText(QStringLiteral("symbol"), QStringLiteral("gearshape.fill"));
    image.setText(QStringLiteral("description"), QStringLiteral("System Process"));
    return image;
  }();
  return symbol;
}

std::optional<QString> bundleDisplayName(const QString& bundlePath) {
  const auto plist = readInfoPlist(bundlePath);
  if (!plist) return std::nullopt;
  if (auto name = plistString(*plist, "CFBundleDisplayName")) return name;
  // Reached only when the display name is missing or not a string.
  return plistString(*plist, "CFBundleName");
}

QImage bundleIcon(const QString& bundlePath) {
  const auto plist = readInfoPlist(bundlePath);
  if (!plist) return {};
  const auto file = plistString(*plist, "CFBundleIconFile");
  if (!file || file->isEmpty()) return {};
  QString path = bundlePath + QStringLiteral("/Contents/Resources/") + *file;
  // The extension may be left out in the plist: "AppIcon" becomes "AppIcon.icns" unless a file
  // named "AppIcon" exists, while "AppIcon.png" is used as written.
  if (QFileInfo(path).suffix().isEmpty() && !QFileInfo::exists(path)) path += QStringLiteral(".icns");
  return loadImage(path);
}

std::optional<RunningApplication> SystemWorkspace::runningApplication(std::uint32_t pid) {
  const auto started = startTime(pid);
  if (!started) {
    // A process without a readable start time counts as gone, and its record goes too.
    records_.erase(pid);
    return std::nullopt;
  }
  // The start time guards against reused pids: a record for pid 500 started at tick 9000 does not
  // match a new process 500 started at tick 9500, so the lookup is done again.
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
  // Stored even without an application, so a process outside any bundle is not looked up again on
  // each call.
  records_[pid] = record;
  return record.app;
}

QImage SystemWorkspace::iconForFile(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return {};
  if (info.isDir() && path.endsWith(QStringLiteral(".app"))) {
    QImage icon = bundleIcon(path);
    return icon.isNull() ? genericApplicationIcon() : icon;
  }
  // Anything that is not an .app directory is tried as an image file; what cannot be decoded gets
  // the generic icon. Null is kept for paths that do not exist.
  QImage image = loadImage(path);
  return image.isNull() ? genericApplicationIcon() : image;
}

std::optional<std::uint32_t> SystemWorkspace::responsiblePid(std::uint32_t pid) {
  // Looked up on every call, as the system's may appear later; this system
  // has none.
  const auto fn = macos_process_info::find_responsibility_function();
  // A pid above INT_MAX would turn negative in the cast to pid_t.
  if (fn == nullptr || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  const pid_t responsible = fn(static_cast<pid_t>(pid));
  // A process that is responsible for itself has no other owner to report.
  if (responsible <= 0 || static_cast<std::uint32_t>(responsible) == pid) return std::nullopt;
  return static_cast<std::uint32_t>(responsible);
}

std::optional<std::uint32_t> SystemWorkspace::parentPid(std::uint32_t pid) {
  const auto parent = macos_process_info::parent_pid(pid);
  // Parent 0 is no process to look up, as with pid 1, so a walk up the parents ends here.
  if (!parent || *parent == 0) return std::nullopt;
  return parent;
}

LivenessProbe::LivenessProbe() : kill_([](pid_t pid, int sig) { return ::kill(pid, sig); }) {}

bool LivenessProbe::isAlive(std::uint32_t pid) const {
  // To kill, 0 means the caller's own process group, and a value above INT_MAX would become
  // negative and address a group or, as -1, many processes.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  // Cleared so that an ESRCH left by an earlier call cannot be taken for this one's answer.
  errno = 0;
  // Signal 0 delivers nothing and only checks the target. Failure with EPERM means the process
  // exists but may not be signalled, so only ESRCH counts as dead.
  if (kill_(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace kestrella_ui
