#pragma once
// Destinations of finished log lines, and the building blocks of the file
// outputs: the daily rolling file, and the lossy background queue in front
// of it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrella_logging {

using TimePoint = std::chrono::system_clock::time_point;

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // `line` ends with a line feed; `when` is the event's time.
  virtual void write_line(TimePoint when, std::string_view line) = 0;
};

// "<prefix>.YYYY-MM-DD.<suffix>" for the UTC date of `t`.
std::string daily_file_name(std::string_view prefix, std::string_view suffix, TimePoint t);

// One file per UTC day in `dir`, opened for appending: created 0600, never
// through a symbolic link, and only ever a regular file of this process's
// user. The folder may be shared with other users (/tmp/kestrella): when
// the day's name is taken by anything else (another user's file, a FIFO, a
// link), a fresh name beside it is used ("<prefix>.YYYY-MM-DD.<n>.<suffix>").
// When it is created and whenever the day changes it deletes the oldest of
// this user's files of the same prefix and suffix (by creation time) so
// that, with the day's file, at most `max_files` remain; other users' files
// neither count nor are touched. Not thread-safe: callers serialise writes.
class RollingFileWriter final : public LineWriter {
 public:
  struct Config {
    std::filesystem::path dir;
    std::string prefix;
    std::string suffix = "log";
    std::size_t max_files = 7;
  };

  // Opens the file of the UTC day of `now`.
  static std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> create(Config config, TimePoint now);
  ~RollingFileWriter() override;
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // Moves to a new day's file when `when` falls on a later UTC day than the
  // current file. When that file cannot be opened, keeps writing to the
  // current one and reports the problem on standard error.
  // A line the file does not take (a full disk, a quota) is lost: the
  // first loss of a run of them is said once on standard error, and so is
  // the first line that is written again.
  void write_line(TimePoint when, std::string_view line) override;

  std::filesystem::path current_path() const;

  // What a reader of the diagnostics needs to know about this file; shared,
  // so that it can be read from any thread while the writer writes.
  struct Health {
    std::atomic<std::uint64_t> lines_lost{0};
    mutable std::mutex mutex;
    std::filesystem::path file;  // guarded by mutex
    std::string last_error;      // guarded by mutex; why the last line was lost
  };
  std::shared_ptr<const Health> health() const { return health_; }

 private:
  explicit RollingFileWriter(Config config) : config_(std::move(config)) {}
  void set_file(std::string name);
  void prune(const std::string& keep_name) const;
  struct Opened {
    int fd;
    std::string name;
  };
  std::expected<Opened, std::error_code> open_day(std::chrono::sys_days day) const;

  Config config_;
  std::chrono::sys_days day_{};
  std::string name_;
  int fd_ = -1;
  bool losing_ = false;
  std::shared_ptr<Health> health_ = std::make_shared<Health>();
};

// Writes through to another writer under a mutex, on the calling thread.
class LockedWriter final : public LineWriter {
 public:
  explicit LockedWriter(std::unique_ptr<LineWriter> target) : target_(std::move(target)) {}
  void write_line(TimePoint when, std::string_view line) override;

 private:
  std::mutex mutex_;
  std::unique_ptr<LineWriter> target_;
};

// Standard error, one whole line per write.
class StderrWriter final : public LineWriter {
 public:
  void write_line(TimePoint when, std::string_view line) override;

 private:
  std::mutex mutex_;
};

// A bounded queue drained by one dedicated thread into `target`. A caller
// only ever waits for the short queue lock, never for the target: when the
// queue already holds `capacity` lines (counting the ones the thread is
// still writing), the new line is dropped.
class NonBlockingWriter final : public LineWriter {
 public:
  explicit NonBlockingWriter(std::unique_ptr<LineWriter> target, std::size_t capacity);
  ~NonBlockingWriter() override;
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  void write_line(TimePoint when, std::string_view line) override;

  // Writes out the queued lines and stops the thread; later lines are
  // dropped. Idempotent.
  void shutdown();

  std::size_t capacity() const { return capacity_; }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run();

  std::unique_ptr<LineWriter> target_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<TimePoint, std::string>> queue_;
  bool closed_ = false;
  // Queued plus taken by the thread and not yet written.
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace kestrella_logging
