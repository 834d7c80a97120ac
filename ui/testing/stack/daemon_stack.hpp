#pragma once
// DaemonStack: the real system for Qt Quick Tests of the views. QML gets a
// KestrellaState connected to a real daemon (on the platform stand-in, in a
// private tree) and a probe of what the daemon and the audio host see.
//
//   import Kestrella.TestStack
//   TestCase {
//       function initTestCase() { verify(DaemonStack.start()) }
//       function cleanupTestCase() { DaemonStack.stop() }
//       // DaemonStack.appState is what views take as their appState
//       const pid = DaemonStack.play("Music", "org.example.music", 330)
//       DaemonStack.send({command: "set", pid: pid, pinned: true})
//       tryCompare(DaemonStack, "...")  // or tryVerify(() => DaemonStack.gain(pid) === 1.5)
//   }
//
// Link the module into a kestrella_qml_test (DEPS kestrella_ui_test_stack)
// and give the test the e2e label and the kestrella_e2e_stack lock. One
// stack per program; stop() (or the program's end) tears it down.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

class QQmlEngine;
class QJSEngine;

namespace kestrella_e2e {
class Stack;
class LineClient;
using Json = nlohmann::json;
}  // namespace kestrella_e2e

namespace kestrella_ui {
class KestrellaState;
class PreferencesManager;
}  // namespace kestrella_ui

namespace kestrella_ui::testing {

class DaemonStack : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QObject* appState READ appState NOTIFY startedChanged)
  Q_PROPERTY(bool started READ started NOTIFY startedChanged)

 public:
  static DaemonStack& shared();
  static DaemonStack* create(QQmlEngine*, QJSEngine*);
  ~DaemonStack() override;

  QObject* appState() const;
  bool started() const { return stack_ != nullptr; }

  // Starts the audio host (one speaker "spk"), the daemon (automatic
  // output management off) and a state connected through its connection
  // manager; true once the state is connected.
  Q_INVOKABLE bool start();
  Q_INVOKABLE void stop();

  // Starts a player as an application with that name and bundle, playing a
  // tone on the virtual device; its pid once the interface lists it, or 0.
  Q_INVOKABLE int play(const QString& appName, const QString& bundleId, double frequency);
  // Stops a player with SIGSTOP (the daemon then sees it stop playing).
  Q_INVOKABLE bool pause(int pid);
  // A request from another client; true when the daemon answered "ok".
  Q_INVOKABLE bool send(const QVariantMap& request);
  // The same, giving the whole reply (status, data) as an object.
  Q_INVOKABLE QVariantMap request(const QVariantMap& request);
  // The daemon's settings for a pid ("list"): gain (NaN when unknown),
  // mute and whether the daemon lists it at all.
  Q_INVOKABLE double gain(int pid);
  Q_INVOKABLE bool muted(int pid);
  Q_INVOKABLE bool listed(int pid);
  // A tone's level in what the speaker played over the last half second
  // (dBFS; -200 for silence, NaN when the host did not answer).
  Q_INVOKABLE double toneDbfs(double frequency);
  // An observer connection counts the daemon's pushes of a type (for a
  // pid, or any pid with 0) from the last resetPushes() on; each call
  // first collects what arrived.
  Q_INVOKABLE void resetPushes();
  Q_INVOKABLE int pushCount(const QString& type, int pid = 0);
  // Those pushes themselves, oldest first, as objects.
  Q_INVOKABLE QVariantList pushes(const QString& type, int pid = 0);
  // Where a picture named `name` goes: <build>/ui/shots/<name>.png (the
  // folder made), for grabImage(item).save(...).
  Q_INVOKABLE QString shotPath(const QString& name) const;
  // Replaces the main panel's selection (what the toolbar acts on).
  Q_INVOKABLE void select(const QVariantList& pids);
  // Kills the daemon with SIGKILL, as a crash would (it is not restarted).
  Q_INVOKABLE void killDaemon();
  // Shows an in-app banner through the connection manager: type "error",
  // "warning" or "info"; with a non-empty actionLabel its action adds one to
  // notificationActionRuns.
  Q_INVOKABLE void notify(const QString& type, const QString& message, const QString& actionLabel = {});
  Q_INVOKABLE int notificationActionRuns() const { return actionRuns_; }

 signals:
  void startedChanged();

 private:
  DaemonStack() = default;
  void collectPushes();

  std::unique_ptr<kestrella_e2e::Stack> stack_;
  std::unique_ptr<kestrella_e2e::LineClient> control_;
  std::unique_ptr<kestrella_e2e::LineClient> observer_;
  std::unique_ptr<QObject> holder_;  // private preferences folder and the state
  KestrellaState* state_ = nullptr;
  std::vector<kestrella_e2e::Json> pushes_;
  int actionRuns_ = 0;
};

}  // namespace kestrella_ui::testing
