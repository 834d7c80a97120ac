// The six operations, as root, for an admitted caller. Every caller path is
// checked as text, then opened once without following links and checked
// again as the kernel names the opened object; the work then reads from
// that descriptor. A caller may only hand over files it owns (root
// excepted), and may only install the daemon for itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "installer_tool.hpp"
#include "macos_process_info/child_process.hpp"
#include "path_rules.hpp"
#include "platform/paths.h"
#include "platform/users.h"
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

}  // namespace

namespace {

// The checks every caller path goes through; logs the reason of a refusal.
std::expected<Source, SourceFailure> open_source(const InstallerTool& tool, const std::string& path,
                                                 const Caller& caller, Want want, const std::string& not_found_log) {
  const PathCheck check = validate_text(path);
  if (!check.ok) {
    tool.log(check.refusal);
    return std::unexpected(SourceFailure::Invalid);
  }
  auto fd = open_no_symlinks(check.standardized, want == Want::Folder ? O_DIRECTORY : 0);
  if (!fd) {
    // A link as the last component fails as "not a folder" under
    // O_DIRECTORY; look at the object itself to tell.
    struct stat last {};
    const bool last_is_link = ::lstat(check.standardized.c_str(), &last) == 0 && S_ISLNK(last.st_mode);
    if (fd.error() == ELOOP || last_is_link) {
      tool.log("Path validation: contains a symbolic link - " + check.standardized);
      return std::unexpected(SourceFailure::Invalid);
    }
    tool.log(fmt::format("{}{} ({})", not_found_log, path, std::strerror(fd.error())));
    return std::unexpected(SourceFailure::NotFound);
  }
  auto real = real_path(fd->get());
  if (!real || !in_allowed_location(*real)) {
    tool.log("Path validation: not in allowed location - " + (real ? *real : check.standardized));
    return std::unexpected(SourceFailure::Invalid);
  }
  Source source{std::move(*fd), {}};
  if (::fstat(source.fd.get(), &source.st) != 0) {
    tool.log(fmt::format("{}{}", not_found_log, path));
    return std::unexpected(SourceFailure::NotFound);
  }
  if (caller.uid != 0 && source.st.st_uid != caller.uid) {
    tool.log(fmt::format("Path validation: not owned by the calling user (uid {}) - {}", caller.uid, *real));
    return std::unexpected(SourceFailure::Invalid);
  }
  const bool is_dir = S_ISDIR(source.st.st_mode);
  const bool type_ok = want == Want::Folder ? is_dir
                       : want == Want::File ? S_ISREG(source.st.st_mode)
                                            : (is_dir || S_ISREG(source.st.st_mode));
  if (!type_ok) {
    tool.log(not_found_log + path);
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
  log("installDriver called with path: " + path);
  auto source = open_source(*this, path, caller, Want::Folder, "Driver bundle not found at: ");
  if (!source) {
    if (source.error() == SourceFailure::Invalid) {
      log("Path validation failed");
      return refuse("Invalid driver path");
    }
    return refuse("Driver bundle not found at path");
  }
  auto failed = [&](const FsError& e) {
    log("Driver installation failed: " + e.full());
    return refuse(e.localized());
  };
  const std::string hal = parent_of(driver_install_path_);
  struct stat st {};
  if (::lstat(hal.c_str(), &st) != 0) log("Creating HAL directory: " + hal);
  auto hal_fd = open_or_create_dirs(hal, false, 0, 0);
  if (!hal_fd) return failed(hal_fd.error());
  const std::string name = base_name(driver_install_path_);
  // Anything there, a link whose target is gone included.
  if (::fstatat(hal_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    log("Removing existing driver at: " + driver_install_path_);
    if (auto r = remove_at(hal_fd->get(), name); !r) return failed(r.error());
  }
  log(fmt::format("Copying driver: {} -> {}", path, driver_install_path_));
  // Copied under a temporary name and renamed, so the audio server never
  // loads a half-copied bundle.
  const std::string tmp = fmt::format(".{}.{}.tmp", name, random_hex());
  if (auto r = copy_tree(source->fd.get(), hal_fd->get(), tmp, caller.uid); !r) {
    remove_at(hal_fd->get(), tmp);
    return failed(r.error());
  }
  if (::renameat(hal_fd->get(), tmp.c_str(), hal_fd->get(), name.c_str()) != 0) {
    const FsError e{errno, driver_install_path_};
    remove_at(hal_fd->get(), tmp);
    return failed(e);
  }
  log("Driver installed successfully (copy)");
  return ok();
}

ks::Reply InstallerTool::install_daemon(const std::string& path, std::uint32_t uid, const Caller& caller) const {
  log(fmt::format("installDaemon called with path: {}, uid: {}", path, uid));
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
    log("Daemon installation failed: " + e.full());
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
  log(fmt::format("Copying daemon from {} to {}", path, dest));
  if (auto r = install_file(source->fd.get(), dir->get(), "kestrella-daemon", 0755, user->uid, user->gid); !r) {
    return failed(r.error());
  }
  log("Daemon installed successfully");
  return ok();
}

ks::Reply InstallerTool::restart_core_audio() const {
  log("restartCoreAudio called");
  mpi::ChildOptions options;
  options.no_timeout = true;
  const std::array<std::string, 3> args{"kickstart", "-k", "system/com.apple.audio.coreaudiod"};
  auto kick = mpi::run_child(platform::map_path("/bin/launchctl"), args, options);
  if (!kick) {
    log("Failed to restart coreaudiod: " + kick.error().to_string());
    return refuse(std::strerror(kick.error().error_number));
  }
  if (kick->success()) {
    log("coreaudiod restarted successfully");
    return ok();
  }
  log("launchctl kickstart failed: " + kick->err);
  log("Trying fallback: killall coreaudiod");
  // The audio server runs as a kept-alive system job: asking it to quit
  // has the supervisor start a fresh one.
  const std::array<std::string, 1> quit{"quit"};
  auto fallback = mpi::run_child(platform::map_path("/usr/bin/audiohostctl"), quit, options);
  if (!fallback) {
    log("Failed to restart coreaudiod: " + fallback.error().to_string());
    return refuse(std::strerror(fallback.error().error_number));
  }
  if (fallback->success()) {
    log("coreaudiod killed successfully (fallback)");
    return ok();
  }
  return refuse("Failed to restart coreaudiod");
}

ks::Reply InstallerTool::run_package(const std::string& path, const Caller& caller) const {
  log("runPackage called with path: " + path);
  auto source = open_source(*this, path, caller, Want::Either, "Package not found at: ");
  if (!source) {
    if (source.error() == SourceFailure::Invalid) {
      log("Path validation failed");
      return refuse("Invalid package path");
    }
    return refuse("Package file not found");
  }
  if (!path.ends_with(".pkg") && !path.ends_with(".mpkg")) {
    log("Invalid package extension: " + path);
    return refuse("File is not a valid package (.pkg or .mpkg)");
  }
  auto failed = [&](const FsError& e) {
    log("Failed to run installer: " + e.full());
    return refuse(e.localized());
  };
  // The package is copied where only root can write before it is checked,
  // so the checked bytes are the installed bytes.
  const std::string work = platform::map_path("/var/run/kestrella-installer");
  auto work_fd = open_or_create_dirs(work, false, 0, 0);
  if (!work_fd) return failed(work_fd.error());
  ::fchmod(work_fd->get(), 0700);
  const std::string slot = random_hex();
  if (::mkdirat(work_fd->get(), slot.c_str(), 0700) != 0) return failed(FsError{errno, work + "/" + slot});
  auto slot_fd = open_no_symlinks(work + "/" + slot, O_DIRECTORY);
  if (!slot_fd) return failed(FsError{slot_fd.error(), work + "/" + slot});
  struct Cleanup {
    int dir;
    std::string name;
    ~Cleanup() { remove_at(dir, name); }
  } cleanup{work_fd->get(), slot};
  const std::string name = base_name(path);
  const std::string copy = work + "/" + slot + "/" + name;
  auto copied = S_ISDIR(source->st.st_mode) ? copy_tree(source->fd.get(), slot_fd->get(), name, caller.uid)
                                            : install_file(source->fd.get(), slot_fd->get(), name, 0600, 0, 0);
  if (!copied) return failed(copied.error());
  const auto key = package_key(contents_dir_);
  auto package = platform_pkg::read_package(copy);
  if (!key || !package || !platform_pkg::verify_signature(*package, *key)) {
    log(fmt::format("Package signature check failed: {}", !key       ? "no package key in the helper's Info.plist"
                                                          : !package ? package.error()
                                                                     : "no valid signature by the maker's key"));
    return refuse("Package signature is not valid");
  }
  mpi::ChildOptions options;
  options.no_timeout = true;
  const std::array<std::string, 4> args{"-pkg", copy, "-target", "/"};
  log(fmt::format("Running: /usr/sbin/installer -pkg '{}' -target /", path));
  auto run = mpi::run_child(platform::map_path("/usr/sbin/installer"), args, options);
  if (!run) {
    log("Failed to run installer: " + run.error().to_string());
    return refuse(std::strerror(run.error().error_number));
  }
  if (!run->success()) {
    const std::string text = !run->err.empty() ? run->err : fmt::format("Exit code {}", run->exit_code);
    log("Package installation failed: " + text);
    return refuse(text);
  }
  log("Package installed successfully");
  if (!run->out.empty()) log("Installer output: " + run->out);
  return ok();
}

}  // namespace kestrella_installer
