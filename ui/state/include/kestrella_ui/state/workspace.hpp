#pragma once
// The running applications the interface can name and draw, and the
// liveness test of a process. On this system an application is a process
// whose executable lies inside an ".app" bundle; its name comes from the
// bundle's Info.plist (CFBundleDisplayName, else CFBundleName) and its icon
// from the bundle's CFBundleIconFile.

#include <sys/types.h>

#include <QImage>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace kestrella_ui {

struct RunningApplication {
  std::uint32_t pid = 0;
  std::optional<QString> localizedName;
  QImage icon;  // null: none
  QString bundlePath;
};

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The running application with this process identifier, if the process
  // is one.
  virtual std::optional<RunningApplication> runningApplication(std::uint32_t pid) = 0;
  // The icon of a bundle or file; null when there is nothing at the path.
  virtual QImage iconForFile(const QString& path) = 0;
  // The process responsible for another (none when the system cannot say).
  virtual std::optional<std::uint32_t> responsiblePid(std::uint32_t pid) = 0;
  // The parent of a process; none when it cannot be read or is 0.
  virtual std::optional<std::uint32_t> parentPid(std::uint32_t pid) = 0;

  // The one the interface reads: the system's, unless a test put another.
  static Workspace& shared();
  // Replaces the shared workspace (nullptr: the system's again).
  static void setShared(Workspace* workspace);
};

// The system's workspace: /proc for processes, the bundle's Info.plist read
// in process. A process's record is kept while its start time stays the
// same, so a pid reused by another program is looked up anew.
class SystemWorkspace : public Workspace {
 public:
  std::optional<RunningApplication> runningApplication(std::uint32_t pid) override;
  QImage iconForFile(const QString& path) override;
  std::optional<std::uint32_t> responsiblePid(std::uint32_t pid) override;
  std::optional<std::uint32_t> parentPid(std::uint32_t pid) override;

  // How many processes it remembers (their names and decoded icons).
  std::size_t recordCount() const { return records_.size(); }

 private:
  // Forgets the processes that have ended (or whose pid now names another
  // process); run each time the records have doubled since the last run,
  // so the records stay within twice the live ones at a constant cost per
  // lookup.
  void forgetEndedProcesses();

  struct Record {
    std::uint64_t startTime = 0;
    std::optional<RunningApplication> app;
  };
  std::map<std::uint32_t, Record> records_;
  std::size_t sweepAt_ = 64;
  // The pid whose process runningApplication() just found gone: a name
  // lookup asks for its parent right after, which would look in /proc for
  // it a second time.
  std::optional<std::uint32_t> justMissing_;
  pid_t (*responsibilityFunction_)(pid_t) = nullptr;
  std::optional<std::chrono::steady_clock::time_point> responsibilityCheckedAt_;
};

// The generic application icon and the system-process symbol, from the
// resources. The symbol carries the text keys "symbol" ("gearshape.fill")
// and "description" ("System Process").
QImage genericApplicationIcon();
QImage systemProcessSymbol();

// The name and the icon file of a bundle, read from its Info.plist.
std::optional<QString> bundleDisplayName(const QString& bundlePath);
// A string of a bundle's Info.plist (CFBundleExecutable, CFBundleIdentifier);
// none when the file or the key is missing or the value is no string.
std::optional<QString> bundleInfoString(const QString& bundlePath, const char* key);
QImage bundleIcon(const QString& bundlePath);

// Whether a process exists, by a signal-0 probe. Only "no such process"
// means dead: a process of another user answers EPERM and is alive. 0 and
// values above INT32_MAX never reach the probe (they would name a process
// group or every process) and are not alive.
class LivenessProbe {
 public:
  using Kill = std::function<int(pid_t, int)>;  // returns -1 and sets errno on failure
  LivenessProbe();
  explicit LivenessProbe(Kill kill) : kill_(std::move(kill)) {}
  bool isAlive(std::uint32_t pid) const;

 private:
  Kill kill_;
};

}  // namespace kestrella_ui
