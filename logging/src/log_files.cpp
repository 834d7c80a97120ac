#include "kestrella_logging/log_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kestrella_core/paths.hpp"

namespace kestrella_logging {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// `name` in `dirfd` opened for appending when it is (or becomes) a regular
// file of this user with no other link; the descriptor, or why not.
std::expected<int, std::error_code> open_owned(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted under the name must not redirect our
  // writes. O_NONBLOCK keeps a planted FIFO from hanging the open.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(LOG_FILE_MODE));
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  // Another user's file (planted 0666 to read or empty our log) is left
  // alone: not a byte of ours goes into it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  if ((st.st_mode & 0777) != LOG_FILE_MODE) (void)::fchmod(fd, LOG_FILE_MODE);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::chrono::nanoseconds to_ns(const struct statx_timestamp& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::expected<OpenedLogFile, std::error_code> open_log_file(const std::filesystem::path& dir, std::string_view stem,
                                                            std::string_view suffix, const LogFileReport& report) {
  const std::string name = fmt::format("{}.{}", stem, suffix);
  auto fd = open_owned(dir / name);
  if (!fd && fd.error().value() == ENOENT) {
    // The folder went away; make it again.
    auto made = kestrella_core::paths::ensure_log_dir_at(dir);
    if (!made) return std::unexpected(made.error());
    // Made again by someone else meanwhile: not a folder to write into.
    if (*made != dir) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    fd = open_owned(dir / name);
  }
  if (fd) return OpenedLogFile{*fd, name};
  const std::error_code first_error = fd.error();
  // Something that is not ours holds the name: write beside it.
  for (int n = 1; n <= LOG_FILE_FRESH_NAMES; ++n) {
    std::string fresh = fmt::format("{}.{}.{}", stem, n, suffix);
    if (auto other = open_owned(dir / fresh)) {
      if (report) {
        report(fmt::format("{} is not this user's log file ({}); writing to {} instead", (dir / name).string(),
                           first_error.message(), fresh));
      }
      return OpenedLogFile{*other, std::move(fresh)};
    }
  }
  return std::unexpected(first_error);
}

void prune_log_files(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                     std::string_view keep_name, std::size_t max_files, const LogFileReport& report) {
  if (max_files == 0) return;
  auto tell = [&report](const std::string& text) {
    if (report) report(text);
  };
  const std::string head = fmt::format("{}.", prefix);
  const std::string tail = fmt::format(".{}", suffix);
  const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    tell(fmt::format("cannot list {}: {}", dir.string(), std::strerror(errno)));
    return;
  }
  // fdopendir takes the descriptor over; the deletions use a copy.
  const int listfd = ::dup(dirfd);
  DIR* listing = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
  if (listing == nullptr) {
    tell(fmt::format("cannot list {}: {}", dir.string(), std::strerror(errno)));
    if (listfd >= 0) ::close(listfd);
    ::close(dirfd);
    return;
  }
  struct Candidate {
    std::chrono::nanoseconds created;
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Candidate> files;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name == keep_name || name.size() < head.size() + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail)) {
      continue;
    }
    struct statx stx {};
    // Only this user's files count and are deleted: another user's junk
    // in a shared folder must not push our history out.
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                STATX_TYPE | STATX_UID | STATX_INO | STATX_BTIME | STATX_MTIME, &stx) != 0 ||
        !S_ISREG(stx.stx_mode) || stx.stx_uid != ::geteuid()) {
      continue;
    }
    // Creation time where the file system keeps one, else modification.
    const auto created = (stx.stx_mask & STATX_BTIME) ? to_ns(stx.stx_btime) : to_ns(stx.stx_mtime);
    files.push_back({created, std::move(name), ::makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino});
  }
  ::closedir(listing);
  // With the kept file, at most max_files remain.
  const std::size_t keep_others = max_files - 1;
  if (files.size() > keep_others) {
    std::ranges::sort(files, [](const Candidate& a, const Candidate& b) {
      return a.created != b.created ? a.created < b.created : a.name < b.name;
    });
    for (std::size_t i = 0; i < files.size() - keep_others; ++i) {
      const auto& file = files[i];
      // Still the file that was examined (in a folder without the sticky
      // bit another user could have swapped the name in between).
      struct stat now {};
      if (::fstatat(dirfd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != file.dev ||
          now.st_ino != file.ino || now.st_uid != ::geteuid()) {
        continue;
      }
      if (::unlinkat(dirfd, file.name.c_str(), 0) != 0 && errno != ENOENT) {
        tell(fmt::format("cannot delete old log file {}: {}", (dir / file.name).string(), std::strerror(errno)));
      }
    }
  }
  ::close(dirfd);
}

}  // namespace kestrella_logging
