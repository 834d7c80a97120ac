#include "settings_window_controller.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QStringList>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/devices/device_management_view_model.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "window_teardown.hpp"

namespace kestrella_ui {

namespace {

const QStringList& tabLabels() {
  static const QStringList labels{QStringLiteral("General"), QStringLiteral("Appearance"), QStringLiteral("Apps"),
                                  QStringLiteral("Devices"), QStringLiteral("Advanced")};
  return labels;
}

// The window's remembered frame, under its autosave name.
constexpr const char* kFrameGroup = "SettingsWindow";

}  // namespace

SettingsWindowController::SettingsWindowController() {
  QObject::connect(&session_, &UninstallSession::completed, &session_, [this] { uninstallCompleted(); });
}

void SettingsWindowController::uninstallCompleted() {
  // The alert lives on the Advanced tab: a window closed meanwhile is
  // built again for it, and brought to the front either way.
  show(state_.data());
  selectTab(tabIndex(SettingsTab::advanced));
}

SettingsWindowController& SettingsWindowController::shared() {
  static SettingsWindowController controller;
  return controller;
}

void SettingsWindowController::install() { setSettingsWindows(&shared()); }

int SettingsWindowController::tabIndex(const QString& tab) const { return static_cast<int>(tabLabels().indexOf(tab)); }

int SettingsWindowController::selectedTab() const { return window_ ? window_->property("currentIndex").toInt() : -1; }

void SettingsWindowController::selectTab(int index) {
  if (!window_ || index < 0 || index >= tabLabels().size()) return;
  window_->setProperty("currentIndex", index);
}

QQmlEngine& SettingsWindowController::engine() {
  if (!engine_) {
    auto* own = new QQmlEngine(qApp);
    // The static modules' qmldir files live under qrc:/Kestrella/<Name>.
    own->addImportPath(QStringLiteral("qrc:/"));
    engine_ = own;
  }
  return *engine_;
}

void SettingsWindowController::show(KestrellaState* state) {
  if (!window_) build(state);
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void SettingsWindowController::build(KestrellaState* state) {
  if (state == nullptr) return;
  state_ = state;
  PreferencesManager& preferences = preferences_ ? *preferences_ : PreferencesManager::shared();
  // The tabs' models: the Devices tab's two and the Advanced tab's own.
  // They belong to the window from the moment it exists.
  auto* devicesSettings = new SettingsViewModel(*state);
  auto* devices = new DeviceManagementViewModel(*state);
  auto* advancedSettings = new SettingsViewModel(*state);
  advancedSettings->setUninstallSession(&session_);

  QQmlComponent component(&engine(), QUrl(QStringLiteral("qrc:/Kestrella/SettingsWindow/SettingsWindow.qml")));
  // Qt 6.4 dereferences null when asked to create from a component that
  // failed to load: it is asked only once the component is ready.
  QObject* object =
      !component.isReady()
          ? nullptr
          : component.createWithInitialProperties(
                {{QStringLiteral("appState"), QVariant::fromValue<QObject*>(state)},
                 {QStringLiteral("preferences"), QVariant::fromValue<QObject*>(&preferences)},
                 {QStringLiteral("devicesSettingsVM"), QVariant::fromValue<QObject*>(devicesSettings)},
                 {QStringLiteral("devicesVM"), QVariant::fromValue<QObject*>(devices)},
                 {QStringLiteral("advancedSettingsVM"), QVariant::fromValue<QObject*>(advancedSettings)}});
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (window == nullptr) {
    qCWarning(lcUi).noquote() << QStringLiteral("Failed to build the settings window: ") + component.errorString();
    delete object;
    delete devicesSettings;
    delete devices;
    delete advancedSettings;
    return;
  }
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  devicesSettings->setParent(window);
  devices->setParent(window);
  advancedSettings->setParent(window);

  // The autosaved frame first, then centred, as every new window is.
  QSettings& defaults = preferences.userDefaults();
  defaults.beginGroup(QLatin1String(kFrameGroup));
  if (defaults.contains(QStringLiteral("x")) && defaults.contains(QStringLiteral("y"))) {
    window->setPosition(defaults.value(QStringLiteral("x")).toInt(), defaults.value(QStringLiteral("y")).toInt());
  }
  defaults.endGroup();
  if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->setPosition(area.x() + (area.width() - window->width()) / 2,
                        area.y() + (area.height() - window->height()) / 2);
  }

  const QPointer<PreferencesManager> weakPreferences(&preferences);
  // A close hides the window (nothing else does: it cannot be minimized).
  QObject::connect(window, &QWindow::visibleChanged, window, [this, window, weakPreferences](bool visible) {
    if (visible) return;
    if (weakPreferences) {
      QSettings& settings = weakPreferences->userDefaults();
      settings.beginGroup(QLatin1String(kFrameGroup));
      settings.setValue(QStringLiteral("x"), window->x());
      settings.setValue(QStringLiteral("y"), window->y());
      settings.setValue(QStringLiteral("width"), window->width());
      settings.setValue(QStringLiteral("height"), window->height());
      settings.endGroup();
    }
    if (window_ == window) forget();
    // The window, its tabs and their models go once the close is handled,
    // its lists and dialogs closed and its items hidden first, so that
    // their destruction is told to no assistive tool.
    prepareForDestruction(window);
    window->deleteLater();
  });
  window_ = window;
}

void SettingsWindowController::forget() { window_.clear(); }

}  // namespace kestrella_ui
