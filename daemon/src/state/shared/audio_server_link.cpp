/*
 * Holds what the daemon knows about its exchange with the audio server: how long a call has gone
 * unanswered, whether the server counts as responding, the default last announced and the last
 * readings. Each method takes the one mutex briefly and stores or copies a value. The verdict
 * itself is reached by the caller of set_responding, which can draw on waiting().
 */
#include "kestrella_daemon/state/shared/audio_server_link.hpp"

namespace kestrella_daemon::state::shared {

void AudioServerLink::set_executor(asio::any_io_executor executor) {
  std::lock_guard lock(mutex_);
  executor_ = std::move(executor);
}

std::optional<asio::any_io_executor> AudioServerLink::executor() const {
  std::lock_guard lock(mutex_);
  return executor_;
}

void AudioServerLink::call_started(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  // Keeps the earliest start: with a call open since second 2, another at second 5 leaves 2 in
  // place.
  if (!unanswered_since_) unanswered_since_ = at;
}

void AudioServerLink::call_returned(bool answered) {
  std::lock_guard lock(mutex_);
  // A call that returns without an answer leaves the wait running.
  if (answered) unanswered_since_.reset();
}

std::optional<AudioServerLink::Clock::duration> AudioServerLink::waiting(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!unanswered_since_) return std::nullopt;
  // A start later than now counts as zero, not as a negative wait.
  return now > *unanswered_since_ ? now - *unanswered_since_ : Clock::duration::zero();
}

bool AudioServerLink::responding() const {
  std::lock_guard lock(mutex_);
  return responding_;
}

std::uint64_t AudioServerLink::stalled_ms() const {
  std::lock_guard lock(mutex_);
  return stalled_ms_;
}

bool AudioServerLink::set_responding(bool responding, std::uint64_t stalled_ms) {
  std::lock_guard lock(mutex_);
  // Returns true only on a flip, while stalled_ms is refreshed on each call and zeroed when
  // responding.
  const bool changed = responding_ != responding;
  responding_ = responding;
  stalled_ms_ = responding ? 0 : stalled_ms;
  return changed;
}

bool AudioServerLink::announce_default(const std::string& uid) {
  std::lock_guard lock(mutex_);
  // Repeating the last announced uid returns false, so a caller can skip duplicates.
  if (announced_default_ == uid) return false;
  announced_default_ = uid;
  return true;
}

void AudioServerLink::remember(Readings readings) {
  std::lock_guard lock(mutex_);
  readings_ = std::move(readings);
}

std::optional<AudioServerLink::Readings> AudioServerLink::remembered() const {
  std::lock_guard lock(mutex_);
  return readings_;
}

}  // namespace kestrella_daemon::state::shared
