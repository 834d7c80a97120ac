#pragma once
// Opening and pruning log files in a folder that other users share
// (/tmp/kestrella, mode 1777). Every writer of a log file (the plug-in, the
// daemon and the interface) goes through these two routines, so that none
// of them follows a link planted under its name, writes into a file another
// user can read or empty, or lets another user's files push its own history
// out.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrella_logging {

// Where a routine tells about a problem it worked around (one line, no
// line feed): standard error for the daemon, standard output for the
// interface.
using LogFileReport = std::function<void(std::string_view)>;

// Mode of every log file created.
inline constexpr unsigned LOG_FILE_MODE = 0600;
// Fresh names tried when the wanted name is taken by something not ours.
inline constexpr int LOG_FILE_FRESH_NAMES = 16;

struct OpenedLogFile {
  int fd = -1;
  // The name actually opened, in the folder.
  std::string name;
};

// Opens "<stem>.<suffix>" in `dir` for appending, creating it 0600: never
// through a symbolic link, never blocking on a FIFO, and only when it is (or
// becomes) a regular file of this user with no other link; a file of ours
// with a wider mode is narrowed to 0600. When the name is taken by anything
// else, the first usable "<stem>.<n>.<suffix>" (n = 1..16) beside it is
// opened instead and `report` is told. A missing folder is made again
// (kestrella_core::paths::ensure_log_dir_at). The descriptor is
// close-on-exec and blocking; the caller closes it.
std::expected<OpenedLogFile, std::error_code> open_log_file(const std::filesystem::path& dir, std::string_view stem,
                                                            std::string_view suffix, const LogFileReport& report);

// Deletes the oldest (by creation time, else modification time) of this
// user's regular files in `dir` whose names begin with "<prefix>." and end
// with ".<suffix>", other than `keep_name`, so that with `keep_name` at most
// `max_files` remain. Other users' files, links and anything not a regular
// file neither count nor are touched; entries are examined and removed
// relative to a descriptor of the folder, never through a link. Failures go
// to `report`; max_files 0 keeps everything.
void prune_log_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                     std::string_view keep_name, std::size_t max_files, const LogFileReport& report);

}  // namespace kestrella_logging
