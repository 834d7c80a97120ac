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
  auto fd = writer->open_day(day);
  if (!fd) return std::unexpected(fd.error());
  writer->fd_ = *fd;
  writer->day_ = day;
  return writer;
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RollingFileWriter::current_path() const {
  return config_.dir / daily_file_name(config_.prefix, config_.suffix, day_);
}

void RollingFileWriter::write_line(TimePoint when, std::string_view line) {
  // Only ever forward: a line stamped just before midnight that arrives
  // after the switch goes to the new day's file.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  if (day > day_) {
    day_ = day;
    const std::string name = daily_file_name(config_.prefix, config_.suffix, day);
    prune(name);
    if (auto fd = open_day(day)) {
      ::close(fd_);
      fd_ = *fd;
    } else {
      report(fmt::format("cannot open {}: {}; still writing to the previous file",
                         (config_.dir / name).string(), fd.error().message()));
    }
  }
  write_all(fd_, line);
}

std::expected<int, std::error_code> RollingFileWriter::open_day(std::chrono::sys_days day) const {
  const auto path = config_.dir / daily_file_name(config_.prefix, config_.suffix, day);
  // O_NOFOLLOW: the directory is world-writable, so a link planted under
  // the day's name must not redirect our writes. O_NONBLOCK keeps a planted
  // FIFO from hanging the open; only a regular file is accepted.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The directory went away; make it again.
    if (auto dir = kestrella_core::paths::ensure_log_dir_at(config_.dir); !dir) return std::unexpected(dir.error());
    fd = ::open(path.c_str(), flags, 0644);
  }
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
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
    if (::statx(AT_FDCWD, entry.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME,
                &stx) != 0 ||
        !S_ISREG(stx.stx_mode)) {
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
