#include "kestrella_ui/state/window_palettes.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QVariant>
#include <QWindow>

namespace kestrella_ui {

namespace {

struct Role {
  QPalette::ColorRole role;
  const char* name;
};

// The roles of a Qt Quick palette's colour groups, by property name.
constexpr Role kRoles[] = {
    {QPalette::AlternateBase, "alternateBase"},
    {QPalette::Base, "base"},
    {QPalette::BrightText, "brightText"},
    {QPalette::Button, "button"},
    {QPalette::ButtonText, "buttonText"},
    {QPalette::Dark, "dark"},
    {QPalette::Highlight, "highlight"},
    {QPalette::HighlightedText, "highlightedText"},
    {QPalette::Light, "light"},
    {QPalette::Link, "link"},
    {QPalette::LinkVisited, "linkVisited"},
    {QPalette::Mid, "mid"},
    {QPalette::Midlight, "midlight"},
    {QPalette::Shadow, "shadow"},
    {QPalette::Text, "text"},
    {QPalette::ToolTipBase, "toolTipBase"},
    {QPalette::ToolTipText, "toolTipText"},
    {QPalette::Window, "window"},
    {QPalette::WindowText, "windowText"},
    {QPalette::PlaceholderText, "placeholderText"},
};

}  // namespace

void WindowPalettes::follow() {
  static WindowPalettes* filter = nullptr;
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (app == nullptr) return;
  if (filter == nullptr) {
    filter = new WindowPalettes();
    filter->setParent(app);
    app->installEventFilter(filter);
  }
  for (QWindow* window : QGuiApplication::topLevelWindows()) apply(*window);
}

namespace {

// The application palette onto one Qt Quick palette (a QQuickPalette, set
// through its properties: its class is not public).
void copyInto(QObject* palette) {
  if (palette == nullptr) return;
  const QPalette source = QGuiApplication::palette();
  const struct {
    QPalette::ColorGroup group;
    const char* name;
  } groups[] = {{QPalette::Active, "active"}, {QPalette::Inactive, "inactive"}, {QPalette::Disabled, "disabled"}};
  for (const auto& g : groups) {
    auto* colours = qvariant_cast<QObject*>(palette->property(g.name));
    if (colours == nullptr) continue;
    for (const auto& r : kRoles) colours->setProperty(r.name, source.color(g.group, r.role));
  }
}

}  // namespace

void WindowPalettes::apply(QWindow& window) {
  // Only Qt Quick windows have one.
  auto* palette = qvariant_cast<QObject*>(window.property("palette"));
  if (palette == nullptr) return;
  copyInto(palette);
  // A popup (a dialog, a combo box's list) does not take a palette set on
  // its window after it was made: it kept the platform's light one in a
  // dark window. Each gets the same.
  for (QObject* object : window.findChildren<QObject*>()) {
    if (object->inherits("QQuickPopup")) copyInto(qvariant_cast<QObject*>(object->property("palette")));
  }
}

bool WindowPalettes::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    if (auto* window = qobject_cast<QWindow*>(watched)) apply(*window);
  } else if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance()) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) apply(*window);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kestrella_ui
