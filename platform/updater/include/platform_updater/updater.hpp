#pragma once
// The software-update framework of the platform stand-in ("Freshet").
//
// A host application embeds it through a standard updater controller. Its
// updater reads a JSON feed over HTTP, picks the newest item, downloads it,
// checks the item's Ed25519ph signature against the public key in the
// host's Info.plist, and installs it: an "application" item is a tar.gz
// archive holding the new application bundle, which replaces the installed
// one; a "package" item is an installer package, run through the
// administrator prompt (authexec) with the system's installer. A delegate
// hears eight events, all on the updater's own worker thread.
//
// Host Info.plist keys:
//   FreshetFeedURL       https://..., or http:// to this machine only (loopback in tests)
//   FreshetPublicEDKey   base64 Ed25519 public key (32 bytes)
//   CFBundleIdentifier   names the host's cache folder
//   CFBundleVersion      the running version (else CFBundleShortVersionString)
//
// Feed: {"items": [{"version": "1.2", "display_version": "1.2" (optional),
//   "url": "http://.../Kestrella-1.2.tar.gz", "installation_type":
//   "application" | "package" (optional, default "application"),
//   "ed_signature": "<base64 Ed25519ph of the file>", "length": N (optional)}]}
//
// Files:
//   downloads  map_path("~/Library/Caches")/<host id>/<kBundleIdentifier>/
//              PersistentDownloads/<random>/<file name>
//   extraction $TMPDIR/<kBundleIdentifier>.<random>/
// The files of a cycle stay until the next cycle starts (the host's
// delegate may still read them while it relaunches); that cycle removes
// them first.
//
// Installation and relaunch: an application bundle is replaced once the
// host has ended, by map_path("/usr/libexec/freshet-install"), which then
// reopens it with map_path("/usr/bin/open"); the updater tells the delegate
// the application will relaunch and finishes the cycle before it starts
// that installer. A package is installed at once (the administrator
// prompt, then freshet-install checks its own copy of the download and runs
// the system's installer on it); then the delegate hears of the
// relaunch, the cycle finishes and "open" starts the host bundle. Ending
// the running copy is the host's business on this platform.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform_updater {

inline constexpr const char* kFrameworkName = "Freshet";
inline constexpr const char* kBundleIdentifier = "org.freshet-project.Freshet";

struct AppcastItem {
  std::string version;           // compared to pick the newest
  std::string displayVersion;    // shown; the version when the feed gives none
  std::string installationType;  // "application" or "package"
  std::string url;
  std::string edSignature;  // base64; empty when the feed gave none
  std::optional<std::uint64_t> length;
};

// Error codes of the framework's errors.
enum class ErrorCode : int {
  feed = 2001,          // the feed could not be fetched or read
  noSignature = 3001,   // the item carries no signature
  badSignature = 3002,  // the signature does not verify
  download = 2002,
  extraction = 3003,
  installation = 4005,  // replacing the bundle or running the package failed
  unknownType = 4006,
  configuration = 1,
};

struct UpdateError {
  ErrorCode code;
  std::string localizedDescription;
};

// The events an updater reports. Every method runs on the updater's worker
// thread; the defaults do nothing.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  virtual void didFindValidUpdate(const AppcastItem&) {}
  virtual void didDownloadUpdate(const AppcastItem&) {}
  virtual void didExtractUpdate(const AppcastItem&) {}
  virtual void willInstallUpdate(const AppcastItem&) {}
  // The update would install when the host quits; `installNow` would
  // install at once. Returning false leaves it to the framework.
  virtual bool willInstallUpdateOnQuit(const AppcastItem&, const std::function<void()>& installNow) {
    (void)installNow;
    return false;
  }
  virtual void updaterWillRelaunchApplication() {}
  virtual void didAbortWithError(const UpdateError&) {}
  virtual void didFinishUpdateCycle(const std::optional<UpdateError>&) {}
};

// Ends an observation when destroyed; waits for a call of it in progress.
class Observation {
 public:
  Observation() = default;
  explicit Observation(std::function<void()> end) : end_(std::move(end)) {}
  Observation(Observation&& other) noexcept : end_(std::exchange(other.end_, {})) {}
  Observation& operator=(Observation&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, {});
    }
    return *this;
  }
  ~Observation() { reset(); }
  void reset() {
    if (end_) std::exchange(end_, {})();
  }

 private:
  std::function<void()> end_;
};

class Updater {
 public:
  Updater(UpdaterDelegate* delegate, std::string hostBundlePath);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Starts the updater: the host's Info.plist must name a feed and a key.
  std::expected<void, std::string> start();
  bool started() const;

  // True when started and no cycle is under way.
  bool canCheckForUpdates() const;
  // `observer` hears the current value at once (on the calling thread) and
  // every change after it (on the thread that makes it).
  [[nodiscard]] Observation observeCanCheckForUpdates(std::function<void(bool)> observer);

  bool automaticallyChecksForUpdates() const { return automatic_.load(); }
  void setAutomaticallyChecksForUpdates(bool value) { automatic_.store(value); }

  // Starts one update cycle on the worker thread; ignored unless
  // canCheckForUpdates().
  void checkForUpdatesInBackground();

  // The host bundle the updater serves.
  const std::string& hostBundlePath() const { return hostBundle_; }
  // Default: the bundle our executable lies in.
  void setHostBundlePath(std::string path) { hostBundle_ = std::move(path); }

 private:
  void setCanCheck(bool value);
  void workerLoop();
  void runCycle();

  UpdaterDelegate* delegate_;
  std::string hostBundle_;
  std::atomic<bool> automatic_{false};
  mutable std::mutex mutex_;
  bool started_ = false;
  bool canCheck_ = false;
  bool cycleRequested_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::mutex observersMutex_;
  std::uint64_t nextObserver_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> observers_;
  std::thread worker_;
};

class StandardUpdaterController {
 public:
  // The updater exists at once; with `startingUpdater` false it is not
  // started. A user-interface delegate is not supported by the stand-in.
  StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate, std::nullptr_t userDriverDelegate);
  Updater& updater() { return *updater_; }
  std::expected<void, std::string> startUpdater() { return updater_->start(); }

 private:
  std::unique_ptr<Updater> updater_;
};

// The bundle (".../Name.app") our executable lies in, or empty.
std::string mainBundlePath();

// Dot-separated integer versions; true when `a` is newer than `b`.
bool isNewerVersion(const std::string& a, const std::string& b);

}  // namespace platform_updater
