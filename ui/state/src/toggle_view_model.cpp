/*
 * Drives a button that makes Kestrella the system default or undoes it. toggle() sends one
 * request, waits, then asks what the default really is and stores the answer in the shared state.
 * The changed signal covers the title and whether the button can be used.
 */
#include "kestrella_ui/state/toggle_view_model.hpp"

#include <QCoroTimer>

#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

KestrellaToggleViewModel::KestrellaToggleViewModel(KestrellaState* state, QObject* parent)
    : QObject(parent), state_(state) {
  if (state != nullptr) {
    connect(state, &KestrellaState::isConnectedChanged, this, &KestrellaToggleViewModel::changed);
    connect(state, &KestrellaState::isKestrellaDefaultChanged, this, &KestrellaToggleViewModel::changed);
  }
}

bool KestrellaToggleViewModel::canToggle() const { return state_ && state_->isConnected() && !isToggling_; }

QString KestrellaToggleViewModel::buttonTitle() const {
  return state_ && state_->isKestrellaDefault() ? QStringLiteral("Disable Kestrella")
                                                : QStringLiteral("Enable Kestrella");
}

void KestrellaToggleViewModel::setToggling(bool value) {
  isToggling_ = value;
  emit changed();
}

QCoro::Task<void> KestrellaToggleViewModel::toggle() {
  QPointer<KestrellaToggleViewModel> self(this);
  // Either object may be destroyed during a suspension, so both are checked after each co_await.
  QPointer<KestrellaState> state = state_;
  if (!canToggle() || !state) co_return;
  // Set before the first suspension, so canToggle() refuses a second press meanwhile.
  setToggling(true);
  DeviceRequests* devices = state->deviceRequests();
  // Stands as the result when there is no requests object to ask.
  std::expected<void, RequestError> done = std::unexpected(RequestError{QStringLiteral("Not connected to daemon")});
  // One request, chosen before the suspension. (Not a conditional
  // expression with a co_await in each branch: the compiler in use resumes
  // into both branches, so one press disabled and then re-enabled.)
  if (devices != nullptr) {
    if (state->isKestrellaDefault()) {
      done = co_await devices->disableKestrella();
    } else {
      done = co_await devices->setKestrellaAsSystemDefault();
    }
  }
  if (!self || !state) co_return;
  if (!done) {
    state->setErrorMessage(QStringLiteral("Failed to toggle: ") + done.error().description);
    setToggling(false);
    co_return;
  }
  co_await QCoro::sleepFor(SETTLE_TIME);
  if (!self || !state) co_return;
  // Fetched again, because the earlier pointer may have become stale while suspended.
  devices = state->deviceRequests();
  std::expected<bool, RequestError> answer = std::unexpected(RequestError{QStringLiteral("Not connected to daemon")});
  if (devices != nullptr) answer = co_await devices->isKestrellaSystemDefault();
  if (!self || !state) co_return;
  if (answer) {
    state->setIsKestrellaDefault(*answer);
  } else {
    qCWarning(lcShell).noquote() << QStringLiteral("Failed to check if Kestrella is system default: ") +
                                        answer.error().description;
    // Without an answer the state counts as not default, so the button offers to enable.
    state->setIsKestrellaDefault(false);
  }
  setToggling(false);
}

}  // namespace kestrella_ui
