/*
 * Runs daemon requests as coroutines and turns a thrown ClientError into an error value, so
 * callers check a result instead of catching it. The two calls that switch the system default also
 * bring the UI state into line, but only after the daemon has accepted the change.
 */
#include "kestrella_ui/state/client_requests.hpp"

#include <QPointer>

#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui {

namespace {

RequestError describe(const ClientError& error) { return RequestError{QString::fromStdString(error.description())}; }

}  // namespace

ClientRequests::ClientRequests(DaemonClient& client, KestrellaState& state) : client_(client), state_(state) {}

QCoro::Task<std::expected<AppInfoMap, RequestError>> ClientRequests::list() {
  try {
    // Only ClientError becomes a RequestError; another exception type passes through to whoever
    // awaits the task.
    co_return co_await client_.list();
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

QCoro::Task<std::expected<void, RequestError>> ClientRequests::remove(std::uint32_t pid) {
  try {
    co_await client_.remove(pid);
    co_return std::expected<void, RequestError>{};
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

QCoro::Task<std::expected<void, RequestError>> ClientRequests::setKestrellaAsSystemDefault() {
  // The state can be destroyed while the coroutine is suspended, and the reference state_ cannot
  // show that. The QPointer turns null when the object goes, so it is tested before state_ is
  // used.
  QPointer<KestrellaState> state(&state_);
  try {
    co_await client_.setKestrellaAsSystemDefault();
    // The list is fetched after the switch so that it reflects the new default. If this fetch
    // fails the caller gets an error, although the switch itself went through.
    auto apps = co_await client_.list();
    if (state) state_.appList().replaceApps(apps);
    co_return std::expected<void, RequestError>{};
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

QCoro::Task<std::expected<void, RequestError>> ClientRequests::disableKestrella() {
  QPointer<KestrellaState> state(&state_);
  try {
    co_await client_.disableKestrella();
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
  if (state) {
    state_.setIsKestrellaDefault(false);
    // This is a copy, so the changed entries reach the state only through setApps, which must come
    // before the sections are rebuilt and sorted.
    QList<AppEntry> apps = state_.apps();
    for (auto& entry : apps) entry.audioState = AudioState::inactive;
    state_.setApps(apps);
    state_.appList().updateSections();
    state_.appList().sortApps();
  }
  co_return std::expected<void, RequestError>{};
}

QCoro::Task<std::expected<bool, RequestError>> ClientRequests::isKestrellaSystemDefault() {
  try {
    co_return co_await client_.isKestrellaSystemDefault();
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

}  // namespace kestrella_ui
