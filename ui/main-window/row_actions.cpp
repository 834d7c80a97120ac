/*
 * Turns gestures on an application row into requests to the state's services. Apart from
 * openApplication(), the calls from QML cast the object they get to a state and start a coroutine
 * from the anonymous namespace. Those coroutines hold the state by QPointer and test it before
 * use, since it may go while a reply is pending. Ignoring an application also reports its outcome
 * as a notification. Opening one runs directly, through a launcher shared by the whole process.
 */
#include "row_actions.hpp"

#include <QPointer>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"

namespace kestrella_ui {

namespace {

// Built on first use and returned by reference, so that setLauncher() can replace it for later
// calls.
Launcher& launcher() {
  static Launcher l = detachedLauncher();
  return l;
}

// Null or an object of another type gives null, which the callers take as nothing to do.
KestrellaState* asState(QObject* object) { return qobject_cast<KestrellaState*>(object); }

QCoro::Task<void> sendMute(QPointer<KestrellaState> state, std::uint32_t pid, bool mute) {
  if (state == nullptr || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setMute(pid, mute);
}

QCoro::Task<void> sendPinned(QPointer<KestrellaState> state, std::uint32_t pid, bool pinned) {
  if (state == nullptr || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setPinned(pid, pinned);
}

QCoro::Task<void> removeFromList(QPointer<KestrellaState> state, std::uint32_t pid) {
  if (!state) co_return;
  co_await state->appList().removeApp(pid);
}

QCoro::Task<void> resetInOrder(QPointer<KestrellaState> state, std::uint32_t pid) {
  if (state == nullptr || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setVolume(pid, 1.0f);
  // Tested again because the state or its requests may have gone during the wait; the unmute is
  // then left out.
  if (state == nullptr || state->volumeRequests() == nullptr) co_return;
  co_await state->volumeRequests()->setMute(pid, false);
}

// The name is taken by value because it is used after the wait, when the caller's string may be
// gone.
QCoro::Task<void> ignoreAndTell(QPointer<KestrellaState> state, std::uint32_t pid, QString name) {
  if (state == nullptr || state->volumeRequests() == nullptr) co_return;
  const auto outcome = co_await state->volumeRequests()->setIgnored(pid, true);
  // Without the state there is nowhere left to show the outcome.
  if (!state) co_return;
  if (!outcome) {
    state->connection().showNotification(QStringLiteral("Failed to ignore app: ") + outcome.error().description,
                                         AppNotification::NotificationType::error, std::nullopt);
    co_return;
  }
  // The button may be pressed long after this coroutine has ended, so the action carries a weak
  // pointer of its own.
  QPointer<KestrellaState> weak = state;
  NotificationAction manage{QStringLiteral("Manage"), [weak] {
                              if (!weak) return;
                              SettingsWindows& windows = settingsWindows();
                              windows.show(weak.data());
                              const int apps = windows.tabIndex(QStringLiteral("Apps"));
                              // With a negative index no tab is selected, but the window has been
                              // shown all the same.
                              if (apps >= 0) windows.selectTab(apps);
                            }};
  state->connection().showNotification(name + QStringLiteral(" ignored"), AppNotification::NotificationType::info,
                                       std::move(manage));
}

}  // namespace

void RowActions::setMute(QObject* state, quint32 pid, bool mute) {
  // Runs on by itself; the handle may go.
  sendMute(QPointer<KestrellaState>(asState(state)), pid, mute);
}

void RowActions::setPinned(QObject* state, quint32 pid, bool pinned) {
  sendPinned(QPointer<KestrellaState>(asState(state)), pid, pinned);
}

void RowActions::resetToDefaults(QObject* state, quint32 pid) { resetToDefaults(asState(state), pid); }

// Returns the task so that a caller can await the end of both requests; the overload for QML drops
// it.
QCoro::Task<void> RowActions::resetToDefaults(KestrellaState* state, std::uint32_t pid) {
  return resetInOrder(QPointer<KestrellaState>(state), pid);
}

void RowActions::remove(QObject* state, quint32 pid) { removeFromList(QPointer<KestrellaState>(asState(state)), pid); }

void RowActions::ignore(QObject* state, quint32 pid, const QString& name) { ignore(asState(state), pid, name); }

QCoro::Task<void> RowActions::ignore(KestrellaState* state, std::uint32_t pid, QString name) {
  return ignoreAndTell(QPointer<KestrellaState>(state), pid, std::move(name));
}

void RowActions::openApplication(QObject* object, quint32 pid) {
  KestrellaState* state = asState(object);
  if (!state) return;
  // The first entry with this pid is opened; an unknown pid does nothing.
  for (const auto& entry : state->apps()) {
    if (entry.pid == pid) {
      kestrella_ui::openApplication(entry.info.metadata, launcher());
      return;
    }
  }
}

// An empty launcher brings back the detached default.
void RowActions::setLauncher(Launcher l) { launcher() = l ? std::move(l) : detachedLauncher(); }

}  // namespace kestrella_ui
