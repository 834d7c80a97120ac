#pragma once
// Keeps a continuously changing value from being sent more often than once
// per interval: shouldExecute() passes when at least `interval` has gone by
// since the last attempt that passed, and then stamps now. There is no
// trailing send; the caller sends the final value itself when the gesture
// ends. Main thread only, so the test and the stamp are one step.

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

namespace kestrella_ui {

class Throttle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double interval READ interval WRITE setInterval NOTIFY intervalChanged)

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Interval 0.1 s, as every user of the interface makes it.
  explicit Throttle(QObject* parent = nullptr);
  // `interval` in seconds; `clock` replaces the steady clock (tests).
  explicit Throttle(double interval, Clock clock = {}, QObject* parent = nullptr);

  double interval() const { return interval_; }
  void setInterval(double seconds);

  Q_INVOKABLE bool shouldExecute();
  // The last passing attempt; none (the distant past) until the first.
  std::optional<std::chrono::steady_clock::time_point> lastExecutionTime() const { return last_; }
  // Seconds since the last passing attempt; infinity before the first.
  double secondsSinceLastExecution() const;
  // Stamps now as the last execution, as a caller that made its own test.
  void markExecuted();
  // Replaces the clock (tests); an empty one means the steady clock.
  void setClock(Clock clock) { clock_ = std::move(clock); }

 signals:
  void intervalChanged();

 private:
  std::chrono::steady_clock::time_point now() const;

  double interval_ = 0.1;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace kestrella_ui
