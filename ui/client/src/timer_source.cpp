/*
 * Supplies one-shot timers, either from Qt's event loop or from a clock moved by hand. The manual
 * source stores each wait with its due time, and fireNext() or advance() then runs waits in order
 * of due time. A wait whose context object has been destroyed is dropped without running.
 */
#include "kestrella_ui/client/timer_source.hpp"

#include <QTimer>

#include <algorithm>

namespace kestrella_ui {

void QtTimerSource::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  QTimer::singleShot(delay, context, std::move(fire));
}

void ManualTimerSource::singleShot(std::chrono::milliseconds delay, QObject* context, std::function<void()> fire) {
  requested_.push_back(delay);
  // The counter settles ties: two waits due at the same moment fire in the order they were asked
  // for.
  waits_.push_back(Wait{now_ + delay, counter_++, QPointer<QObject>(context), std::move(fire)});
}

std::size_t ManualTimerSource::pending() const {
  return static_cast<std::size_t>(
      std::count_if(waits_.begin(), waits_.end(), [](const Wait& w) { return !w.context.isNull(); }));
}

void ManualTimerSource::fire(Wait wait) {
  if (wait.context) wait.fire();
}

bool ManualTimerSource::fireNext() {
  std::erase_if(waits_, [](const Wait& w) { return w.context.isNull(); });
  if (waits_.empty()) return false;
  auto next = std::min_element(waits_.begin(), waits_.end(), [](const Wait& a, const Wait& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  Wait wait = std::move(*next);
  // The wait leaves the list before it runs, because its callback may call singleShot and so
  // invalidate the iterator.
  waits_.erase(next);
  now_ = std::max(now_, wait.due);
  fire(std::move(wait));
  return true;
}

void ManualTimerSource::advance(std::chrono::milliseconds by) {
  const auto target = now_ + by;
  for (;;) {
    std::erase_if(waits_, [](const Wait& w) { return w.context.isNull(); });
    auto next = std::min_element(waits_.begin(), waits_.end(), [](const Wait& a, const Wait& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == waits_.end() || next->due > target) break;
    Wait wait = std::move(*next);
    waits_.erase(next);
    // The clock stands at the due time while the callback runs. From 0, advance(100) fires a wait
    // due at 30, and a 50 ms timer started there fires at 80 in the same call.
    now_ = wait.due;
    fire(std::move(wait));
  }
  now_ = target;
}

}  // namespace kestrella_ui
