#pragma once
// HealthMonitor compares each daemon heartbeat with the interface's own
// application list and asks for a full re-read (onResyncNeeded) when the
// daemon has restarted (its uptime fell) or three heartbeats in a row
// differed. It re-reads nothing itself. Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

#include "kestrella_ui/client/snapshots.hpp"

namespace kestrella_ui {

class KestrellaState;

}  // namespace kestrella_ui

namespace kestrella_ui::state {

class HealthMonitor : public QObject {
  Q_OBJECT

 public:
  explicit HealthMonitor(KestrellaState* coordinator, int mismatchThreshold = 3);

  void handleHeartbeat(const std::vector<HeartbeatAppEntry>& apps, std::uint64_t daemonUptimeSecs,
                       std::uint64_t sequence);
  // The warning line, "State mismatch #<n>: local=..., daemon=...".
  static QString mismatchText(int count, const std::vector<HeartbeatAppEntry>& local,
                              const std::vector<HeartbeatAppEntry>& daemon);
  // The local list as a heartbeat would carry it, sorted by pid.
  std::vector<HeartbeatAppEntry> localEntries() const;

  std::uint64_t lastDaemonUptime = 0;
  std::uint64_t lastHeartbeatSequence = 0;
  int consecutiveMismatches = 0;
  int mismatchThreshold = 3;
  std::function<void()> onResyncNeeded;

  // The three counters back to 0 (a lost or closed connection).
  void resetCounters() {
    lastDaemonUptime = 0;
    lastHeartbeatSequence = 0;
    consecutiveMismatches = 0;
  }

 private:
  void logMismatch(const std::vector<HeartbeatAppEntry>& local, const std::vector<HeartbeatAppEntry>& daemon);

  QPointer<KestrellaState> coordinator_;
};

}  // namespace kestrella_ui::state
