/*
 * Writes finished log lines to a daily file or to standard error, directly or through a queue.
 * RollingFileWriter switches files by the time stamp of each line, prunes old files and records
 * failures in a health object that other threads may read. It takes no lock around its own file
 * state, so its calls must come one at a time: LockedWriter ensures that with a mutex,
 * NonBlockingWriter with a single thread that drains the queue.
 */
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
#include "kestrella_logging/log_files.hpp"

namespace kestrella_logging {
namespace {

// 0 when all of `data` was written, else the error that stopped it.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written; try the same bytes again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Goes straight to standard error, because logging a failure of the log through the log would lead
// back here.
void report(std::string_view text) { write_all(STDERR_FILENO, fmt::format("kestrella logging: {}\n", text)); }

}  // namespace

std::string daily_file_name(std::string_view prefix, std::string_view suffix, TimePoint t) {
  return fmt::format("{}.{}.{}", prefix, kestrella_core::paths::log_date(t), suffix);
}

std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> RollingFileWriter::create(Config config,
                                                                                             TimePoint now) {
  std::unique_ptr<RollingFileWriter> writer(new RollingFileWriter(std::move(config)));
  const auto day = std::chrono::floor<std::chrono::days>(now);
  // Pruned before opening, with today's name exempt, so that a file already there from an earlier
  // start today is not deleted.
  writer->prune(daily_file_name(writer->config_.prefix, writer->config_.suffix, day));
  auto opened = writer->open_day(day);
  if (!opened) return std::unexpected(opened.error());
  writer->fd_ = opened->fd;
  writer->set_file(std::move(opened->name));
  writer->day_ = day;
  return writer;
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path RollingFileWriter::current_path() const { return config_.dir / name_; }

void RollingFileWriter::set_file(std::string name) {
  name_ = std::move(name);
  // The lock covers only the health record, which other threads read; name_ belongs to the writing
  // side.
  std::lock_guard lock(health_->mutex);
  health_->file = current_path();
}

void RollingFileWriter::write_line(TimePoint when, std::string_view line) {
  // Only ever forward: a line stamped just before midnight that arrives
  // after the switch goes to the new day's file.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  if (day > day_) {
    // Moved on even if the open below fails, so a failure is retried with the next day's first
    // line and not with each line.
    day_ = day;
    const std::string name = daily_file_name(config_.prefix, config_.suffix, day);
    prune(name);
    // The old descriptor is closed only once the new file is open, so a failed switch still leaves
    // a file to write to.
    if (auto opened = open_day(day)) {
      ::close(fd_);
      fd_ = opened->fd;
      set_file(std::move(opened->name));
    } else {
      report(fmt::format("cannot open {}: {}; still writing to the previous file", (config_.dir / name).string(),
                         opened.error().message()));
    }
  }
  if (const int error = write_all(fd_, line); error != 0) {
    // Counts the line as lost even if its first part reached the file.
    health_->lines_lost.fetch_add(1, std::memory_order_relaxed);
    const std::string why = std::strerror(error);
    {
      std::lock_guard lock(health_->mutex);
      health_->last_error = why;
    }
    // Reports only the first failure in a row; the flag is cleared by the next successful write,
    // which reports the recovery.
    if (!losing_) {
      losing_ = true;
      report(fmt::format("cannot write to {}: {}; log lines are being lost", current_path().string(), why));
    }
  } else if (losing_) {
    losing_ = false;
    report(fmt::format("writing to {} again; {} log lines were lost so far", current_path().string(),
                       health_->lines_lost.load(std::memory_order_relaxed)));
  }
}

std::expected<RollingFileWriter::Opened, std::error_code> RollingFileWriter::open_day(std::chrono::sys_days day) const {
  const std::string name = daily_file_name(config_.prefix, config_.suffix, day);
  // Drops the dot and the suffix, four characters for "log", because open_log_file adds them back
  // and may put a number before them.
  const std::string stem = name.substr(0, name.size() - config_.suffix.size() - 1);
  auto opened = open_log_file(config_.dir, stem, config_.suffix, report);
  if (!opened) return std::unexpected(opened.error());
  return Opened{opened->fd, std::move(opened->name)};
}

void RollingFileWriter::prune(const std::string& keep_name) const {
  prune_log_files(config_.dir, config_.prefix, config_.suffix, keep_name, config_.max_files, report);
}

void LockedWriter::write_line(TimePoint when, std::string_view line) {
  // Held across the whole call, so a change of day and the write after it are not interleaved with
  // another thread's line.
  std::lock_guard lock(mutex_);
  target_->write_line(when, line);
}

void StderrWriter::write_line(TimePoint, std::string_view line) {
  std::lock_guard lock(mutex_);
  write_all(STDERR_FILENO, line);
}

// The thread may enter run() before this constructor returns, so the members run() uses must be
// declared ahead of thread_.
NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineWriter> target, std::size_t capacity)
    : target_(std::move(target)), capacity_(capacity), thread_([this] { run(); }) {}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

void NonBlockingWriter::write_line(TimePoint when, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    // pending_ includes lines already swapped out but not yet written, so the capacity bounds both
    // the queue and the batch in progress. A line over the limit is dropped and counted, and the
    // caller does not wait.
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
      // Taking the whole queue at once lets the slow writes below run without the mutex, so
      // callers can go on queueing.
      batch.swap(queue_);
    }
    for (auto& [when, line] : batch) {
      target_->write_line(when, line);
      // Lowered only after the write, which is what keeps unwritten lines of the batch within the
      // capacity.
      pending_.fetch_sub(1, std::memory_order_relaxed);
    }
    batch.clear();
  }
}

// Refuses new lines, then waits until those already queued have been handed to the target. May be
// called repeatedly, but not from the writer thread, which cannot join itself.
void NonBlockingWriter::shutdown() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_one();
  // A separate mutex lets concurrent callers join just once; holding mutex_ here would deadlock,
  // since run() needs it to finish.
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kestrella_logging
