/*
 * Works out the name, status and spoken text of one application entry. The name comes from the
 * first source that has one: the daemon's metadata, the running process itself, a process it
 * belongs to, and at last the pid. The status puts reconnecting before the audio state, and the
 * last-seen time counts only for an inactive entry. Names are not kept here, so asking for one can
 * query the workspace each time.
 */
#include "kestrella_ui/state/app_entry.hpp"

#include <QStringList>
#include <QTimeZone>

#include "kestrella_ui/state/workspace.hpp"

namespace kestrella_ui {

namespace {

constexpr int PARENT_WALK_STEPS = 10;

}  // namespace

// Units are cut, not rounded: 90 s gives "1m ago" and 7199 s gives "1h ago". A time in the future
// gives a negative span and reads "Just now".
QString relativeTimeString(const QDateTime& at, const QDateTime& now) {
  const double elapsed = static_cast<double>(at.msecsTo(now)) / 1000.0;
  if (elapsed < 60) return QStringLiteral("Just now");
  if (elapsed < 3600) return QStringLiteral("%1m ago").arg(static_cast<qint64>(elapsed / 60));
  if (elapsed < 86400) return QStringLiteral("%1h ago").arg(static_cast<qint64>(elapsed / 3600));
  return QStringLiteral("%1d ago").arg(static_cast<qint64>(elapsed / 86400));
}

// The responsible process is tried first, then the ancestors from the nearest upwards. A process
// without a name is passed over.
std::optional<QString> responsibleAppName(std::uint32_t pid) {
  auto& workspace = Workspace::shared();
  if (const auto responsible = workspace.responsiblePid(pid)) {
    if (auto app = workspace.runningApplication(*responsible); app && app->localizedName) return app->localizedName;
  }
  std::uint32_t current = pid;
  for (int step = 0; step < PARENT_WALK_STEPS; ++step) {
    const auto parent = workspace.parentPid(current);
    if (!parent) break;
    current = *parent;
    // Pid 1 is an ancestor of nearly everything, so its name would say nothing about this process.
    if (current < 2) break;
    if (auto app = workspace.runningApplication(current); app && app->localizedName) return app->localizedName;
  }
  return std::nullopt;
}

QString AppEntry::name() const {
  if (info.metadata && info.metadata->appName) return QString::fromStdString(*info.metadata->appName);
  if (auto app = Workspace::shared().runningApplication(pid); app && app->localizedName) return *app->localizedName;
  if (auto owner = responsibleAppName(pid)) return *owner;
  return QStringLiteral("Process ") + QString::number(pid);
}

// None means an inactive entry whose last-seen time is unknown.
std::optional<AppStatus> AppEntry::status(const QDateTime& now) const {
  if (reconnecting) return AppStatus{AppStatus::Kind::reconnecting, {}};
  switch (audioState) {
    case AudioState::playing:
      return AppStatus{AppStatus::Kind::active, {}};
    case AudioState::idle:
      return AppStatus{AppStatus::Kind::idle, {}};
    case AudioState::inactive:
      break;
  }
  if (!info.metadata || !info.metadata->lastSeen) return std::nullopt;
  return AppStatus{AppStatus::Kind::lastPlayed,
                   relativeTimeString(QDateTime::fromSecsSinceEpoch(*info.metadata->lastSeen, QTimeZone::utc()), now)};
}

// A pinned, inactive entry gives "Pinned, last played 5m ago"; an unpinned one without a status
// gives an empty text.
QString AppEntry::accessibilityStatusText(const QDateTime& now) const {
  QStringList parts;
  if (info.settings.pinned) parts << QStringLiteral("Pinned");
  if (const auto current = status(now)) {
    switch (current->kind) {
      case AppStatus::Kind::active:
        parts << QStringLiteral("currently playing audio");
        break;
      case AppStatus::Kind::idle:
        parts << QStringLiteral("idle");
        break;
      case AppStatus::Kind::lastPlayed:
        parts << QStringLiteral("last played ") + current->lastPlayed;
        break;
      case AppStatus::Kind::reconnecting:
        parts << QStringLiteral("reconnecting");
        break;
    }
  }
  return parts.join(QStringLiteral(", "));
}

}  // namespace kestrella_ui
