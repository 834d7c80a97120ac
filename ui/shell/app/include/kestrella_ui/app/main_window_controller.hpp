#pragma once
// The main panel: one window holding the title strip and the main view,
// made on the first show and reused for the life of the process.
//
// Shown from the global shortcut it stays on top of other windows until it
// is hidden or stops being the active window; shown any other way it is an
// ordinary window. While it is shown, the application turning inactive (the
// user clicked into another application) hides it; clicks in the
// interface's own windows keep the application active, and so does a grab
// that leaves the input focus on the panel (the window manager moving or
// resizing it). Closing it with the window manager's close button only
// hides it. The panel has no frame of the window manager's: its title strip
// and its edges move and resize it (MainPanel.qml), and it keeps its place
// and size from one show to the next.

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>

class QQuickView;
class QWindow;

namespace kestrella_ui {

class KestrellaState;

// Tells the panel that the application stopped being the active one. The
// default follows QGuiApplication::applicationStateChanged.
class ApplicationActivity : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  static ApplicationActivity* system(QObject* parent);
 signals:
  void deactivated();
};

class MainWindowController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kWidth = 580;
  static constexpr int kHeight = 450;
  // The main view's least frame (550 × 350) under the title strip (34).
  static constexpr int kMinimumWidth = 550;
  static constexpr int kMinimumHeight = 350 + 34;

  // `activity` defaults to the system's; the controller does not own it.
  explicit MainWindowController(KestrellaState* state, ApplicationActivity* activity = nullptr,
                                QObject* parent = nullptr);
  ~MainWindowController() override;

  // Absent until the first show.
  QQuickView* panel() const { return panel_.get(); }
  // Shown and not minimised.
  bool isPanelVisible() const;
  // Whether the panel floats above other windows (shown by the shortcut).
  bool isOnTop() const;
  // How many click-outside monitors are installed (0 or 1); a panel shown
  // after being hidden installs it with its first frame.
  int clickOutsideMonitors() const { return monitor_ ? 1 : 0; }

  void show(bool fromHotKey);
  void hide();

 signals:
  void panelCreated();

 protected:
  // A close of the panel (its close button, Ctrl+W, the window manager's
  // close) hides it: the panel and its views are kept for the next show.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createPanel();
  void setOnTop(bool onTop);
  void installClickOutsideMonitor();
  void removeClickOutsideMonitor();

  QPointer<KestrellaState> state_;
  QPointer<ApplicationActivity> activity_;
  std::unique_ptr<QQuickView> panel_;
  QMetaObject::Connection monitor_;
  // The monitor of this show waits for the panel's next frame.
  bool monitorOnNextFrame_ = false;
};

}  // namespace kestrella_ui
