#pragma once
// Where the interface's timed waits come from. The managers never start a
// QTimer themselves: every wait (reconnect back-off, repair settling, resync
// time-out, banner auto-dismiss, wake delay) asks a TimerSource, so tests
// can run whole schedules in compressed time with a ManualTimerSource.
//
//   timers.singleShot(500ms, this, [this, generation] { ... });
//
// The callback runs on the main thread, from the event loop, never inside
// singleShot(); it is dropped when `context` is destroyed first.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <vector>

namespace kestrella_ui {

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) = 0;
};

// The real clock (QTimer::singleShot).
class QtTimerSource final : public TimerSource {
 public:
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;
};

// A clock that moves only when the test says so. Every wait is recorded
// (requested()), so a test can read the schedule a flow asked for.
class ManualTimerSource final : public TimerSource {
 public:
  void singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) override;

  // Moves the clock forward and fires, in time order, every wait that falls
  // due (waits started by a firing callback included when they fall due).
  // Callbacks run directly from advance(), one after the other.
  void advance(std::chrono::milliseconds by);
  // Fires the earliest pending wait, whatever its delay; false when none.
  bool fireNext();
  std::chrono::milliseconds now() const { return now_; }
  // Every delay asked for, in order.
  const std::vector<std::chrono::milliseconds>& requested() const { return requested_; }
  void clearRequested() { requested_.clear(); }
  std::size_t pending() const;

 private:
  struct Wait {
    std::chrono::milliseconds due;
    std::uint64_t order;
    QPointer<QObject> context;
    std::function<void()> fire;
  };
  void fire(Wait wait);
  std::chrono::milliseconds now_{0};
  std::uint64_t counter_ = 0;
  std::vector<Wait> waits_;
  std::vector<std::chrono::milliseconds> requested_;
};

}  // namespace kestrella_ui
