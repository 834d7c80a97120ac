/*
 * Joins a daemon client to the shell's state in both directions. Pushes and connection changes
 * come in through callbacks and are written to the state and its application list. Requests go out
 * as coroutines that await the client and turn a thrown ClientError into a returned error or into
 * the state's error message. Settings from a push and from a set reply take the same path into the
 * list. The link refers to client and state without owning them, so work that resumes after an
 * await has to consider that the state may be gone.
 */
#include "kestrella_ui/daemon_link.hpp"

#include <QPointer>

#include <type_traits>

#include "kestrella_ui/app_list_manager.hpp"
#include "kestrella_ui/kestrella_state.hpp"
#include "kestrella_ui/selection_manager.hpp"

namespace kestrella_ui {

namespace {

// Keeps only the description text, so callers of the request methods deal with a RequestError
// value and not with the client's exception type.
RequestError describe(const ClientError& error) { return RequestError{QString::fromStdString(error.description())}; }

}  // namespace

DaemonLink::DaemonLink(DaemonClient& client, KestrellaState& state, Handlers handlers)
    : client_(client), state_(state), handlers_(handlers) {
  // Both callbacks capture this, so they must not outlive the link; the destructor clears them.
  // Without Handlers::install the client's callbacks stay as they were.
  if (handlers_ == Handlers::install) {
    client_.onNotificationReceived = [this](const ClientNotification& push) { handleNotification(push); };
    client_.onConnectionStatusChanged = [this](bool connected) { handleConnectionStatus(connected); };
  }
  // Owned by the state, the link is installed by the state itself.
  if (handlers_ == Handlers::install) state_.setServices(this, this, this);
}

DaemonLink::~DaemonLink() {
  // Mirrors the constructor: a link that installed no callbacks must not clear those that belong
  // to someone else.
  if (handlers_ == Handlers::install) {
    client_.onNotificationReceived = nullptr;
    client_.onConnectionStatusChanged = nullptr;
  }
  // Only services of this link are taken back (a test may have put others).
  if (state_.appListRequests() == this) state_.setServices(nullptr, nullptr, nullptr);
}

void DaemonLink::handleConnectionStatus(bool connected) {
  state_.setIsConnected(connected);
  if (!connected) {
    // The next connection's first snapshot fills the list whatever its
    // sequence (a restarted daemon counts from 0 again).
    state_.appList().connectionStarted();
    // Only the selection is emptied here; the rows stay in the list until a later update replaces
    // them.
    state_.selectionManager().clear();
  }
}

void DaemonLink::handleNotification(const ClientNotification& push) {
  auto& list = state_.appList();
  // The branch is picked at compile time for each alternative of the variant. An alternative
  // without a branch still compiles and is ignored, so a new kind of push needs its own branch
  // here.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ClientNotification::SettingsRemoved>) {
          list.handleSettingsRemoved(p.pid);
        } else if constexpr (std::is_same_v<T, ClientNotification::SettingsMigrated>) {
          list.handleSettingsMigrated(p.oldPid, p.newPid, p.settings, p.metadata);
        } else if constexpr (std::is_same_v<T, ClientNotification::AudioStarted>) {
          list.handleAudioStarted(p.pid);
        } else if constexpr (std::is_same_v<T, ClientNotification::AudioIdle>) {
          list.handleAudioIdle(p.pid);
        } else if constexpr (std::is_same_v<T, ClientNotification::AudioStopped>) {
          list.handleAudioStopped(p.pid);
        } else if constexpr (std::is_same_v<T, ClientNotification::MetadataUpdated>) {
          list.handleMetadataUpdated(p.pid, p.metadata);
        } else if constexpr (std::is_same_v<T, ClientNotification::AllSettingsReset>) {
          list.handleAllSettingsReset();
          state_.selectionManager().clear();
        } else if constexpr (std::is_same_v<T, ClientNotification::SettingsUpdated>) {
          applySettings(p.pid, p.settings);
        } else if constexpr (std::is_same_v<T, ClientNotification::AppListSnapshotPush>) {
          list.handleAppListSnapshot(p.snapshot);
        } else if constexpr (std::is_same_v<T, ClientNotification::FullStateSnapshotPush>) {
          // The three master values are set whatever the snapshot's sequence; only the application
          // list below is subject to the sequence check.
          state_.setMasterVolume(p.snapshot.masterVolume);
          state_.setMasterMute(p.snapshot.masterMute);
          state_.setIsKestrellaDefault(p.snapshot.isKestrellaDefault);
          // Repacked as an app-list snapshot so that both kinds share one ordering rule: the first
          // after a connection starts is applied, later ones only with a greater sequence. After
          // sequence 7, another 7 is dropped and 8 is taken.
          list.handleAppListSnapshot(AppListSnapshot{p.snapshot.apps, p.snapshot.sequence, "connect"});
        } else if constexpr (std::is_same_v<T, ClientNotification::MasterVolumeChanged>) {
          state_.setMasterVolume(p.volume);
        } else if constexpr (std::is_same_v<T, ClientNotification::MasterMuteChanged>) {
          state_.setMasterMute(p.mute);
        }
      },
      push.value);
}

// Used for SettingsUpdated pushes and for replies to sendSet, so one change may arrive twice; the
// second pass writes the same settings to the row that is already there.
void DaemonLink::applySettings(std::uint32_t pid, const AppSettings& settings) {
  auto& list = state_.appList();
  // A copy is edited and stored back with setApps, so the state sees one finished list and no
  // half-made change.
  QList<AppEntry> apps = state_.apps();
  bool found = false;
  for (auto& entry : apps) {
    if (entry.pid == pid) {
      entry.info.settings = settings;
      found = true;
      break;
    }
  }
  // Settings can arrive for a pid that has no row yet. The new row starts without metadata and as
  // inactive, until other pushes fill these in.
  if (!found) {
    apps.push_back(AppEntry::make(pid, AppInfo{settings, std::nullopt, std::nullopt},
                                  list.iconCache().icon(pid, std::nullopt, false), AudioState::inactive));
  }
  state_.setApps(apps);
  // Has to follow setApps, because the derived sections are built from the stored list.
  list.updateSections();
}

QCoro::Task<std::expected<AppInfoMap, RequestError>> DaemonLink::list() {
  // The await sits inside the try because the client's error is thrown when the coroutine resumes.
  // Exceptions other than ClientError are not turned into a result.
  try {
    co_return co_await client_.list();
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

QCoro::Task<std::expected<void, RequestError>> DaemonLink::remove(std::uint32_t pid) {
  try {
    co_await client_.remove(pid);
    co_return std::expected<void, RequestError>{};
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

// The one path for gain, mute and pinned changes. Each caller fills one optional and leaves the
// others empty; the outcome goes into the state, as the task itself returns nothing.
QCoro::Task<void> DaemonLink::sendSet(std::uint32_t pid, std::optional<float> gain, std::optional<bool> mute,
                                      std::optional<bool> pinned, QString failure) {
  // Taken before the await, while the state is known to exist; it turns null if the state is
  // destroyed in the meantime.
  QPointer<KestrellaState> state(&state_);
  std::optional<std::pair<std::uint32_t, AppSettings>> reply;
  std::optional<QString> error;
  try {
    reply = co_await client_.set(pid, gain, mute, pinned);
  } catch (const ClientError& e) {
    error = QString::fromStdString(e.description());
  }
  // Checked before either outcome is handled, since both write to the state. The state owns the
  // link, so after its end the members of this object must not be touched either.
  if (!state) co_return;
  if (error) {
    // The prefix names the failed action: "Failed to set mute: " and "timeout" become "Failed to
    // set mute: timeout". The row keeps its old settings.
    state_.setErrorMessage(failure + *error);
    co_return;
  }
  if (reply) applySettings(reply->first, reply->second);
  // A success also removes the message an earlier failure left behind.
  state_.setErrorMessage(std::nullopt);
}

QCoro::Task<void> DaemonLink::setVolume(std::uint32_t pid, float gain) {
  return sendSet(pid, gain, std::nullopt, std::nullopt, QStringLiteral("Failed to set volume: "));
}
QCoro::Task<void> DaemonLink::setMute(std::uint32_t pid, bool mute) {
  return sendSet(pid, std::nullopt, mute, std::nullopt, QStringLiteral("Failed to set mute: "));
}
QCoro::Task<void> DaemonLink::setPinned(std::uint32_t pid, bool pinned) {
  return sendSet(pid, std::nullopt, std::nullopt, pinned, QStringLiteral("Failed to set pinned: "));
}

QCoro::Task<std::expected<void, RequestError>> DaemonLink::setKestrellaAsSystemDefault() {
  QPointer<KestrellaState> state(&state_);
  try {
    co_await client_.setKestrellaAsSystemDefault();
    auto apps = co_await client_.list();
    // The list is fetched again after the switch and replaces the rows, provided the state
    // outlived both awaits.
    if (state) state_.appList().replaceApps(apps);
    co_return std::expected<void, RequestError>{};
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

QCoro::Task<std::expected<void, RequestError>> DaemonLink::disableKestrella() {
  QPointer<KestrellaState> state(&state_);
  try {
    co_await client_.disableKestrella();
  } catch (const ClientError& error) {
    // Returns before any state is changed, so a failed request leaves the default flag and the
    // rows as they were.
    co_return std::unexpected(describe(error));
  }
  if (state) {
    state_.setIsKestrellaDefault(false);
    QList<AppEntry> apps = state_.apps();
    // No new list is fetched here; every row is marked inactive locally instead.
    for (auto& entry : apps) entry.audioState = AudioState::inactive;
    state_.setApps(apps);
    state_.appList().updateSections();
    state_.appList().sortApps();
  }
  co_return std::expected<void, RequestError>{};
}

// The answer and the failure stay apart: false means the daemon said no, an error means the
// question was not answered.
QCoro::Task<std::expected<bool, RequestError>> DaemonLink::isKestrellaSystemDefault() {
  try {
    co_return co_await client_.isKestrellaSystemDefault();
  } catch (const ClientError& error) {
    co_return std::unexpected(describe(error));
  }
}

}  // namespace kestrella_ui
