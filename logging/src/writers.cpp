#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kestrella_core/paths.hpp"
#include "kestrella_logging/line_writer.hpp"

namespace kestrella_logging {
namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void report(std::string_view text) { write_all(STDERR_FILENO, fmt::format("kestrella logging: {}\n", text)); }

struct Candidate {
  std::chrono::nanoseconds created;
  std::string name;
};

std::chrono::nanoseconds to_ns(const struct statx_timestamp& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::string daily_file_name(std::string_view prefix, std::string_view suffix, TimePoint t) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), suffix);
}

std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> RollingFileWriter::create(Config config,
                                                                                             TimePoint now) {
  std::unique_ptr<RollingFileWriter> writer(new RollingFileWriter(std::move(config)));
  const auto day = std::chrono::floor<std::chrono::days>(now);
  writer->prune(daily_file_name(writer->config_.prefix, writer->config_.suffix, day));
  auto opened = writer->open_day(day);
  if (!opened) return std::unexpected(opened.error());
  writer->fd_ = opened->fd;
  writer->name_ = std::move(opened->name);
  writer->day_ = day;
  return writer;
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RollingFileWriter::current_path() const { return config_.dir / name_; }

void RollingFileWriter::write_line(TimePoint when, std::string_view line) {
  // Only ever forward: a line stamped just before midnight that arrives
  // after the switch goes to the new day's file.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  if (day > day_) {
    day_ = day;
    const std::string name = daily_file_name(config_.prefix, config_.suffix, day);
    prune(name);
    if (auto opened = open_day(day)) {
      ::close(fd_);
      fd_ = opened->fd;
      name_ = std::move(opened->name);
    } else {
      report(fmt::format("cannot open {}: {}; still writing to the previous file", (config_.dir / name).string(),
                         opened.error().message()));
    }
  }
  write_all(fd_, line);
}

namespace {

constexpr mode_t kLogFileMode = 0600;
// Fresh names tried when the day's name is taken by something not ours.
constexpr int kFreshNames = 16;

// Opens `path` for appending when it is (or becomes) a regular file of this
// user with no other link; the descriptor, or the reason it is not usable.
std::expected<int, std::error_code> open_owned(const std::filesystem::path& path, int extra_flags) {
  // O_NOFOLLOW: a link planted under the name must not redirect our
  // writes. O_NONBLOCK keeps a planted FIFO from hanging the open.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags;
  const int fd = ::open(path.c_str(), flags, kLogFileMode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  // Another user's file (planted 0666 to read or empty our log) is left
  // alone: not a byte of ours goes into it.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  if ((st.st_mode & 0777) != kLogFileMode) (void)::fchmod(fd, kLogFileMode);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::expected<RollingFileWriter::Opened, std::error_code> RollingFileWriter::open_day(std::chrono::sys_days day) const {
  const std::string name = daily_file_name(config_.prefix, config_.suffix, day);
  auto fd = open_owned(config_.dir / name, 0);
  if (!fd && fd.error().value() == ENOENT) {
    // The directory went away; make it again.
    if (auto dir = kestrella_core::paths::ensure_log_dir_at(config_.dir); !dir) return std::unexpected(dir.error());
    fd = open_owned(config_.dir / name, 0);
  }
  if (fd) return Opened{*fd, name};
  const std::error_code first_error = fd.error();
  // Something that is not ours holds the name: write beside it.
  const std::string stem = name.substr(0, name.size() - config_.suffix.size() - 1);
  for (int n = 1; n <= kFreshNames; ++n) {
    const std::string fresh = fmt::format("{}.{}.{}", stem, n, config_.suffix);
    if (auto other = open_owned(config_.dir / fresh, 0)) {
      report(fmt::format("{} is not this user's log file ({}); writing to {} instead", (config_.dir / name).string(),
                         first_error.message(), fresh));
      return Opened{*other, fresh};
    }
  }
  return std::unexpected(first_error);
}

void RollingFileWriter::prune(const std::string& keep_name) const {
  if (config_.max_files == 0) return;
  const std::string head = config_.prefix + ".";
  const std::string tail = "." + config_.suffix;
  std::vector<Candidate> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(config_.dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name == keep_name || name.size() < head.size() + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail)) {
      continue;
    }
    struct statx stx {};
    // Only this user's files count and are deleted: another user's junk
    // in a shared folder must not push our history out.
    if (::statx(AT_FDCWD, entry.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_UID | STATX_BTIME | STATX_MTIME,
                &stx) != 0 ||
        !S_ISREG(stx.stx_mode) || stx.stx_uid != ::geteuid()) {
      continue;
    }
    // Creation time where the file system keeps one, else modification.
    const auto created = (stx.stx_mask & STATX_BTIME) ? to_ns(stx.stx_btime) : to_ns(stx.stx_mtime);
    files.push_back({created, std::move(name)});
  }
  if (ec) {
    report(fmt::format("cannot list {}: {}", config_.dir.string(), ec.message()));
    return;
  }
  // With the day's file, at most max_files remain.
  const std::size_t keep_others = config_.max_files - 1;
  if (files.size() <= keep_others) return;
  std::ranges::sort(files, [](const Candidate& a, const Candidate& b) {
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  for (std::size_t i = 0; i < files.size() - keep_others; ++i) {
    const auto path = config_.dir / files[i].name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      report(fmt::format("cannot delete old log file {}: {}", path.string(), std::strerror(errno)));
    }
  }
}

void LockedWriter::write_line(TimePoint when, std::string_view line) {
  std::lock_guard lock(mutex_);
  target_->write_line(when, line);
}

void StderrWriter::write_line(TimePoint, std::string_view line) {
  std::lock_guard lock(mutex_);
  write_all(STDERR_FILENO, line);
}

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineWriter> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity), thread_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

void NonBlockingWriter::write_line(TimePoint when, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || pending_.load(std::memory_order_relaxed) >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.emplace_back(when, std::string(line));
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  wake_.notify_one();
}

void NonBlockingWriter::run() {
  std::deque<std::pair<TimePoint, std::string>> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed and drained
      batch.swap(queue_);
    }
    for (auto& [when, line] : batch) {
      target_->write_line(when, line);
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    batch.clear();
  }
}

void NonBlockingWriter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrella_logging
