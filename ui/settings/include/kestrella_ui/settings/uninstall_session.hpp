#pragma once
// One uninstallation for the whole application. It is started from the
// Advanced tab but belongs to no window: closing the settings window while
// it runs leaves it running, and it still ends the way every successful
// uninstallation ends (the bundle's removal scheduled, the daemon
// connection closed, "Uninstall Complete" shown, the process gone). The
// view models of the tabs only mirror it: a window opened later shows the
// running step, or the completion. Main thread only.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace kestrella_ui {

class KestrellaState;

class UninstallSession : public QObject {
  Q_OBJECT

 public:
  // The uninstaller: reports one text per step, throws on failure.
  using Uninstaller = std::function<QCoro::Task<void>(std::function<void(QString)> progress)>;

  enum class Phase {
    idle,       // nothing started, or the last run failed
    running,    // the uninstaller's steps, then "Finishing..."
    completed,  // everything removed: the application only waits to quit
  };

  explicit UninstallSession(QObject* parent = nullptr);

  void setUninstaller(Uninstaller uninstaller) { uninstaller_ = std::move(uninstaller); }

  // Starts the uninstallation with the app state whose connection it closes
  // at the end. Only one runs: while one runs or after it completed this
  // does nothing and returns false.
  bool start(KestrellaState* state);

  Phase phase() const { return phase_; }
  // The current step's text while running; none otherwise.
  const std::optional<QString>& progress() const { return progress_; }

 signals:
  void progressChanged();
  // Back to idle: the description of what went wrong.
  void failed(const QString& description);
  // The removal is scheduled and the connection closed.
  void completed();

 private:
  QCoro::Task<void> run(QPointer<KestrellaState> state);
  void setProgress(std::optional<QString> text);

  Uninstaller uninstaller_;
  Phase phase_ = Phase::idle;
  std::optional<QString> progress_;
};

}  // namespace kestrella_ui
