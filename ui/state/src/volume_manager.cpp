/*
 * Carries volume, mute, pin and ignore requests to the daemon client and folds its replies and
 * pushes into the shared state. Each per-application request stamps its pid in pendingSetRequests
 * before it is sent. While that stamp is young, handleSettingsUpdated drops pushes for the pid, so
 * the reply decides what the entry shows; success erases the stamp. Requests are coroutines that
 * may outlive the state, so they look at it again after each suspension before touching any
 * member. Changes to the list are made on a copy, stored with setApps, and only then passed on to
 * the list manager.
 */
#include "kestrella_ui/state/volume_manager.hpp"

#include "kestrella_ui/client/kestrella_error.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui::state {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// Takes the number of a Change, as sendSet casts it, so the enumerators must keep volume at 0 and
// mute at 1; any other number reads as pinned.
QString failurePrefix(int change) {
  switch (change) {
    case 0:
      return QStringLiteral("Failed to set volume: ");
    case 1:
      return QStringLiteral("Failed to set mute: ");
    default:
      return QStringLiteral("Failed to set pinned: ");
  }
}

QString describe(const ClientError& error) { return QString::fromStdString(error.description()); }

}  // namespace

// A null client is allowed: each request tests for it before its first call.
VolumeManager::VolumeManager(KestrellaState* coordinator, DaemonClient* client)
    : coordinator_(coordinator), client_(client) {}

// --- Per-application requests ---

QCoro::Task<void> VolumeManager::setVolume(std::uint32_t pid, float gain) {
  return sendSet(pid, gain, std::nullopt, std::nullopt, Change::volume);
}

QCoro::Task<void> VolumeManager::setMute(std::uint32_t pid, bool mute) {
  return sendSet(pid, std::nullopt, mute, std::nullopt, Change::mute);
}

QCoro::Task<void> VolumeManager::setPinned(std::uint32_t pid, bool pinned) {
  return sendSet(pid, std::nullopt, std::nullopt, pinned, Change::pinned);
}

// The wrappers fill exactly one of the three optionals; an empty one leaves that field out of the
// request. The change only picks the wording of an error message.
QCoro::Task<void> VolumeManager::sendSet(std::uint32_t pid, std::optional<float> gain, std::optional<bool> mute,
                                         std::optional<bool> pinned, Change change) {
  // The manager lives as long as the state: once the state is gone after a
  // suspension, so is `this`.
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  // Stamped before the call suspends, so that a push arriving ahead of the reply already finds it.
  // A second request for the same pid renews the time.
  pendingSetRequests[pid] = now();
  std::optional<std::pair<std::uint32_t, AppSettings>> reply;
  std::optional<QString> error;
  try {
    if (client_ == nullptr) throw DaemonError::notConnected();
    reply = co_await client_->set(pid, gain, mute, pinned, std::nullopt);
  } catch (const ClientError& e) {
    error = describe(e);
  }
  // This test has to come before any member is used, on the error path too. Until here only locals
  // of the coroutine frame are read.
  if (!state) co_return;
  if (error) {
    state->setErrorMessage(failurePrefix(int(change)) + *error);
    co_return;
  }
  // If the entry has left the list meanwhile, this does nothing: a reply to a set never adds an
  // entry.
  if (reply) applySettings(reply->first, reply->second);
  pendingSetRequests.erase(pid);
  state->setErrorMessage(std::nullopt);
}

QCoro::Task<std::expected<void, RequestError>> VolumeManager::setIgnored(std::uint32_t pid, bool ignored) {
  return sendIgnored(pid, ignored);
}

// Reports a failure twice: as the state's error message and as the returned error, which the
// caller gets even when the state is gone.
QCoro::Task<std::expected<void, RequestError>> VolumeManager::sendIgnored(std::uint32_t pid, bool ignored) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state)
    co_return std::unexpected(RequestError{QString::fromStdString(KestrellaError::notConnected().description())});
  pendingSetRequests[pid] = now();
  // Ignoring an app also unpins it in the same request. Un-ignoring leaves the pin out, so it asks
  // for no change there.
  const std::optional<bool> pinned = ignored ? std::optional<bool>(false) : std::nullopt;
  std::optional<std::pair<std::uint32_t, AppSettings>> reply;
  std::optional<QString> error;
  try {
    if (client_ == nullptr) throw DaemonError::notConnected();
    reply = co_await client_->set(pid, std::nullopt, std::nullopt, pinned, ignored);
  } catch (const ClientError& e) {
    error = describe(e);
  }
  if (error) {
    if (state) state->setErrorMessage(QStringLiteral("Failed to ignore app: ") + *error);
    co_return std::unexpected(RequestError{*error});
  }
  // The daemon has accepted the request by now, so this still counts as success; only the local
  // update is dropped.
  if (!state) co_return {};
  // Ignoring leaves the list to the next push; un-ignoring brings the entry
  // back at once, also when it has left the list meanwhile.
  if (reply && !ignored) {
    const auto [replyPid, settings] = *reply;
    // Looked up after the reply, since the list may have changed during the wait. applySettings
    // skips an unknown pid and appendEntry does not look for an existing one, so the choice is
    // made here.
    bool present = false;
    for (const auto& entry : state->apps()) present = present || entry.pid == replyPid;
    if (present) {
      applySettings(replyPid, settings);
    } else {
      appendEntry(replyPid, settings);
      qCInfo(lcUi).noquote() << QStringLiteral("Restored app from unignore for PID %1").arg(replyPid);
    }
  }
  pendingSetRequests.erase(pid);
  state->setErrorMessage(std::nullopt);
  co_return {};
}

// --- Master volume and mute ---

QCoro::Task<DaemonClient::MasterVolume> VolumeManager::getMasterVolume() { return fetchMasterVolume(); }

// Unlike the setters, this leaves errors to the awaiting caller and sets no error message.
QCoro::Task<DaemonClient::MasterVolume> VolumeManager::fetchMasterVolume() {
  if (!coordinator_) throw KestrellaError::notConnected();
  if (client_ == nullptr) throw DaemonError::notConnected();
  co_return co_await client_->getMasterVolume();
}

QCoro::Task<void> VolumeManager::setMasterVolume(float volume) { return sendMasterVolume(volume); }

QCoro::Task<void> VolumeManager::sendMasterVolume(float volume) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  // Set before the request goes out and kept if it fails; sendMasterMute stamps the same field.
  lastInternalVolumeChangeTime = now();
  std::optional<QString> error;
  try {
    if (client_ == nullptr) throw DaemonError::notConnected();
    co_await client_->setMasterVolume(volume);
  } catch (const ClientError& e) {
    error = describe(e);
  }
  if (!state) co_return;
  if (error) {
    state->setErrorMessage(QStringLiteral("Failed to set master volume: ") + *error);
    co_return;
  }
  // Stores the requested value, as the call hands back none. After a failure the state keeps its
  // former volume.
  state->setMasterVolume(volume);
  state->setErrorMessage(std::nullopt);
}

QCoro::Task<void> VolumeManager::setMasterMute(bool mute) { return sendMasterMute(mute); }

QCoro::Task<void> VolumeManager::sendMasterMute(bool mute) {
  QPointer<KestrellaState> state = coordinator_;
  if (!state) co_return;
  lastInternalVolumeChangeTime = now();
  std::optional<QString> error;
  try {
    if (client_ == nullptr) throw DaemonError::notConnected();
    co_await client_->setMasterMute(mute);
  } catch (const ClientError& e) {
    error = describe(e);
  }
  if (!state) co_return;
  if (error) {
    state->setErrorMessage(QStringLiteral("Failed to set master mute: ") + *error);
    co_return;
  }
  state->setMasterMute(mute);
  state->setErrorMessage(std::nullopt);
}

// --- Pushes ---

void VolumeManager::handleSettingsUpdated(std::uint32_t pid, const AppSettings& settings) {
  KestrellaState* state = coordinator_.data();
  if (state == nullptr) return;
  if (const auto pending = pendingSetRequests.find(pid); pending != pendingSetRequests.end()) {
    const double elapsed = std::chrono::duration<double>(now() - pending->second).count();
    // Elapsed time is in seconds. A push inside the window is dropped, not queued; one that comes
    // exactly at the limit is processed.
    if (elapsed < pendingRequestTimeout) {
      qCDebug(lcUi).noquote()
          << QStringLiteral("Skipping settingsUpdated notification for PID %1 - pending request in progress").arg(pid);
      return;
    }
    pendingSetRequests.erase(pending);
    qCDebug(lcUi).noquote() << QStringLiteral(
                                   "Processing settingsUpdated for PID %1 - pending request timed out after %2s")
                                   .arg(pid)
                                   .arg(QString::number(elapsed, 'f', 1));
  }
  AppListManager& list = state->appList();
  const bool interacting = list.interactingInPlaying().contains(pid) || list.interactingInSaved().contains(pid);
  // Pushes come as often as any client sends "set": a line for each is
  // only for debugging.
  qCDebug(lcUi).noquote() << QStringLiteral("Received settingsUpdated for PID %1: added=%2, gain=%3")
                                 .arg(pid)
                                 .arg(boolText(settings.added))
                                 .arg(QString::number(settings.gain));

  QList<AppEntry> apps = state->apps();
  qsizetype at = -1;
  for (qsizetype i = 0; i < apps.size(); ++i) {
    if (apps[i].pid == pid) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    appendEntry(pid, settings);
    qCDebug(lcUi).noquote() << QStringLiteral("Created new entry from settingsUpdated for PID %1: added=%2")
                                   .arg(pid)
                                   .arg(boolText(settings.added));
    return;
  }

  AppSettings& current = apps[at].info.settings;
  // The same settings again change nothing: no store, no sort.
  if (current == settings) return;
  // Read before the entry is overwritten, because current refers into it.
  const bool wasAdded = current.added;
  const std::optional<std::string> bundleId = apps[at].bundleId();
  // During an interaction only the three flags are taken over. With a stored gain of 0.4, a push
  // of gain 0.9 and pinned true leaves 0.4 and sets the pin.
  if (interacting) {
    current.added = settings.added;
    current.pinned = settings.pinned;
    current.ignored = settings.ignored;
  } else {
    current = settings;
  }
  // Must precede the list manager calls below: they are handed no list, so the edited copy has to
  // be in the state first.
  state->setApps(apps);
  if (interacting) {
    qCDebug(lcUi).noquote()
        << QStringLiteral("Partial settings update for PID %1 - skipping gain/mute during interaction").arg(pid);
  }
  if (wasAdded != settings.added) {
    qCInfo(lcUi).noquote() << QStringLiteral("Updated existing entry for PID %1: added %2->%3")
                                  .arg(pid)
                                  .arg(boolText(wasAdded), boolText(settings.added));
  }
  // Runs only on the step from not added to added; a new gain on an entry already added does not
  // trigger it.
  if (!wasAdded && settings.added) list.removeDeadDuplicates(bundleId, pid);
  if (interacting) {
    qCDebug(lcUi).noquote() << QStringLiteral("Skipping sortApps for PID %1 - interaction in progress").arg(pid);
    // The sections still learn the new flags.
    list.updateSections();
  } else {
    list.sortApps();
  }
}

void VolumeManager::handleMasterVolumeChanged(float volume) {
  KestrellaState* state = coordinator_.data();
  if (state == nullptr) return;
  qCDebug(lcUi).noquote() << QStringLiteral("Master volume changed: %1").arg(QString::number(volume));
  state->setMasterVolume(volume);
}

void VolumeManager::handleMasterMuteChanged(bool mute) {
  KestrellaState* state = coordinator_.data();
  if (state == nullptr) return;
  qCDebug(lcUi).noquote() << QStringLiteral("Master mute changed: %1").arg(boolText(mute));
  state->setMasterMute(mute);
}

// Replaces all settings of the first entry with this pid, even during an interaction, and updates
// the sections without sorting.
void VolumeManager::applySettings(std::uint32_t pid, const AppSettings& settings) {
  KestrellaState* state = coordinator_.data();
  if (state == nullptr) return;
  QList<AppEntry> apps = state->apps();
  for (auto& entry : apps) {
    if (entry.pid != pid) continue;
    const AppSettings old = entry.info.settings;
    entry.info.settings = settings;
    state->setApps(apps);
    state->appList().updateSections();
    qCDebug(lcUi).noquote() << QStringLiteral("Applied settings: mute %1->%2, gain %3->%4, added %5->%6")
                                   .arg(boolText(old.mute), boolText(settings.mute))
                                   .arg(QString::number(old.gain), QString::number(settings.gain))
                                   .arg(boolText(old.added), boolText(settings.added));
    return;
  }
}

// Callers must have checked that the pid is not listed, or it would appear twice.
void VolumeManager::appendEntry(std::uint32_t pid, const AppSettings& settings) {
  KestrellaState* state = coordinator_.data();
  if (state == nullptr) return;
  AppListManager& list = state->appList();
  QList<AppEntry> apps = state->apps();
  // Only the pid and its settings are known here, so the icon is asked for by pid alone and both
  // audio states start inactive.
  apps.push_back(AppEntry::make(pid, AppInfo{settings, std::nullopt, AudioState::inactive},
                                list.iconCache().icon(pid, std::nullopt, false), AudioState::inactive));
  state->setApps(apps);
  list.updateSections();
  list.sortApps();
}

}  // namespace kestrella_ui::state
