/*
 * Compares the time since the last passing attempt with the interval, reading time through now()
 * so that a supplied clock governs both the test and the stamp.
 */
#include "throttle.hpp"

#include <limits>

namespace kestrella_ui {

Throttle::Throttle(QObject* parent) : Throttle(0.1, {}, parent) {}

Throttle::Throttle(double interval, Clock clock, QObject* parent)
    : QObject(parent), interval_(interval), clock_(std::move(clock)) {}

void Throttle::setInterval(double seconds) {
  if (seconds == interval_) return;
  interval_ = seconds;
  emit intervalChanged();
}

std::chrono::steady_clock::time_point Throttle::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

double Throttle::secondsSinceLastExecution() const {
  if (!last_) return std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(now() - *last_).count();
}

bool Throttle::shouldExecute() {
  // Exactly one interval passes: with 0.1, 0.099 s is dropped and 0.1 s is not. Returning before
  // the stamp keeps dropped attempts from extending the wait.
  if (secondsSinceLastExecution() < interval_) return false;
  markExecuted();
  return true;
}

void Throttle::markExecuted() { last_ = now(); }

}  // namespace kestrella_ui
