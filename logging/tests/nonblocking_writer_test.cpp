#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_logging/line_writer.hpp"

namespace kestrella_logging {
namespace {

// A target that records lines and, while closed, holds the writer thread
// inside its first write: a disk that stopped answering.
class GatedTarget final : public LineWriter {
 public:
  void write_line(TimePoint, std::string_view line) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.emplace_back(line);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(NonBlockingWriter, DropsNewLinesWhenFullWithoutWaitingForTheTarget) {
  auto target_owner = std::make_unique<GatedTarget>();
  GatedTarget* target = target_owner.get();
  NonBlockingWriter writer(std::move(target_owner), 4);

  writer.write_line({}, "line 0\n");
  ASSERT_TRUE(target->wait_entered());  // the thread is stuck on line 0

  // The target is blocked: had any of these calls waited for it, the test
  // would never get past this loop.
  for (int i = 1; i <= 20; ++i) writer.write_line({}, "line " + std::to_string(i) + "\n");
  // Line 0 still counts against the capacity while it is being written, so
  // three more fit and the other seventeen are dropped.
  EXPECT_EQ(writer.dropped(), 17u);

  target->open();
  writer.shutdown();
  // The oldest lines survive; the new ones were dropped.
  EXPECT_EQ(target->lines(), (std::vector<std::string>{"line 0\n", "line 1\n", "line 2\n", "line 3\n"}));

  // After shutdown nothing is queued any more.
  writer.write_line({}, "too late\n");
  EXPECT_EQ(writer.dropped(), 18u);
  EXPECT_EQ(target->lines().size(), 4u);
}

TEST(NonBlockingWriter, ShutdownWritesOutEverythingQueuedInOrder) {
  auto target_owner = std::make_unique<GatedTarget>();
  GatedTarget* target = target_owner.get();
  target->open();
  NonBlockingWriter writer(std::move(target_owner), 10000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 500; ++i) writer.write_line({}, std::to_string(t) + ":" + std::to_string(i) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  writer.shutdown();
  EXPECT_EQ(writer.dropped(), 0u);
  const auto lines = target->lines();
  ASSERT_EQ(lines.size(), 2000u);
  // Each thread's lines keep their order.
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    const int t = line[0] - '0';
    EXPECT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]++) + "\n");
  }
}

}  // namespace
}  // namespace kestrella_logging
