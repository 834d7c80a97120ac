/*
 * Compares the application list in each daemon heartbeat with the coordinator's own list and asks
 * for a resync when the two keep differing. handleHeartbeat() first drops old sequence numbers,
 * then takes a shrinking uptime as a daemon restart, and only after that compares the lists.
 * Mismatches are counted over consecutive heartbeats; a match, a restart or a resync request sets
 * the count back to zero. The request goes out through onResyncNeeded, and mismatchText() words
 * the difference for the log.
 */
#include "kestrella_ui/state/health_monitor.hpp"

#include <QStringList>

#include <algorithm>
#include <bit>
#include <map>
#include <set>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"

namespace kestrella_ui::state {

namespace {

QString stateName(AudioState state) {
  switch (state) {
    case AudioState::playing:
      return QStringLiteral("playing");
    case AudioState::idle:
      return QStringLiteral("idle");
    case AudioState::inactive:
      return QStringLiteral("inactive");
  }
  return QStringLiteral("inactive");
}

// A std::set iterates in rising order, so pids 42 and 7 read "[7, 42]".
QString pidList(const std::set<std::uint32_t>& pids) {
  QStringList items;
  for (const auto pid : pids) items.push_back(QString::number(pid));
  return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString boolString(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// The first entry of each pid, and the pids seen more than once.
std::map<std::uint32_t, const HeartbeatAppEntry*> byPid(const std::vector<HeartbeatAppEntry>& list,
                                                        std::set<std::uint32_t>& duplicates) {
  // The map points into the list it was given, so that list must outlive it and stay unchanged
  // meanwhile.
  std::map<std::uint32_t, const HeartbeatAppEntry*> map;
  for (const auto& entry : list) {
    // emplace() leaves an existing entry alone and returns false for it, which is how the first
    // entry stays and the repeat is noticed.
    if (!map.emplace(entry.pid, &entry).second) duplicates.insert(entry.pid);
  }
  return map;
}

}  // namespace

HealthMonitor::HealthMonitor(KestrellaState* coordinator, int threshold)
    : mismatchThreshold(threshold), coordinator_(coordinator) {}

std::vector<HeartbeatAppEntry> HealthMonitor::localEntries() const {
  std::vector<HeartbeatAppEntry> local;
  if (!coordinator_) return local;
  const auto& apps = coordinator_->apps();
  local.reserve(static_cast<std::size_t>(apps.size()));
  for (const auto& entry : apps) {
    // The gain is kept as its raw bits, so the comparison is exact: 1.0 becomes 1065353216, and
    // the smallest rounding difference counts as a mismatch.
    local.push_back(HeartbeatAppEntry{entry.pid, std::bit_cast<std::uint32_t>(entry.info.settings.gain),
                                      entry.info.settings.mute, entry.audioState});
  }
  // The lists are compared position by position, so ours is put in pid order; a heartbeat in
  // another order would count as a mismatch. The stable sort keeps entries with the same pid in
  // the order of the application list.
  std::stable_sort(local.begin(), local.end(),
                   [](const HeartbeatAppEntry& a, const HeartbeatAppEntry& b) { return a.pid < b.pid; });
  return local;
}

void HealthMonitor::handleHeartbeat(const std::vector<HeartbeatAppEntry>& apps, std::uint64_t daemonUptimeSecs,
                                    std::uint64_t sequence) {
  if (!coordinator_) return;
  // A repeated number is dropped too: after 5, both 5 and 4 end here and touch neither the uptime
  // nor the mismatch count.
  if (sequence <= lastHeartbeatSequence) {
    qCDebug(lcUi).noquote()
        << QStringLiteral("Ignoring stale heartbeat %1 <= %2").arg(sequence).arg(lastHeartbeatSequence);
    return;
  }
  lastHeartbeatSequence = sequence;

  // Equal uptimes are no restart, since two heartbeats may fall in the same second; 120 followed
  // by 3 is one.
  if (daemonUptimeSecs < lastDaemonUptime) {
    qCWarning(lcUi).noquote() << QStringLiteral("Daemon restart detected (uptime %1s -> %2s), requesting resync")
                                     .arg(lastDaemonUptime)
                                     .arg(daemonUptimeSecs);
    // Stored before leaving: against the old 120, the next heartbeats with 4 and 5 seconds would
    // look like restarts as well.
    lastDaemonUptime = daemonUptimeSecs;
    consecutiveMismatches = 0;
    // A restart asks at once, without comparing the lists or waiting for the threshold.
    if (onResyncNeeded) onResyncNeeded();
    return;
  }
  lastDaemonUptime = daemonUptimeSecs;

  const auto local = localEntries();
  if (local == apps) {
    if (consecutiveMismatches > 0) {
      qCInfo(lcUi).noquote() << QStringLiteral("State now matches after %1 mismatch(es)").arg(consecutiveMismatches);
    }
    consecutiveMismatches = 0;
    return;
  }
  ++consecutiveMismatches;
  logMismatch(local, apps);
  // With a threshold of 3, the first two mismatches in a row are only logged; the third is logged
  // and asks for the resync.
  if (consecutiveMismatches >= mismatchThreshold) {
    qCWarning(lcUi).noquote() << "Mismatch threshold reached, triggering resync";
    // Set to zero before the callback runs, so the next request again needs a full run of
    // mismatches.
    consecutiveMismatches = 0;
    if (onResyncNeeded) onResyncNeeded();
  }
}

void HealthMonitor::logMismatch(const std::vector<HeartbeatAppEntry>& local,
                                const std::vector<HeartbeatAppEntry>& daemon) {
  // Printf form: a long line through the stream operator is copied in pieces.
  qCWarning(lcUi, "%s", qUtf8Printable(mismatchText(consecutiveMismatches, local, daemon)));
}

QString HealthMonitor::mismatchText(int count, const std::vector<HeartbeatAppEntry>& local,
                                    const std::vector<HeartbeatAppEntry>& daemon) {
  // These are the lengths of the lists, so a pid that appears twice counts twice here.
  QString text = QStringLiteral("State mismatch #%1: local=%2 apps, daemon=%3 apps")
                     .arg(count)
                     .arg(local.size())
                     .arg(daemon.size());
  std::set<std::uint32_t> localDuplicates;
  std::set<std::uint32_t> daemonDuplicates;
  const auto localMap = byPid(local, localDuplicates);
  const auto daemonMap = byPid(daemon, daemonDuplicates);

  std::set<std::uint32_t> localOnly;
  std::set<std::uint32_t> daemonOnly;
  // The differing pairs first, so the text is sized once: a heartbeat of
  // hundreds of differing entries makes one long line.
  std::vector<std::pair<const HeartbeatAppEntry*, const HeartbeatAppEntry*>> differing;
  // This pass finds the pids both sides have and those only we have; the pids only the daemon has
  // need the second pass over daemonMap below.
  for (const auto& [pid, entry] : localMap) {
    const auto other = daemonMap.find(pid);
    if (other == daemonMap.end()) {
      localOnly.insert(pid);
      continue;
    }
    const HeartbeatAppEntry& d = *other->second;
    if (entry->gainBits != d.gainBits || entry->mute != d.mute || entry->audioState != d.audioState) {
      differing.emplace_back(entry, &d);
    }
  }
  QString diffs;
  // The longest pair, with ten-digit pids and gains, comes to 123 characters including the
  // separator, so 140 for each means the text is not reallocated while it grows.
  diffs.reserve(static_cast<qsizetype>(differing.size()) * 140);
  auto describe = [&diffs](const HeartbeatAppEntry& e) {
    diffs += QLatin1String("(gain=");
    diffs += QString::number(e.gainBits);
    diffs += QLatin1String(", mute=");
    diffs += boolString(e.mute);
    diffs += QLatin1String(", audio=");
    diffs += stateName(e.audioState);
    diffs += QLatin1Char(')');
  };
  for (const auto& [ours, theirs] : differing) {
    // The separator goes before each pair but the first, which finds diffs still empty.
    if (!diffs.isEmpty()) diffs += QLatin1String("; ");
    diffs += QLatin1String("PID ");
    diffs += QString::number(ours->pid);
    diffs += QLatin1String(": local");
    describe(*ours);
    diffs += QLatin1String(" vs daemon");
    describe(*theirs);
  }
  for (const auto& [pid, entry] : daemonMap) {
    if (!localMap.contains(pid)) daemonOnly.insert(pid);
  }
  // Two lists without repeats that differ only in their order add nothing from here on, and the
  // text ends after the counts.
  if (!localOnly.empty()) text += QStringLiteral(", local-only PIDs: ") + pidList(localOnly);
  if (!daemonOnly.empty()) text += QStringLiteral(", daemon-only PIDs: ") + pidList(daemonOnly);
  if (!diffs.isEmpty()) text += QStringLiteral(", diffs: ") + diffs;
  // Each list should name a pid once; a repeated one is reported, and its
  // first entry is the one compared above.
  if (!localDuplicates.empty()) text += QStringLiteral(", duplicate local PIDs: ") + pidList(localDuplicates);
  if (!daemonDuplicates.empty()) text += QStringLiteral(", duplicate daemon PIDs: ") + pidList(daemonDuplicates);
  return text;
}

}  // namespace kestrella_ui::state
