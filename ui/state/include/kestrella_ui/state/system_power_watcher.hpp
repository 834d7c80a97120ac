#pragma once
// The system's sleep and wake notifications for the interface. A helper
// thread registers for the platform's power notifications and runs their
// run loop; "will sleep" is acknowledged there at once, and each message is
// forwarded to the main thread as a signal.

#include <QObject>

#include <memory>

namespace kestrella_ui::state {

class SystemPowerWatcher : public QObject {
  Q_OBJECT

 public:
  explicit SystemPowerWatcher(QObject* parent = nullptr);
  ~SystemPowerWatcher() override;
  // Whether the registration succeeded (known once start() returned).
  bool isWatching() const;

 signals:
  void willSleep();
  void didWake();

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace kestrella_ui::state
