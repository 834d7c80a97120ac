/*
 * Shows the tray icon and keeps its colour readable against the tray. refresh() takes the colour
 * from the first source that answers: the foreground the tray publishes, the screen pixels behind
 * the icon, then the application's palette. After setVisible(true) a short timer runs followTray()
 * until the icon has a place or the tries run out; then a slower timer calls refresh() for as long
 * as the icon is shown. Palette changes reach refresh() through an event filter on the
 * application.
 */
#include "kestrella_ui/app/tray_status_item.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>

#include "kestrella_ui/app/tray_icon_colour.hpp"
#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

namespace {

// How often, and how many times, the icon's place in a tray that is still
// embedding it is looked for; then how often the tray's colours are read.
constexpr int kPlacementIntervalMs = 250;
// 40 tries at 250 ms make about 10 s before the search for a place is given up.
constexpr int kPlacementTries = 40;
constexpr int kWatchIntervalMs = 5000;

xcb_connection_t* x11Connection() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

// The 1 asks for an existing atom only: a name that no client has registered gives XCB_ATOM_NONE
// and is not created on the server.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

xcb_screen_t* firstScreen(xcb_connection_t* c) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  return it.rem > 0 ? it.data : nullptr;
}

// The foreground colour the tray asks its icons to use, when it says one
// (the system tray protocol's _NET_SYSTEM_TRAY_COLORS on the tray's
// manager window: foreground, error, warning, success, 16 bits a channel).
std::optional<QColor> trayForeground() {
  xcb_connection_t* c = x11Connection();
  if (c == nullptr) return std::nullopt;
  // The owner of this selection is the tray's manager window for screen 0; without an owner no
  // tray is running.
  const xcb_atom_t selection = atom(c, "_NET_SYSTEM_TRAY_S0");
  const xcb_atom_t colours = atom(c, "_NET_SYSTEM_TRAY_COLORS");
  if (selection == XCB_ATOM_NONE || colours == XCB_ATOM_NONE) return std::nullopt;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (owner == nullptr) return std::nullopt;
  const xcb_window_t manager = owner->owner;
  std::free(owner);
  if (manager == XCB_NONE) return std::nullopt;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, manager, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<QColor> out;
  // At least three 32-bit values are needed, 12 bytes, as only the foreground's red, green and
  // blue are read. A missing property has format 0 and fails here.
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 12) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    // The high byte of each 16-bit channel is kept: 0xF6F6 becomes 0xF6.
    out = QColor::fromRgb(static_cast<int>((v[0] >> 8) & 0xFF), static_cast<int>((v[1] >> 8) & 0xFF),
                          static_cast<int>((v[2] >> 8) & 0xFF));
  }
  std::free(reply);
  return out;
}

// The tray's background behind the icon: the screen's pixels at the
// corners of the icon's place, which the symbol leaves clear.
std::optional<QColor> trayBackground(const QRect& place) {
  xcb_connection_t* c = x11Connection();
  xcb_screen_t* screen = c != nullptr ? firstScreen(c) : nullptr;
  if (screen == nullptr || place.width() < 4 || place.height() < 4) return std::nullopt;
  // Qt gives the place in device-independent pixels, while X counts real ones: at a ratio of 2, a
  // place 22 wide is 44 pixels.
  const qreal ratio = qGuiApp->primaryScreen() != nullptr ? qGuiApp->primaryScreen()->devicePixelRatio() : 1.0;
  const QRect native(QPoint(qRound(place.x() * ratio), qRound(place.y() * ratio)),
                     QSize(qRound(place.width() * ratio), qRound(place.height() * ratio)));
  // The X server refuses an image request that reaches beyond the root window, so the area is cut
  // to the screen first.
  const QRect area = native.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
  if (area.width() < 4 || area.height() < 4) return std::nullopt;
  xcb_get_image_reply_t* image =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(area.x()),
                                        static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                                        static_cast<uint16_t>(area.height()), ~0U),
                          nullptr);
  if (image == nullptr) return std::nullopt;
  std::optional<QColor> out;
  // 24-bit colour in 32-bit pixels, the depth of every usual X server.
  const int length = xcb_get_image_data_length(image);
  if ((image->depth == 24 || image->depth == 32) && length >= area.width() * area.height() * 4) {
    const auto* data = xcb_get_image_data(image);
    // The row length comes from the reply itself, so padding at the end of a row does not shift
    // the rows below.
    const int stride = length / area.height();
    auto at = [&](int x, int y) {
      const uint8_t* p = data + y * stride + x * 4;
      // The bytes of a pixel are read as blue, green, red.
      return QColor::fromRgb(p[2], p[1], p[0]);
    };
    // One pixel in from the edge: in an area 22 wide the last column is 21 and the sample is taken
    // at 20.
    const int right = area.width() - 2;
    const int bottom = area.height() - 2;
    const QColor corners[] = {at(1, 1), at(right, 1), at(1, bottom), at(right, bottom)};
    int r = 0, g = 0, b = 0;
    for (const QColor& k : corners) {
      r += k.red();
      g += k.green();
      b += k.blue();
    }
    out = QColor::fromRgb(r / 4, g / 4, b / 4);
  }
  std::free(image);
  return out;
}

}  // namespace

TrayStatusItem::TrayStatusItem(std::function<void()> trigger) : icon_(std::make_unique<QSystemTrayIcon>()) {
  icon_->setToolTip(QStringLiteral("Kestrella"));
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [trigger = std::move(trigger)](QSystemTrayIcon::ActivationReason reason) {
                     // Only a plain activation counts; double clicks, middle clicks and requests
                     // for a context menu are ignored, as is an empty trigger.
                     if (reason == QSystemTrayIcon::Trigger && trigger) trigger();
                   });
  placement_.setInterval(kPlacementIntervalMs);
  QObject::connect(&placement_, &QTimer::timeout, this, &TrayStatusItem::followTray);
  watch_.setInterval(kWatchIntervalMs);
  QObject::connect(&watch_, &QTimer::timeout, this, &TrayStatusItem::refresh);
  // The interface's appearance is the last word when the tray says
  // nothing: a change of it is followed.
  if (qGuiApp != nullptr) qGuiApp->installEventFilter(this);
  // Gives the icon a colour before it is first shown.
  refresh();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qCInfo(lcShell).noquote() << QStringLiteral(
        "No system tray on this desktop; launching Kestrella again shows the panel (also while Settings is open), "
        "as does its global shortcut when one is set");
  }
}

TrayStatusItem::~TrayStatusItem() {
  if (qGuiApp != nullptr) qGuiApp->removeEventFilter(this);
}

bool TrayStatusItem::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qGuiApp && event->type() == QEvent::ApplicationPaletteChange) refresh();
  return QObject::eventFilter(watched, event);
}

// Called by both timers' paths and by palette changes, so it must be cheap to repeat: with the
// same colour and reason it neither redraws nor logs.
void TrayStatusItem::refresh() {
  QColor colour;
  QString reason;
  if (const auto foreground = trayForeground()) {
    colour = *foreground;
    // A hidden icon has no pixels of the tray behind it, so its place is not sampled.
    reason = QStringLiteral("in the tray's own foreground colour");
  } else if (const auto background = icon_->isVisible() ? trayBackground(icon_->geometry()) : std::nullopt) {
    colour = tray_icon::glyphFor(*background);
    const QRect place = icon_->geometry();
    reason = QStringLiteral("for a tray of %1 at %2,%3 %4x%5")
                 .arg(background->name())
                 .arg(place.x())
                 .arg(place.y())
                 .arg(place.width())
                 .arg(place.height());
  } else {
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    colour = tray_icon::glyphFor(window);
    reason = QStringLiteral("for the interface's ") +
             (tray_icon::isDark(window) ? QStringLiteral("dark") : QStringLiteral("light")) +
             QStringLiteral(" appearance");
  }
  if (colour == colour_ && reason == reason_) return;
  // The reason can change while the colour stays, for example when the tray moves the icon. That
  // is logged, but the icon is not rendered again.
  const bool redraw = colour != colour_;
  colour_ = colour;
  reason_ = reason;
  if (redraw) icon_->setIcon(tray_icon::iconIn(colour_));
  qCInfo(lcShell).noquote() << QStringLiteral("Tray icon drawn in %1 %2").arg(colour_.name(), reason_);
}

void TrayStatusItem::followTray() {
  ++placementTries_;
  if (!icon_->isVisible()) {
    placement_.stop();
    return;
  }
  // The geometry stays empty until the tray has embedded the icon. After the last try refresh()
  // runs all the same and uses whichever source answers.
  if (!icon_->geometry().isEmpty() || placementTries_ >= kPlacementTries) {
    placement_.stop();
    refresh();
    watch_.start();
  }
}

void TrayStatusItem::setVisible(bool visible) {
  icon_->setVisible(visible);
  if (visible) {
    // Each showing starts the count again, so a tray that embeds the icon late gets the full
    // number of tries.
    placementTries_ = 0;
    placement_.start();
  } else {
    placement_.stop();
    watch_.stop();
  }
}
bool TrayStatusItem::isVisible() const { return icon_->isVisible(); }
// Being set visible is not enough: on a desktop without a tray the icon can be visible to Qt and
// still be nowhere the user can click.
bool TrayStatusItem::isReachable() const { return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

std::unique_ptr<StatusItem> TrayStatusItem::make(std::function<void()> trigger) {
  return std::make_unique<TrayStatusItem>(std::move(trigger));
}

}  // namespace kestrella_ui
