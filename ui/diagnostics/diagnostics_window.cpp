#include "diagnostics_window.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSettings>

#include <algorithm>

#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/diagnostics/diagnostics_view_model.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "window_teardown.hpp"

namespace kestrella_ui {

namespace {
constexpr auto kFrameKey = "DiagnosticsWindow";

std::unique_ptr<QSettings> openSettings(const QString& file) {
  if (file.isEmpty()) return std::make_unique<QSettings>();
  return std::make_unique<QSettings>(file, QSettings::IniFormat);
}
}  // namespace

DiagnosticsWindowController& DiagnosticsWindowController::shared() {
  static auto* controller = new DiagnosticsWindowController();
  return *controller;
}

void DiagnosticsWindowController::install() {
  setDiagnosticsWindows(&shared());
  // The shared controller lives on past the application: a window still
  // open when it quits goes with the event loop, in the order a screen
  // reader's bridge survives.
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &shared(), [] { shared().destroyWindow(); });
}

void DiagnosticsWindowController::destroyWindow() { delete release(); }

QQuickView* DiagnosticsWindowController::release() {
  if (!window_) return nullptr;
  QQuickView* view = window_.data();
  view->removeEventFilter(this);
  window_.clear();
  viewModel_.clear();
  // The view, its view model and its runner go with its dialogs closed and
  // its items hidden first, so that their destruction is told to no
  // assistive tool.
  prepareForDestruction(view);
  return view;
}

DiagnosticsWindowController::DiagnosticsWindowController(QString settingsFile, DiagnosticsManager* manager,
                                                         QObject* parent)
    : QObject(parent), settingsFile_(std::move(settingsFile)), manager_(manager) {}

DiagnosticsWindowController::~DiagnosticsWindowController() {
  destroyWindow();
  delete viewModel_.data();
}

DiagnosticsViewModel* DiagnosticsWindowController::viewModel() const { return viewModel_.data(); }

void DiagnosticsWindowController::show(KestrellaState* state) {
  if (window_) {
    window_->show();
    window_->raise();
    window_->requestActivate();
    return;
  }
  if (!state) return;
  DiagnosticsManager& manager = manager_ ? *manager_ : DiagnosticsManager::shared();
  auto* viewModel = new DiagnosticsViewModel(*state, manager);
  auto* view = new QQuickView();
  // The modules' QML files are in the resources.
  view->engine()->addImportPath(QStringLiteral("qrc:/"));
  view->setTitle(QStringLiteral("Kestrella Diagnostics"));
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
  view->setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(viewModel)},
                              {QStringLiteral("installerTestPanel"), QVariant(installerTestPanel_.toString())}});
  view->setSource(QUrl(QStringLiteral("qrc:/Kestrella/Diagnostics/DiagnosticsView.qml")));
  viewModel->setParent(view);

  // The saved frame, when there is one and it lies on a screen; one below
  // the minimum is replaced by the default size. A new window, and one
  // whose frame would leave the screen (its title bar out of reach), opens
  // centred, fully on screen.
  QRect frame(0, 0, kWidth, kHeight);
  bool centre = true;
  const auto settings = openSettings(settingsFile_);
  const QRect saved = settings->value(QLatin1String(kFrameKey)).toRect();
  if (saved.isValid()) {
    frame = saved;
    if (frame.width() < kMinimumWidth || frame.height() < kMinimumHeight) {
      frame.setSize(QSize(kWidth, kHeight));
    } else {
      const QList<QScreen*> screens = QGuiApplication::screens();
      centre = std::none_of(screens.cbegin(), screens.cend(),
                            [&](const QScreen* screen) { return screen->availableGeometry().contains(frame); });
    }
  }
  if (centre) {
    const QScreen* screen = view->screen() ? view->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, kWidth, kHeight);
    frame.setSize(frame.size().boundedTo(area.size()).expandedTo(QSize(kMinimumWidth, kMinimumHeight)));
    frame.moveCenter(area.center());
  }
  view->setGeometry(frame);
  view->installEventFilter(this);
  window_ = view;
  viewModel_ = viewModel;
  view->show();
  view->raise();
  view->requestActivate();
}

void DiagnosticsWindowController::saveFrame() const {
  if (!window_) return;
  const auto settings = openSettings(settingsFile_);
  settings->setValue(QLatin1String(kFrameKey), window_->geometry());
}

bool DiagnosticsWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.data()) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        if (window_->isVisible()) saveFrame();
        break;
      case QEvent::Close:
        saveFrame();
        forget();
        break;
      default:
        break;
    }
  }
  return QObject::eventFilter(watched, event);
}

void DiagnosticsWindowController::forget() {
  QQuickView* view = release();
  if (!view) return;
  // Deleted once the close is done.
  view->deleteLater();
  emit windowClosed();
}

}  // namespace kestrella_ui
