#pragma once
// Where the daemon's socket lives, and where every component (plug-in,
// daemon, interface) writes its log files and under which day's name, so
// that the daemon's diagnostics find each of them. Nothing is cached: every
// call reads the environment again.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestrella_core::paths {

inline constexpr std::string_view SOCKET_PATH_ENV = "KESTRELLA_SOCKET_PATH";
inline constexpr std::string_view DEFAULT_SOCKET_PATH = "/tmp/kestrella.sock";
inline constexpr std::string_view LOG_DIR_ENV = "KESTRELLA_LOG_DIR";
inline constexpr std::string_view DEFAULT_LOG_DIR = "/tmp/kestrella";
// World-writable like /tmp, with the sticky bit so that one user cannot
// delete or replace another user's log files. Only the default folder gets
// it, and only when it is made here: a folder that already exists keeps the
// mode its owner chose.
inline constexpr unsigned LOG_DIR_MODE = 01777;
// A folder made for one user's logs: one named by KESTRELLA_LOG_DIR, and
// the per-user folder used when the shared one belongs to someone else.
inline constexpr unsigned PRIVATE_LOG_DIR_MODE = 0700;

// How the socket path was chosen.
enum class SocketSource {
  Override,  // an explicit path was given
  EnvVar,    // taken from KESTRELLA_SOCKET_PATH
  Default,   // the built-in path
};

// "override", "environment variable", "default".
std::string_view display(SocketSource source) noexcept;
// "Override", "EnvVar", "Default".
std::string_view debug(SocketSource source) noexcept;

// An explicit path wins, then KESTRELLA_SOCKET_PATH (even when empty; a
// value that is not valid UTF-8 counts as unset), then /tmp/kestrella.sock.
std::pair<std::filesystem::path, SocketSource> resolve_socket_path(
    std::optional<std::filesystem::path> explicit_path = std::nullopt);

// KESTRELLA_LOG_DIR when set and valid UTF-8, else /tmp/kestrella.
std::filesystem::path resolve_log_dir();

// The folder a process logs into, and why it is not the one asked for.
struct LogDir {
  std::filesystem::path path;
  // Empty when `path` is the folder asked for; otherwise one line saying
  // whose folder was passed over and where the logs go instead.
  std::string note;
};

// Makes `dir` ready for this user's log files: creates it and its missing
// parents when needed (the default shared folder, when made here, gets
// LOG_DIR_MODE and any other PRIVATE_LOG_DIR_MODE, whatever the umask; the
// parents get the usual mode under the umask), and never changes the mode
// of a folder that was already there. A folder (or a
// symbolic link to one, or anything else standing at the path) that
// belongs to neither this user nor root is not used: its owner could delete
// or replace the files in it. The logs then go to private_log_dir(dir),
// made 0700 and this user's own, and `note` says so. Fails when no usable
// folder results (something that is not a folder stands at the path, or
// the private folder is another user's).
std::expected<LogDir, std::error_code> prepare_log_dir(const std::filesystem::path& dir);

// Why prepare_log_dir(dir) failed with `error`, as one line without a final
// period: whose folders were passed over ("Log folder /tmp/kestrella belongs
// to uid 502, not to this user (uid 501) or root, and /tmp/kestrella-501
// belongs to uid 502"), or the error. The caller adds where it logs instead.
std::string log_dir_failure(const std::filesystem::path& dir, std::error_code error);

// prepare_log_dir's path only.
std::expected<std::filesystem::path, std::error_code> ensure_log_dir_at(const std::filesystem::path& dir);

// ensure_log_dir_at(resolve_log_dir()).
std::expected<std::filesystem::path, std::error_code> ensure_log_dir();

// The per-user folder beside `dir`: "<dir>-<euid>" (/tmp/kestrella-501).
std::filesystem::path private_log_dir(const std::filesystem::path& dir);

// The folder this user's processes log into, without creating anything:
// resolve_log_dir(), or its private_log_dir() when what stands there
// belongs to another user. What the diagnostics read and what the
// components name as their log file.
std::filesystem::path log_dir_in_use();

// log_dir_in_use() / "<component>.log". Creates nothing.
std::filesystem::path resolve_log_file(std::string_view component);

// The day a log line belongs to: the UTC date of `t` as "YYYY-MM-DD". Every
// writer names its files by it and the diagnostics look for today's files by
// it, so a reader and a writer in different time zones agree.
std::string log_date(std::chrono::system_clock::time_point t);

// "<component>.<log_date(t)>.log", the day's file of a component in the log
// folder (driver.2026-01-31.log, daemon.…, ui.…).
std::string log_day_file_name(std::string_view component, std::chrono::system_clock::time_point t);

}  // namespace kestrella_core::paths

// "{}" gives the display text, "{:?}" the debug text.
template <>
struct fmt::formatter<kestrella_core::paths::SocketSource> {
  bool debug_form = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug_form = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for SocketSource");
    return it;
  }

  template <typename FormatContext>
  auto format(kestrella_core::paths::SocketSource source, FormatContext& ctx) const {
    const auto text = debug_form ? kestrella_core::paths::debug(source) : kestrella_core::paths::display(source);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
