/*
 * Connects one row's volume slider to the application state. Drag values go out through a
 * throttle, and the value at release is sent without it. While a gesture lasts, the row's pid is
 * held in the list manager's set for its section, and gains arriving from outside are ignored. A
 * timer ends the hold shortly after release, and a new gesture cancels that timer's effect.
 */
#include "app_row_view_model.hpp"

#include <cmath>

#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

QtTimerSource& realTimers() {
  static QtTimerSource timers;
  return timers;
}

constexpr std::chrono::milliseconds kInteractionEnd{200};

// Takes its arguments by value because it outlives the caller. The state may be destroyed while
// the first request is awaited, so it is checked again before the unmute.
QCoro::Task<void> sendVolume(QPointer<KestrellaState> state, std::uint32_t pid, float gain, bool unmute) {
  if (!state || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setVolume(pid, gain);
  if (!unmute || !state || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setMute(pid, false);
}

}  // namespace

// Rounds to whole hundredths: 0.333 becomes 0.33. NaN and infinity give 1.0, the unchanged volume.
float gainForSliderValue(double value) {
  if (!std::isfinite(value)) return 1.0f;
  return static_cast<float>(std::round(value * 100.0) / 100.0);
}

AppRowViewModel::AppRowViewModel(QObject* parent) : QObject(parent), throttle_(0.1), timers_(&realTimers()) {}

AppRowViewModel::AppRowViewModel(std::uint32_t pid, KestrellaState* state, float gain, QObject* parent)
    : AppRowViewModel(parent) {
  pid_ = pid;
  state_ = state;
  sliderValue_ = static_cast<double>(gain);
}

void AppRowViewModel::setSliderValue(double value) {
  if (value == sliderValue_) return;
  sliderValue_ = value;
  emit sliderValueChanged();
}

void AppRowViewModel::setPid(std::uint32_t pid) {
  if (pid == pid_) return;
  pid_ = pid;
  emit pidChanged();
}

QObject* AppRowViewModel::appState() const { return state_.data(); }

void AppRowViewModel::setAppState(QObject* state) {
  auto* typed = qobject_cast<KestrellaState*>(state);
  if (typed == state_.data()) return;
  state_ = typed;
  emit appStateChanged();
}

void AppRowViewModel::setTimers(TimerSource* timers, Throttle::Clock clock) {
  timers_ = timers != nullptr ? timers : &realTimers();
  throttle_.setClock(std::move(clock));
}

void AppRowViewModel::setIsInteracting(bool value) {
  if (value == isInteracting_) return;
  isInteracting_ = value;
  emit isInteractingChanged();
}

QCoro::Task<void> AppRowViewModel::setVolume(double value, bool unmute) {
  return sendVolume(state_, pid_, gainForSliderValue(value), unmute);
}

void AppRowViewModel::send(double value, bool unmute) {
  // Runs on by itself; the handle may go.
  sendVolume(state_, pid_, gainForSliderValue(value), unmute);
}

void AppRowViewModel::setInteracting(bool interacting, bool inSaved) {
  // Tells a pending end, through the flag it shares, to do nothing. Without this, grabbing the
  // slider again within 200 ms would have the old end release the new gesture.
  if (endCancelled_) *endCancelled_ = true;
  endCancelled_.reset();
  KestrellaState* state = state_.data();
  if (interacting) {
    setIsInteracting(true);
    if (state == nullptr) return;
    auto& list = state->appList();
    (inSaved ? list.interactingInSaved() : list.interactingInPlaying()).insert(pid_);
    list.updateSections();
    return;
  }
  // The end runs even when the row (and this model) is gone by then, so a
  // row removed mid-gesture does not leave its pid held for good.
  auto cancelled = std::make_shared<bool>(false);
  endCancelled_ = cancelled;
  QPointer<AppRowViewModel> self(this);
  QPointer<KestrellaState> weakState(state);
  // Copied now, as the row may be gone or show another pid when the timer fires.
  const std::uint32_t pid = pid_;
  // The state is the context when there is one, so the timer is not tied to the row's lifetime.
  QObject* context = state != nullptr ? static_cast<QObject*>(state) : this;
  timers_->singleShot(kInteractionEnd, context, [self, weakState, pid, inSaved, cancelled] {
    if (*cancelled) return;
    if (self) self->endCancelled_.reset();
    KestrellaState* s = weakState.data();
    if (s == nullptr) {
      if (self) self->setIsInteracting(false);
      return;
    }
    bool listed = false;
    for (const auto& entry : s->apps()) {
      if (entry.pid == pid) {
        listed = true;
        break;
      }
    }
    if (!listed) return;
    if (self) self->setIsInteracting(false);
    auto& list = s->appList();
    (inSaved ? list.interactingInSaved() : list.interactingInPlaying()).erase(pid);
    list.updateSections();
  });
}

// A value refused by the throttle is dropped, not queued; editingChanged() makes up for it at the
// end.
void AppRowViewModel::dragValue(double value, bool unmute) {
  if (!throttle_.shouldExecute()) return;
  send(value, unmute);
}

void AppRowViewModel::editingChanged(bool editing, bool unmute, bool inSaved) {
  setInteracting(editing, inSaved);
  // Sends the stored slider value, so setSliderValue() must have received the final position
  // before this call.
  if (!editing) send(sliderValue_, unmute);
}

void AppRowViewModel::gainChangedFromOutside(double gain) {
  // Still true for 200 ms after release, so a late echo of an earlier value does not make the
  // slider jump back.
  if (isInteracting_) return;
  setSliderValue(gain);
}

}  // namespace kestrella_ui
