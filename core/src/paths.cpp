#include "kestrella_core/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// mkdir -p with LOG_DIR_MODE for every component it creates; an existing
// directory is success. Returns the error of the last mkdir otherwise.
std::error_code create_dir_all(const std::filesystem::path& p) {
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), LOG_DIR_MODE) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto parent = p.parent_path();
    if (!parent.empty() && parent != p) {
      if (auto ec = create_dir_all(parent)) return ec;
      if (::mkdir(p.c_str(), LOG_DIR_MODE) == 0) return {};
      err = errno;
    }
  }
  if (is_dir(p)) return {};
  return {err, std::system_category()};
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

std::expected<std::filesystem::path, std::error_code> ensure_log_dir() { return ensure_log_dir_at(resolve_log_dir()); }

std::expected<std::filesystem::path, std::error_code> ensure_log_dir_at(const std::filesystem::path& dir) {
  if (auto ec = create_dir_all(dir)) {
    if (ec.value() == EEXIST) {
      // Something is there; whether it is usable is checked below.
    } else if (ec.value() == EACCES || ec.value() == EPERM) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) return std::unexpected(ec);
    } else {
      return std::unexpected(ec);
    }
  }

  // Set the mode through a descriptor opened without following a symbolic
  // link: a link planted at a shared path must not make its target
  // world-writable. Failure (e.g. another user's directory) is fine.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fchmod(fd, LOG_DIR_MODE);
    ::close(fd);
  }

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
  return dir;
}

std::filesystem::path resolve_log_file(std::string_view component) {
  return resolve_log_dir() / fmt::format("{}.log", component);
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
