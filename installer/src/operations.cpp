// The six operations, as root, for an admitted caller. Every caller path is
// checked as text, then opened once, with the caller's own file-system
// rights and without following links, and checked again as the kernel
// names the opened object; the work then reads from that descriptor. So a
// reply says nothing about a path the caller could not look at itself. A
// caller may only hand over files it owns (root excepted), and may only
// install the daemon for itself. What is installed as root is what the
// maker signed, checked on a copy only root can change.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "installer_tool.hpp"
#include "kestrella_logging/untrusted.hpp"
#include "macos_process_info/child_process.hpp"
#include "path_rules.hpp"
#include "platform/paths.h"
#include "platform/users.h"
#include "platform_pkg/bundle.hpp"
#include "platform_pkg/package.hpp"
#include "plist_tool/plist.hpp"
#include "safe_fs.hpp"

namespace kestrella_installer {

namespace ks = kestrella_shared;
namespace mpi = macos_process_info;

namespace {

ks::Reply ok() { return ks::Reply{0, true, std::nullopt, std::nullopt}; }
ks::Reply refuse(std::string text) { return ks::Reply{0, false, std::move(text), std::nullopt}; }

enum class Want { Folder, File, Either };

// What opening a caller's path gave.
struct Source {
  Fd fd;
  struct stat st {};
};

enum class SourceFailure { Invalid, NotFound };

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string random_hex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// A caller's text as a log line may hold it: escaped and cut.
std::string shown(std::string_view text) { return kestrella_logging::untrusted(text); }

// What root copies for a caller, at most.
constexpr CopyLimits kDriverLimits{256ull << 20, 10000};
constexpr CopyLimits kPackageLimits{2ull << 30, 100000};
constexpr std::uint64_t kDaemonBytes = 1ull << 30;

// Time-outs of the child processes: none of them may hold a thread for ever.
constexpr auto kRestartTimeout = std::chrono::seconds(60);
constexpr auto kInstallerTimeout = std::chrono::minutes(30);

// The file-system rights of this thread are the caller's while it lives
// (Linux keeps the file-system ids per thread), so what is opened is what
// the caller could open itself.
class AsCaller {
 public:
  explicit AsCaller(const Caller& caller) {
    if (caller.uid == 0) return;
    old_gid_ = static_cast<gid_t>(::setfsgid(caller.gid));
    old_uid_ = static_cast<uid_t>(::setfsuid(caller.uid));
    active_ = true;
  }
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
  ~AsCaller() {
    if (!active_) return;
    ::setfsuid(old_uid_);
    ::setfsgid(old_gid_);
  }

 private:
  bool active_ = false;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

}  // namespace

namespace {

// The checks every caller path goes through; logs the reason of a refusal.
std::expected<Source, SourceFailure> open_source(const InstallerTool& tool, const std::string& path,
                                                 const Caller& caller, Want want, const std::string& not_found_log) {
  const PathCheck check = validate_text(path, caller.home);
  if (!check.ok) {
    tool.log(check.refusal.empty() ? "Path validation failed" : shown(check.refusal));
    return std::unexpected(SourceFailure::Invalid);
  }
  std::expected<Fd, int> fd = std::unexpected(0);
  bool last_is_link = false;
  {
    AsCaller as_caller(caller);
    fd = open_no_symlinks(check.standardized, want == Want::Folder ? O_DIRECTORY : 0);
    if (!fd) {
      // A link as the last component fails as "not a folder" under
      // O_DIRECTORY; look at the object itself (as the caller) to tell.
      struct stat last {};
      last_is_link = ::lstat(check.standardized.c_str(), &last) == 0 && S_ISLNK(last.st_mode);
    }
  }
  if (!fd) {
    if (fd.error() == ELOOP || last_is_link) {
      tool.log("Path validation: contains a symbolic link - " + shown(check.standardized));
      return std::unexpected(SourceFailure::Invalid);
    }
    if (fd.error() == EACCES || fd.error() == EPERM) {
      tool.log(fmt::format("Path validation: not accessible to the calling user (uid {}) - {}", caller.uid,
                           shown(check.standardized)));
      return std::unexpected(SourceFailure::Invalid);
    }
    tool.log(fmt::format("{}{} ({})", not_found_log, shown(path), std::strerror(fd.error())));
    return std::unexpected(SourceFailure::NotFound);
  }
  auto real = real_path(fd->get());
  if (!real || !in_allowed_location(*real, caller.home)) {
    tool.log("Path validation: not in allowed location - " + shown(real ? *real : check.standardized));
    return std::unexpected(SourceFailure::Invalid);
  }
  Source source{std::move(*fd), {}};
  if (::fstat(source.fd.get(), &source.st) != 0) {
    tool.log(fmt::format("{}{}", not_found_log, shown(path)));
    return std::unexpected(SourceFailure::NotFound);
  }
  if (caller.uid != 0 && source.st.st_uid != caller.uid) {
    tool.log(fmt::format("Path validation: not owned by the calling user (uid {}) - {}", caller.uid, shown(*real)));
    return std::unexpected(SourceFailure::Invalid);
  }
  const bool is_dir = S_ISDIR(source.st.st_mode);
  const bool type_ok = want == Want::Folder ? is_dir
                       : want == Want::File ? S_ISREG(source.st.st_mode)
                                            : (is_dir || S_ISREG(source.st.st_mode));
  if (!type_ok) {
    tool.log(not_found_log + shown(path));
    return std::unexpected(SourceFailure::NotFound);
  }
  return source;
}

// The maker's package key, from our bundle's Info.plist.
std::optional<std::string> package_key(const std::string& contents_dir) {
  std::ifstream in(contents_dir + "/Info.plist");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto root = plist_tool::parse_xml(text.str());
  if (!root) return std::nullopt;
  const plist_tool::Value* key = root->find("KestrellaPackageSigningKey");
  if (key == nullptr || key->kind != plist_tool::Value::Kind::String) return std::nullopt;
  return key->text;
}

}  // namespace

ks::Reply InstallerTool::install_driver(const std::string& path, const Caller& caller) const {
  log("installDriver called with path: " + shown(path));
  auto source = open_source(*this, path, caller, Want::Folder, "Driver bundle not found at: ");
  if (!source) {
    if (source.error() == SourceFailure::Invalid) {
      log("Path validation failed");
      return refuse("Invalid driver path");
    }
    return refuse("Driver bundle not found at path");
  }
  auto failed = [&](const FsError& e) {
    log("Driver installation failed: " + shown(e.full()));
    return refuse(e.localized());
  };
  const auto key = package_key(contents_dir_);
  if (!key) {
    log("Driver signature check failed: no package key in the helper's Info.plist");
    return refuse("Driver signature is not valid");
  }
  const std::string hal = parent_of(driver_install_path_);
  struct stat st {};
  if (::lstat(hal.c_str(), &st) != 0) log("Creating HAL directory: " + hal);
  auto hal_fd = open_or_create_dirs(hal, false, 0, 0);
  if (!hal_fd) return failed(hal_fd.error());
  const std::string name = base_name(driver_install_path_);
  log(fmt::format("Copying driver: {} -> {}", shown(path), driver_install_path_));
  // The new bundle is copied beside the old one under a name the audio
  // server does not load, checked there (root's copy: nobody can change it
  // after the check), and only then put in the old one's place in one step.
  // Until then the installed plug-in stays as it was.
  const std::string staging = fmt::format(".{}.{}.staging", name, random_hex());
  struct Staged {
    int dir;
    std::string name;
    ~Staged() {
      if (!name.empty()) remove_at(dir, name);
    }
  } staged{hal_fd->get(), staging};
  if (auto r = copy_tree(source->fd.get(), hal_fd->get(), staging, caller.uid, kDriverLimits); !r) {
    return failed(r.error());
  }
  auto staged_fd = open_no_symlinks(hal + "/" + staging, O_DIRECTORY);
  if (!staged_fd) return failed(FsError{staged_fd.error(), hal + "/" + staging});
  if (auto verified = platform_pkg::verify_bundle(staged_fd->get(), *key); !verified) {
    log("Driver signature check failed: " + shown(verified.error()));
    return refuse("Driver signature is not valid");
  }
  // Never an older plug-in over a newer one: the version compared is the
  // one the maker signed (the Info.plist is part of the checked manifest);
  // the same version again is a repair.
  const int installed_fd = ::openat(hal_fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (installed_fd >= 0) {
    const Fd installed_dir(installed_fd);
    if (const auto installed = platform_pkg::bundle_version(installed_dir.get())) {
      const auto offered = platform_pkg::bundle_version(staged_fd->get());
      if (!offered || platform_pkg::compare_versions(*offered, *installed) < 0) {
        const std::string version = offered ? shown(*offered) : std::string("none");
        log(fmt::format("Driver refused: version {} is older than the installed version {}", version,
                        shown(*installed)));
        return refuse(fmt::format("An older plug-in version ({}) than the installed one ({}) was refused", version,
                                  shown(*installed)));
      }
    }
  }
  std::string displaced;
  auto replaced = replace_at(hal_fd->get(), staging, name, displaced);
  if (!replaced) return failed(replaced.error());
  staged.name.clear();
  if (*replaced) {
    // The old bundle (or whatever was there, a link whose target is gone
    // included) now has the staging name; it goes now that the new one is
    // in place.
    log("Removing existing driver at: " + driver_install_path_);
    if (auto r = remove_at(hal_fd->get(), displaced); !r) log("Driver installation: " + shown(r.error().full()));
  }
  log("Driver installed successfully (copy)");
  return ok();
}

ks::Reply InstallerTool::install_daemon(const std::string& path, std::uint32_t uid, const Caller& caller) const {
  log(fmt::format("installDaemon called with path: {}, uid: {}", shown(path), uid));
  if (caller.uid != 0 && caller.uid != uid) {
    log(fmt::format("Target user {} does not match the calling user {}", uid, caller.uid));
    return refuse("Target user does not match the calling user");
  }
  auto source = open_source(*this, path, caller, Want::File, "Daemon binary not found at: ");
  if (!source) {
    if (source.error() == SourceFailure::Invalid) {
      log("Path validation failed");
      return refuse("Invalid daemon path");
    }
    return refuse("Daemon binary not found at path");
  }
  const auto user = platform::lookup_user(uid);
  if (!user || user->home.empty() || !user->home.starts_with('/')) {
    log(fmt::format("Failed to get passwd entry for uid {}", uid));
    return refuse("Failed to resolve user home directory");
  }
  auto failed = [&](const FsError& e) {
    log("Daemon installation failed: " + shown(e.full()));
    return refuse(e.localized());
  };
  const std::string folder = user->home + "/Library/Application Support/Kestrella/bin";
  const std::string dest = folder + "/kestrella-daemon";
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) log("Creating daemon directory: " + folder);
  // Every folder this call creates goes to the user: a root-owned
  // "Application Support/Kestrella" would keep the daemon from saving there.
  auto dir = open_or_create_dirs(folder, true, user->uid, user->gid);
  if (!dir) return failed(dir.error());
  if (::fstatat(dir->get(), "kestrella-daemon", &st, 0) == 0) log("Removing existing daemon at: " + dest);
  log(fmt::format("Copying daemon from {} to {}", shown(path), dest));
  if (auto r = install_file(source->fd.get(), dir->get(), "kestrella-daemon", 0755, user->uid, user->gid, kDaemonBytes);
      !r) {
    return failed(r.error());
  }
  log("Daemon installed successfully");
  return ok();
}

namespace {

// Whether the audio server may be restarted now: at most once in
// kRestartIntervalSeconds for the whole machine, across calls, connections
// and helper processes. The time of the last restart (on the clock that
// counts from boot, so a changed wall clock cannot shorten the wait) lives
// in root's work folder; a lock on that file orders concurrent calls.
// Returns the seconds left when the restart must wait.
std::optional<long> restart_wait(const std::string& work_dir) {
  static std::mutex in_process;
  std::lock_guard lock(in_process);
  auto dir = open_or_create_dirs(work_dir, false, 0, 0);
  if (!dir) return std::nullopt;
  ::fchmod(dir->get(), 0700);
  const int fd = ::openat(dir->get(), "last-audio-restart", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  Fd file(fd);
  if (::flock(fd, LOCK_EX) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  char text[64] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  long long last = -1;
  if (n > 0) {
    text[n] = '\0';
    char* end = nullptr;
    last = std::strtoll(text, &end, 10);
    if (end == text) last = -1;
  }
  const long long elapsed = static_cast<long long>(now.tv_sec) - last;
  if (last >= 0 && elapsed >= 0 && elapsed < kRestartIntervalSeconds) return kRestartIntervalSeconds - elapsed;
  const std::string stamp = std::to_string(now.tv_sec) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const auto w = ::pwrite(fd, stamp.data(), stamp.size(), 0);
  }
  return std::nullopt;
}

}  // namespace

ks::Reply InstallerTool::restart_core_audio(const Caller& caller) const {
  log("restartCoreAudio called");
  if (const auto wait = restart_wait(work_dir_)) {
    log(fmt::format("Restart of coreaudiod refused for pid {}: restarted less than {} seconds ago", caller.pid,
                    kRestartIntervalSeconds));
    return refuse(fmt::format("coreaudiod was restarted less than {} seconds ago; try again in {} s",
                              kRestartIntervalSeconds, *wait));
  }
  mpi::ChildOptions options;
  options.timeout = kRestartTimeout;
  const std::array<std::string, 3> args{"kickstart", "-k", "system/com.apple.audio.coreaudiod"};
  auto kick = mpi::run_child(platform::map_path("/bin/launchctl"), args, options);
  if (!kick) {
    log("Failed to restart coreaudiod: " + kick.error().to_string());
    return refuse(kick.error().error_number != 0 ? std::strerror(kick.error().error_number)
                                                 : "Failed to restart coreaudiod");
  }
  if (kick->success()) {
    log("coreaudiod restarted successfully");
    return ok();
  }
  log("launchctl kickstart failed: " + shown(kick->err));
  log("Trying fallback: killall coreaudiod");
  // The audio server runs as a kept-alive system job: asking it to quit
  // has the supervisor start a fresh one.
  const std::array<std::string, 1> quit{"quit"};
  auto fallback = mpi::run_child(platform::map_path("/usr/bin/audiohostctl"), quit, options);
  if (!fallback) {
    log("Failed to restart coreaudiod: " + fallback.error().to_string());
    return refuse(fallback.error().error_number != 0 ? std::strerror(fallback.error().error_number)
                                                     : "Failed to restart coreaudiod");
  }
  if (fallback->success()) {
    log("coreaudiod killed successfully (fallback)");
    return ok();
  }
  return refuse("Failed to restart coreaudiod");
}

namespace {

// Reads a small member (Bom, Signature) of a package folder by descriptor,
// as a plain file of at most `limit` bytes.
std::optional<std::string> read_member(int dir, const char* name, std::size_t limit) {
  auto fd = [&]() -> std::expected<Fd, int> {
    const int f = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return std::unexpected(errno);
    return Fd(f);
  }();
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::pread(fd->get(), data.data(), data.size(), 0);
  if (n < 0) return std::nullopt;
  data.resize(static_cast<std::size_t>(n));
  return data;
}

}  // namespace

ks::Reply InstallerTool::run_package(const std::string& path, const Caller& caller) const {
  log("runPackage called with path: " + shown(path));
  auto source = open_source(*this, path, caller, Want::Either, "Package not found at: ");
  if (!source) {
    if (source.error() == SourceFailure::Invalid) {
      log("Path validation failed");
      return refuse("Invalid package path");
    }
    return refuse("Package file not found");
  }
  if (!path.ends_with(".pkg") && !path.ends_with(".mpkg")) {
    log("Invalid package extension: " + shown(path));
    return refuse("File is not a valid package (.pkg or .mpkg)");
  }
  auto failed = [&](const FsError& e) {
    log("Failed to run installer: " + shown(e.full()));
    return refuse(e.localized());
  };
  auto not_signed = [&](const std::string& why) {
    log("Package signature check failed: " + shown(why));
    return refuse("Package signature is not valid");
  };
  const auto key = package_key(contents_dir_);
  if (!key) return not_signed("no package key in the helper's Info.plist");
  const bool folder = S_ISDIR(source->st.st_mode);
  if (folder) {
    // A folder is copied only once its Bom carries the maker's signature:
    // nobody else's tree is copied as root.
    platform_pkg::Package head;
    head.info = read_member(source->fd.get(), "PackageInfo", platform_pkg::kMaxPackageInfoBytes).value_or("");
    head.bom = read_member(source->fd.get(), "Bom", platform_pkg::kMaxBomBytes).value_or("");
    head.signature = read_member(source->fd.get(), "Signature", platform_pkg::kMaxSignatureBytes);
    if (!platform_pkg::verify_signature(head, *key)) return not_signed("no valid signature by the maker's key");
  } else if (static_cast<std::uint64_t>(source->st.st_size) > kPackageLimits.max_bytes) {
    log(fmt::format("Package is too large: {} bytes", source->st.st_size));
    return refuse("Package is too large");
  }
  // The package is copied where only root can write before it is checked,
  // so the checked bytes are the installed bytes.
  auto work_fd = open_or_create_dirs(work_dir_, false, 0, 0);
  if (!work_fd) return failed(work_fd.error());
  ::fchmod(work_fd->get(), 0700);
  const std::string slot = random_hex();
  if (::mkdirat(work_fd->get(), slot.c_str(), 0700) != 0) return failed(FsError{errno, work_dir_ + "/" + slot});
  struct Cleanup {
    int dir;
    std::string name;
    ~Cleanup() { remove_at(dir, name); }
  } cleanup{work_fd->get(), slot};
  auto slot_fd = open_no_symlinks(work_dir_ + "/" + slot, O_DIRECTORY);
  if (!slot_fd) return failed(FsError{slot_fd.error(), work_dir_ + "/" + slot});
  const std::string name = base_name(path);
  const std::string copy = work_dir_ + "/" + slot + "/" + name;
  auto copied = folder ? copy_tree(source->fd.get(), slot_fd->get(), name, caller.uid, kPackageLimits)
                       : install_file(source->fd.get(), slot_fd->get(), name, 0600, 0, 0, kPackageLimits.max_bytes);
  if (!copied) return failed(copied.error());
  // The whole check on root's copy: a package file as it streams by (a
  // member's declared size is never allocated); a folder as it is. What the
  // package says it is (identifier and version) counts only as signed.
  std::expected<platform_pkg::Identity, std::string> identity = std::unexpected(std::string());
  if (folder) {
    auto package = platform_pkg::read_package(copy);
    if (!package) return not_signed(package.error());
    identity = platform_pkg::verify_package(*package, *key);
  } else {
    identity = platform_pkg::verify_package_file_identity(copy, *key);
  }
  if (!identity) {
    return not_signed(identity.error().find("signature") != std::string::npos ? "no valid signature by the maker's key"
                                                                              : identity.error());
  }
  // An older package of the maker's never replaces a newer one.
  if (const auto installed = platform_pkg::installed_version(identity->identifier);
      installed && platform_pkg::compare_versions(identity->version, *installed) < 0) {
    log(fmt::format("Package refused: {} {} is older than the installed version {}", identity->identifier,
                    shown(identity->version), shown(*installed)));
    return refuse(fmt::format("A newer version ({}) is already installed", shown(*installed)));
  }
  mpi::ChildOptions options;
  options.timeout = kInstallerTimeout;
  const std::array<std::string, 4> args{"-pkg", copy, "-target", "/"};
  log(fmt::format("Running: /usr/sbin/installer -pkg '{}' -target /", shown(path)));
  auto run = mpi::run_child(platform::map_path("/usr/sbin/installer"), args, options);
  if (!run) {
    log("Failed to run installer: " + run.error().to_string());
    return refuse(run.error().error_number != 0 ? std::strerror(run.error().error_number)
                                                : "The installer did not finish in time");
  }
  if (!run->success()) {
    const std::string text = !run->err.empty() ? run->err : fmt::format("Exit code {}", run->exit_code);
    log("Package installation failed: " + shown(text));
    return refuse(text);
  }
  log("Package installed successfully");
  if (!run->out.empty()) log("Installer output: " + run->out);
  return ok();
}

}  // namespace kestrella_installer
