#include "kestrella_core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "kestrella_core/utf8.hpp"

namespace kestrella_core::paths {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::error_code last_error() { return {errno, std::system_category()}; }

// mkdir -p: `leaf_mode` for `p` itself, 0777 (under the umask) for the
// parents it makes. An existing directory is success; `created` tells
// whether this call made `p`. Returns the error of the last mkdir otherwise.
std::error_code create_dir_all(const std::filesystem::path& p, mode_t leaf_mode, bool& created) {
  created = false;
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), leaf_mode) == 0) {
    created = true;
    return {};
  }
  int err = errno;
  if (err == ENOENT) {
    const auto parent = p.parent_path();
    if (!parent.empty() && parent != p) {
      bool parent_created = false;
      if (auto ec = create_dir_all(parent, 0777, parent_created)) return ec;
      if (::mkdir(p.c_str(), leaf_mode) == 0) {
        created = true;
        return {};
      }
      err = errno;
    }
  }
  if (is_dir(p)) return {};
  return {err, std::system_category()};
}

bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// Who owns what stands at `dir`, looked at without following a link: a
// link counts with its own owner and, when that one is trusted, with the
// owner of what it leads to. The owner that is not trusted, if any.
std::optional<uid_t> foreign_owner(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
  if (!trusted_owner(st.st_uid)) return st.st_uid;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (::stat(dir.c_str(), &target) == 0 && !trusted_owner(target.st_uid)) return target.st_uid;
  }
  return std::nullopt;
}

// The per-user folder: made 0700 when missing, accepted only when it is a
// real folder (not a link) of this user, and narrowed to 0700 when it is
// ours with a wider mode.
std::expected<std::filesystem::path, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), PRIVATE_LOG_DIR_MODE) != 0 && errno != EEXIST) return std::unexpected(last_error());
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or a file planted under the name.
    const int err = errno;
    return std::unexpected(std::error_code(err == ELOOP ? ENOTDIR : err, std::system_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  if ((st.st_mode & 07777) != PRIVATE_LOG_DIR_MODE) (void)::fchmod(fd, PRIVATE_LOG_DIR_MODE);
  ::close(fd);
  return dir;
}

}  // namespace

std::string_view display(SocketSource source) noexcept {
  switch (source) {
    case SocketSource::Override:
      return "override";
    case SocketSource::EnvVar:
      return "environment variable";
    case SocketSource::Default:
      return "default";
  }
  return "default";
}

std::string_view debug(SocketSource source) noexcept {
  switch (source) {
    case SocketSource::Override:
      return "Override";
    case SocketSource::EnvVar:
      return "EnvVar";
    case SocketSource::Default:
      return "Default";
  }
  return "Default";
}

std::pair<std::filesystem::path, SocketSource> resolve_socket_path(std::optional<std::filesystem::path> explicit_path) {
  if (explicit_path) return {std::move(*explicit_path), SocketSource::Override};
  if (auto value = read_env(SOCKET_PATH_ENV)) return {std::filesystem::path(*value), SocketSource::EnvVar};
  return {std::filesystem::path(DEFAULT_SOCKET_PATH), SocketSource::Default};
}

std::filesystem::path resolve_log_dir() {
  if (auto value = read_env(LOG_DIR_ENV)) return std::filesystem::path(*value);
  return std::filesystem::path(DEFAULT_LOG_DIR);
}

std::filesystem::path private_log_dir(const std::filesystem::path& dir) {
  std::filesystem::path base = dir;
  if (!base.has_filename() && base.has_parent_path()) base = base.parent_path();  // "/tmp/kestrella/"
  return base.parent_path() / fmt::format("{}-{}", base.filename().string(), ::geteuid());
}

std::expected<LogDir, std::error_code> prepare_log_dir(const std::filesystem::path& dir) {
  const bool shared_default = dir == std::filesystem::path(DEFAULT_LOG_DIR);
  // A folder that was passed over once is its owner's to recreate as 0700.
  const bool private_dir = dir.filename().string().ends_with(fmt::format("-{}", ::geteuid()));
  // Any other folder made here is for this user's logs alone: open to
  // everyone (umask 000), it would let another user delete them.
  const mode_t leaf_mode = shared_default ? LOG_DIR_MODE : PRIVATE_LOG_DIR_MODE;
  bool created = false;
  if (auto ec = create_dir_all(dir, leaf_mode, created)) {
    if (ec.value() == EEXIST) {
      // Something is there; whether it is usable is checked below.
    } else if (ec.value() == EACCES || ec.value() == EPERM) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(ec);
    } else {
      return std::unexpected(ec);
    }
  }

  if (const auto owner = foreign_owner(dir)) {
    if (private_dir) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    const auto instead = private_log_dir(dir);
    auto made = ensure_private_dir(instead);
    if (!made) return std::unexpected(made.error());
    return LogDir{*made,
                  fmt::format("Log folder {} belongs to uid {}, not to this user (uid {}) or root; logging to {} "
                              "instead",
                              dir.string(), *owner, ::geteuid(), made->string())};
  }

  // A folder this call made gets its mode whole (the umask took part of
  // it), through a descriptor opened without following a link. A folder
  // that was there keeps its mode.
  if (created) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, leaf_mode);
      ::close(fd);
    }
  }

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
  return LogDir{dir, {}};
}

std::string log_dir_failure(const std::filesystem::path& dir, std::error_code error) {
  const auto owner = foreign_owner(dir);
  if (!owner) return fmt::format("Log folder {} cannot be used: {}", dir.string(), error.message());
  std::string text = fmt::format("Log folder {} belongs to uid {}, not to this user (uid {}) or root", dir.string(),
                                 *owner, ::geteuid());
  const bool private_dir = dir.filename().string().ends_with(fmt::format("-{}", ::geteuid()));
  if (private_dir) return text;
  const auto instead = private_log_dir(dir);
  struct stat st {};
  if (::lstat(instead.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    text += fmt::format(", and {} belongs to uid {}", instead.string(), st.st_uid);
  } else {
    text += fmt::format(", and {} cannot be used: {}", instead.string(), error.message());
  }
  return text;
}

std::expected<std::filesystem::path, std::error_code> ensure_log_dir_at(const std::filesystem::path& dir) {
  auto chosen = prepare_log_dir(dir);
  if (!chosen) return std::unexpected(chosen.error());
  return std::move(chosen->path);
}

std::expected<std::filesystem::path, std::error_code> ensure_log_dir() { return ensure_log_dir_at(resolve_log_dir()); }

std::filesystem::path log_dir_in_use() {
  auto dir = resolve_log_dir();
  if (foreign_owner(dir)) return private_log_dir(dir);
  return dir;
}

std::filesystem::path resolve_log_file(std::string_view component) {
  return log_dir_in_use() / fmt::format("{}.log", component);
}

std::string log_date(std::chrono::system_clock::time_point t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string log_day_file_name(std::string_view component, std::chrono::system_clock::time_point t) {
  return fmt::format("{}.{}.log", component, log_date(t));
}

}  // namespace kestrella_core::paths
