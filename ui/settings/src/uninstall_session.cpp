/*
 * Runs an uninstall as a coroutine, publishing progress text and ending in failed or completed.
 * start() leaves the idle phase and launches run(); failure returns to idle, so another start() is
 * accepted, while success stays completed and refuses one.
 */
#include "kestrella_ui/settings/uninstall_session.hpp"

#include <QMetaObject>

#include "kestrella_ui/client/settle.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

UninstallSession::UninstallSession(QObject* parent) : QObject(parent) {}

bool UninstallSession::start(KestrellaState* state) {
  if (phase_ != Phase::idle) return false;
  // Set before run(), which executes synchronously until it first suspends: with no uninstaller,
  // failed is emitted before start() returns true.
  phase_ = Phase::running;
  setProgress(QStringLiteral("Starting..."));
  (void)run(QPointer<KestrellaState>(state));
  return true;
}

void UninstallSession::setProgress(std::optional<QString> text) {
  if (text == progress_) return;
  progress_ = std::move(text);
  emit progressChanged();
}

QCoro::Task<void> UninstallSession::run(QPointer<KestrellaState> state) {
  const QPointer<UninstallSession> self(this);
  std::optional<QString> failure;
  if (!uninstaller_) {
    failure = QStringLiteral("No uninstaller available");
  } else {
    // Applied from the event loop, whichever thread reports.
    auto progress = [self](QString text) {
      if (!self) return;
      QMetaObject::invokeMethod(
          self.data(),
          [self, text] {
            // A queued report can arrive after the run has ended; the phase check stops it
            // replacing the final progress.
            if (self && self->phase_ == Phase::running) self->setProgress(text);
          },
          Qt::QueuedConnection);
    };
    auto running = detail::settleVoid(uninstaller_(progress));
    const auto done = co_await std::move(running);
    if (!done) failure = done.error();
  }
  // The session may be destroyed during the await, so members are off limits until this check.
  if (!self) co_return;
  if (failure) {
    // Idle before the signals, so a handler of failed can call start() again.
    phase_ = Phase::idle;
    setProgress(std::nullopt);
    emit failed(*failure);
    co_return;
  }
  setProgress(QStringLiteral("Finishing..."));
  SettingsViewModel::scheduleAppRemoval();
  if (state) state->connection().disconnect();
  phase_ = Phase::completed;
  emit completed();
}

}  // namespace kestrella_ui
