#include "kestrella_ui/app/main_window_controller.hpp"

#include "kestrella_ui/state/connection_manager.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "window_teardown.hpp"

namespace kestrella_ui {

namespace {

// Whether the X input focus is still on one of this process's windows. A
// pointer or keyboard grab (the window manager moving or resizing the
// panel, Alt+drag) tells the window it lost the focus, although the focus
// stays where it was; a click into another application moves it.
bool inputFocusStaysHere() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  xcb_connection_t* connection = x11->connection();
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  if (reply == nullptr) return false;
  const xcb_window_t focus = reply->focus;
  std::free(reply);
  if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
  const QWindowList windows = QGuiApplication::allWindows();
  return std::any_of(windows.begin(), windows.end(), [focus](QWindow* window) {
    return window->handle() != nullptr && window->isVisible() && window->winId() == focus;
  });
}

}  // namespace

ApplicationActivity* ApplicationActivity::system(QObject* parent) {
  auto* activity = new ApplicationActivity(parent);
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, activity, [activity](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) return;
    if (inputFocusStaysHere()) {
      qCInfo(lcShell).noquote() << QStringLiteral("Focus held by a grab, not lost to another application");
      return;
    }
    emit activity->deactivated();
  });
  return activity;
}

MainWindowController::MainWindowController(KestrellaState* state, ApplicationActivity* activity, QObject* parent)
    : QObject(parent), state_(state), activity_(activity ? activity : ApplicationActivity::system(this)) {}

MainWindowController::~MainWindowController() {
  removeClickOutsideMonitor();
  // Its menus closed and its items hidden before they go, so that their
  // destruction is told to no assistive tool.
  prepareForDestruction(panel_.get());
}

bool MainWindowController::isPanelVisible() const {
  return panel_ && panel_->isVisible() && !panel_->windowStates().testFlag(Qt::WindowMinimized);
}

bool MainWindowController::isOnTop() const { return panel_ && panel_->flags().testFlag(Qt::WindowStaysOnTopHint); }

void MainWindowController::createPanel() {
  panel_ = std::make_unique<QQuickView>();
  // The modules' qmldir files live in the resources, under qrc:/Kestrella.
  panel_->engine()->addImportPath(QStringLiteral("qrc:/"));
  panel_->setResizeMode(QQuickView::SizeRootObjectToView);
  panel_->setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(state_.data())}});
  panel_->setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MainPanel.qml")));
  if (panel_->status() == QQuickView::Error) {
    for (const auto& error : panel_->errors()) qCWarning(lcShell).noquote() << error.toString();
  }
  // A popup of the tray, without the window manager's frame: the panel's
  // own strip carries the icon, the name and the menu. The title names the
  // window for the window list and for assistive tools.
  panel_->setFlag(Qt::FramelessWindowHint, true);
  panel_->setTitle(QStringLiteral("Kestrella"));
  panel_->setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
  panel_->resize(kWidth, kHeight);
  if (QScreen* screen = panel_->screen()) {
    const QRect area = screen->availableGeometry();
    panel_->setPosition(area.center() - QPoint(kWidth / 2, kHeight / 2));
  }
  // The moment the user first sees the panel: its first frame on screen.
  auto* view = panel_.get();
  auto first = std::make_shared<QMetaObject::Connection>();
  // (Delivered on this thread: calls already queued find it disconnected.)
  *first = connect(view, &QQuickWindow::frameSwapped, this, [first] {
    if (!*first) return;
    QObject::disconnect(*first);
    *first = {};
    qCInfo(lcShell).noquote() << QStringLiteral("Main panel drawn");
  });
  // The click-outside monitor of a show starts with the panel's first frame
  // of that show (see show()).
  connect(view, &QQuickWindow::frameSwapped, this, [this] {
    if (!monitorOnNextFrame_) return;
    monitorOnNextFrame_ = false;
    installClickOutsideMonitor();
  });
  // A minimised panel is put away by the user, not left behind by a click
  // elsewhere: nothing watches for the focus leaving until it shows again.
  connect(panel_.get(), &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (state == Qt::WindowMinimized) {
      qCInfo(lcShell).noquote() << QStringLiteral("Main panel minimised");
      removeClickOutsideMonitor();
    }
  });
  panel_->installEventFilter(this);
  // Losing key status drops the panel back to an ordinary window.
  connect(panel_.get(), &QWindow::activeChanged, this, [this] {
    if (panel_ && !panel_->isActive()) setOnTop(false);
  });
  emit panelCreated();
}

void MainWindowController::setOnTop(bool onTop) {
  if (!panel_ || isOnTop() == onTop) return;
  panel_->setFlag(Qt::WindowStaysOnTopHint, onTop);
}

void MainWindowController::show(bool fromHotKey) {
  // A user looking at the panel wants the daemon: a reconnect cycle that
  // gave up starts afresh.
  if (state_) state_->connection().reconnectIfGivenUp();
  if (!panel_) createPanel();
  const bool wasVisible = isPanelVisible();
  setOnTop(fromHotKey);
  // A minimised panel comes back where it was.
  if (panel_->windowStates().testFlag(Qt::WindowMinimized))
    panel_->setWindowStates(panel_->windowStates() & ~Qt::WindowMinimized);
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
  qCInfo(lcShell).noquote() << (fromHotKey ? QStringLiteral("Main panel shown by the shortcut")
                                           : QStringLiteral("Main panel shown"));

  removeClickOutsideMonitor();
  // A panel that was hidden watches for the focus leaving only from its
  // first frame on: by then it is on screen and has asked for the focus.
  // The window system tells of a focus lost some time after it went, and
  // on a busy machine the focus-out of the last hide comes after this
  // show; it must not close the panel just opened.
  if (wasVisible) {
    installClickOutsideMonitor();
  } else {
    monitorOnNextFrame_ = true;
  }
}

void MainWindowController::hide() {
  if (state_) state_->setActiveSheet(std::nullopt);
  if (panel_) {
    panel_->hide();
    setOnTop(false);
  }
  removeClickOutsideMonitor();
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (panel_ && watched == panel_.get() && event->type() == QEvent::Close) {
    event->ignore();
    qCInfo(lcShell).noquote() << QStringLiteral("Main panel closed");
    hide();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void MainWindowController::installClickOutsideMonitor() {
  removeClickOutsideMonitor();
  if (!activity_) return;
  QPointer<MainWindowController> self(this);
  monitor_ = connect(activity_, &ApplicationActivity::deactivated, this, [self] {
    QTimer::singleShot(0, self, [self] {
      if (!self) return;
      // Minimising gives the focus away too.
      if (self->panel_ && self->panel_->windowStates().testFlag(Qt::WindowMinimized)) return;
      qCInfo(lcShell).noquote() << QStringLiteral("Main panel hidden: another application has the focus");
      self->hide();
    });
  });
}

void MainWindowController::removeClickOutsideMonitor() {
  monitorOnNextFrame_ = false;
  if (monitor_) disconnect(monitor_);
  monitor_ = {};
}

}  // namespace kestrella_ui
