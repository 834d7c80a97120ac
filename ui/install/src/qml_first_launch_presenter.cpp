/*
 * Puts the installer's two QML windows on screen. The alert is a local view that blocks its caller
 * in a nested event loop until a button is clicked or the window is hidden, and its answer is read
 * from the root item. The progress window returns at once and lives on in progress_, which a later
 * call writes its text through and another closes and empties.
 */
#include "kestrella_ui/install/qml_first_launch_presenter.hpp"

#include <QEventLoop>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "kestrella_ui/client/logging.hpp"
#include "window_teardown.hpp"

namespace kestrella_ui {

namespace {

QString styleName(AlertStyle style) {
  switch (style) {
    case AlertStyle::informational:
      return QStringLiteral("informational");
    case AlertStyle::warning:
      return QStringLiteral("warning");
    case AlertStyle::critical:
      return QStringLiteral("critical");
  }
  return {};
}

}  // namespace

QmlFirstLaunchPresenter::QmlFirstLaunchPresenter() = default;
QmlFirstLaunchPresenter::~QmlFirstLaunchPresenter() = default;

int QmlFirstLaunchPresenter::runModal(const ApprovalAlert& alert) {
  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  view.setTitle(QStringLiteral("Kestrella"));
  view.setModality(Qt::ApplicationModal);
  view.setFlags(Qt::Dialog);
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  // Set before setSource, because the view applies initial properties while it creates the root
  // item.
  view.setInitialProperties({{QStringLiteral("messageText"), alert.messageText},
                             {QStringLiteral("informativeText"), alert.informativeText},
                             {QStringLiteral("buttons"), alert.buttons},
                             {QStringLiteral("alertStyle"), styleName(alert.style)}});
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Install/InstallerAlertView.qml")));
  // Without a root item there is nothing to connect to or read an answer from, so -1 is returned
  // before the loop starts.
  if (view.status() != QQuickView::Ready || view.rootObject() == nullptr) {
    qCCritical(lcUi()) << "The installer alert could not be shown:" << view.errors();
    return -1;
  }
  QEventLoop loop;
  // The signal is declared in QML, so it is connected by name; its index is dropped and read later
  // from chosenIndex.
  QObject::connect(view.rootObject(), SIGNAL(buttonClicked(int)), &loop, SLOT(quit()));
  // Closing the window answers as no button would.
  QObject::connect(&view, &QWindow::visibleChanged, &loop, [&loop](bool visible) {
    if (!visible) loop.quit();
  });
  view.show();
  view.raise();
  view.requestActivate();
  loop.exec();
  const int chosen = view.rootObject()->property("chosenIndex").toInt();
  // Hidden with its items before it goes, so that its destruction is told
  // to no assistive tool.
  prepareForDestruction(&view);
  return chosen;
}

void QmlFirstLaunchPresenter::showProgress() {
  progress_ = std::make_unique<QQuickView>();
  progress_->engine()->addImportPath(QStringLiteral("qrc:/"));
  progress_->setTitle(QStringLiteral("Installing..."));
  progress_->setResizeMode(QQuickView::SizeRootObjectToView);
  progress_->resize(400, 100);
  progress_->setSource(QUrl(QStringLiteral("qrc:/Kestrella/Install/InstallProgressView.qml")));
  progress_->show();
  progress_->raise();
  progress_->requestActivate();
}

void QmlFirstLaunchPresenter::setProgressText(const QString& text) {
  // Text that arrives before showProgress, after closeProgress or when the QML failed to load is
  // dropped.
  if (progress_ && progress_->rootObject()) progress_->rootObject()->setProperty("text", text);
}

void QmlFirstLaunchPresenter::closeProgress() {
  if (progress_) progress_->close();
  prepareForDestruction(progress_.get());
  progress_.reset();
}

}  // namespace kestrella_ui
