/*
 * Maps symbol names to Adwaita icon names, finds the matching symbolic PNG files and paints them
 * in one colour. Symbol::paint works out how many device pixels it needs, gets a file from
 * adwaitaIconFile, takes the decoded image from loadIcon's cache and tints its own copy. Only
 * decoded images are cached; the search for the file goes to the disk on each call. When no file
 * is found, nothing is drawn.
 */
#include "symbol.hpp"

#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QQuickWindow>
#include <QStandardPaths>

#include <cmath>

namespace kestrella_ui {

namespace {

// One row of the lookup table. A symbol should appear once, since adwaitaIconName stops at the
// first match and knownSymbols would list a duplicate twice; several symbols may share an icon.
struct SymbolRow {
  const char* symbol;
  const char* icon;
};

// The one table.
constexpr SymbolRow kSymbols[] = {
    {"speaker.fill", "audio-volume-low-symbolic"},
    {"speaker.slash.fill", "audio-volume-muted-symbolic"},
    {"speaker.wave.1.fill", "audio-volume-low-symbolic"},
    {"speaker.wave.2", "audio-volume-medium-symbolic"},
    {"speaker.wave.2.fill", "audio-volume-medium-symbolic"},
    {"speaker.wave.3.fill", "audio-volume-high-symbolic"},
    {"waveform", "audio-x-generic-symbolic"},
    {"doc.zipper", "package-x-generic-symbolic"},
    {"clock.arrow.circlepath", "document-open-recent-symbolic"},
    {"pin.fill", "view-pin-symbolic"},
    {"pin.slash", "action-unavailable-symbolic"},
    {"app.fill", "application-x-executable-symbolic"},
    {"app.dashed", "application-x-executable-symbolic"},
    {"gearshape", "emblem-system-symbolic"},
    {"gearshape.fill", "emblem-system-symbolic"},
    {"ellipsis", "view-more-symbolic"},
    {"chevron.down", "pan-down-symbolic"},
    {"chevron.up", "pan-up-symbolic"},
    {"xmark", "window-close-symbolic"},
    {"xmark.circle", "edit-clear-symbolic"},
    {"xmark.circle.fill", "edit-clear-symbolic"},
    {"magnifyingglass", "system-search-symbolic"},
    {"power", "system-shutdown-symbolic"},
    {"power.circle", "system-shutdown-symbolic"},
    {"power.circle.fill", "system-shutdown-symbolic"},
    {"info.circle", "dialog-information-symbolic"},
    {"info.circle.fill", "dialog-information-symbolic"},
    {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
    {"exclamationmark.circle.fill", "dialog-error-symbolic"},
    {"network.slash", "network-offline-symbolic"},
    {"line.3.horizontal", "open-menu-symbolic"},
    {"line.3.horizontal.decrease.circle", "view-list-symbolic"},
    {"arrow.uturn.backward", "edit-undo-symbolic"},
    {"arrow.counterclockwise", "view-refresh-symbolic"},
    {"pin", "view-pin-symbolic"},
    {"nosign", "action-unavailable-symbolic"},
    // Output devices and their rows.
    {"circle", "radio-symbolic"},
    {"checkmark.circle.fill", "radio-checked-symbolic"},
    {"eye.fill", "view-reveal-symbolic"},
    {"eye.slash.fill", "view-conceal-symbolic"},
    {"laptopcomputer", "computer-symbolic"},
    {"desktopcomputer", "computer-symbolic"},
    {"cable.connector", "drive-removable-media-symbolic"},
    {"headphones", "audio-headphones-symbolic"},
    {"airpods", "audio-headphones-symbolic"},
    {"airpodspro", "audio-headphones-symbolic"},
    {"airpodsmax", "audio-headphones-symbolic"},
    {"hifispeaker", "audio-speakers-symbolic"},
    {"hifispeaker.2", "audio-speakers-symbolic"},
    {"homepod", "audio-speakers-symbolic"},
    {"homepodmini", "audio-speakers-symbolic"},
    {"display", "video-display-symbolic"},
    {"appletv", "tv-symbolic"},
    {"mic", "audio-input-microphone-symbolic"},
    {"square.stack.3d.up", "video-joined-displays-symbolic"},
    {"rectangle.connected.to.line.below", "audio-card-symbolic"},
    {"bolt.horizontal", "thunderbolt-symbolic"},
    {"airplayaudio", "network-wireless-symbolic"},
    {"paintpalette", "applications-graphics-symbolic"},
    {"wrench.and.screwdriver", "applications-engineering-symbolic"},
    {"checkmark", "object-select-symbolic"},
    {"slider.horizontal.3", "preferences-system-symbolic"},
    {"globe", "web-browser-symbolic"},
    {"envelope", "mail-unread-symbolic"},
    {"arrow.up.right", "go-up-symbolic"},
    {"square.and.arrow.down", "folder-download-symbolic"},
    {"arrow.clockwise", "view-refresh-symbolic"},
    {"sun.max", "weather-clear-symbolic"},
    {"moon", "weather-clear-night-symbolic"},
    {"circle.lefthalf.filled", "preferences-desktop-appearance-symbolic"},
    {"ant.circle", "applications-engineering-symbolic"},
    {"doc.text.magnifyingglass", "edit-find-symbolic"},
    {"doc.text", "text-x-generic-symbolic"},
    {"stethoscope", "applications-science-symbolic"},
    {"plus", "list-add-symbolic"},
    {"minus", "window-minimize-symbolic"},
    {"plus.circle", "list-add-symbolic"},
    {"square.and.arrow.up", "document-send-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"trash.fill", "user-trash-symbolic"},
    {"trash.circle", "edit-delete-symbolic"},
    {"folder", "folder-symbolic"},
    {"stop.circle", "media-playback-stop-symbolic"},
    {"speaker.slash", "audio-volume-muted-symbolic"},
    {"exclamationmark.triangle", "dialog-warning-symbolic"},
    {"server.rack", "network-server-symbolic"},
    {"cpu", "drive-harddisk-symbolic"},
    {"minus.circle.fill", "list-remove-symbolic"},
};

// Must stay in ascending order: adwaitaIconFile returns the first size that is large enough, or
// else the last one it found.
constexpr int kSizes[] = {16, 24, 32, 48, 64, 96};
// Theme subfolders in search order; when an icon exists in several, the earlier one wins.
constexpr const char* kContexts[] = {"actions", "status", "devices", "mimetypes",  "ui",
                                     "emblems", "places", "apps",    "categories", "legacy"};

QStringList themeRoots() {
  // Qt lists the user's own data directory before the system ones, so an Adwaita copy installed
  // there is searched first.
  QStringList roots = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons/Adwaita"),
                                                QStandardPaths::LocateDirectory);
  // Used when the data paths hold no such folder. It may not exist either; findIcon then simply
  // finds no file.
  if (roots.isEmpty()) roots << QStringLiteral("/usr/share/icons/Adwaita");
  return roots;
}

// Returns the first existing file for exactly this size, trying all contexts of one root before
// the next root, or an empty string.
QString findIcon(const QString& iconName, int size) {
  for (const QString& root : themeRoots()) {
    for (const char* context : kContexts) {
      // The size fills both places marked %2. Size 16, context "ui" and icon "pan-down-symbolic"
      // give "16x16/ui/pan-down-symbolic.symbolic.png" below the root.
      const QString path =
          QStringLiteral("%1/%2x%2/%3/%4.symbolic.png").arg(root).arg(size).arg(QString::fromLatin1(context), iconName);
      if (QFileInfo::exists(path)) return path;
    }
  }
  return {};
}

// Loaded icons by file, tinted on drawing.
QImage loadIcon(const QString& path) {
  // Entries stay until the process ends. A file that fails to decode is stored as a null image, so
  // it is not read again and paint has to check for null.
  static QHash<QString, QImage> cache;
  auto it = cache.find(path);
  // The conversion gives the image an alpha channel and full colour, both needed for tinting; a
  // greyscale image could not hold the symbol's colour.
  if (it == cache.end()) it = cache.insert(path, QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied));
  return *it;
}

}  // namespace

QString adwaitaIconName(const QString& symbol) {
  for (const auto& row : kSymbols) {
    if (symbol == QLatin1String(row.symbol)) return QString::fromLatin1(row.icon);
  }
  return {};
}

QStringList knownSymbols() {
  QStringList names;
  for (const auto& row : kSymbols) names << QString::fromLatin1(row.symbol);
  return names;
}

// Prefers shrinking a larger file to enlarging a smaller one. For 20 pixels the 16 file is only
// remembered and the 24 file returned; if there is no 24, the search goes on to 32. For 128 no
// size is enough, so the largest file found is returned. The result is empty if the icon exists in
// no size.
QString adwaitaIconFile(const QString& iconName, int pixels) {
  if (iconName.isEmpty()) return {};
  QString largest;
  for (int size : kSizes) {
    const QString path = findIcon(iconName, size);
    if (path.isEmpty()) continue;
    if (size >= pixels) return path;
    largest = path;
  }
  return largest;
}

QString speakerSymbolName(double volume, bool muted) {
  if (muted || volume < 0.01) return QStringLiteral("speaker.slash.fill");
  if (volume < 0.33) return QStringLiteral("speaker.wave.1.fill");
  if (volume < 0.66) return QStringLiteral("speaker.wave.2.fill");
  return QStringLiteral("speaker.wave.3.fill");
}

Symbol::Symbol(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(16, 16);
  setAntialiasing(true);
}

void Symbol::setName(const QString& name) {
  if (name == name_) return;
  name_ = name;
  emit nameChanged();
  // A painted item keeps its last picture until an update is requested; without this the old icon
  // would stay on screen.
  update();
}

void Symbol::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

// The 16 does not restrict the answer, as adwaitaIconFile accepts larger files and falls back to
// smaller ones. True means that a file exists, not that it can be decoded.
bool Symbol::available() const { return !adwaitaIconFile(iconName(), 16).isEmpty(); }

void Symbol::paint(QPainter* painter) {
  const double side = std::min(width(), height());
  // An item without width or height has nothing to draw, and a target of no size would be
  // pointless to search a file for.
  if (side <= 0) return;
  const double ratio = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
  // Asks in device pixels, rounded up so that a fraction does not pick too small a file: side 16
  // at ratio 1.5 asks for 24. Without a window the ratio is taken as 1.
  const QString file = adwaitaIconFile(iconName(), static_cast<int>(std::ceil(side * ratio)));
  if (file.isEmpty()) return;
  // Shares its pixels with the cached image until the tint painter writes to it; Qt then detaches
  // this copy and the cache keeps the untinted icon.
  QImage tinted = loadIcon(file);
  if (tinted.isNull()) return;
  {
    // The icon's shape in the symbol's colour.
    QPainter tint(&tinted);
    // SourceIn keeps the icon's alpha and replaces its colours with the fill. The tint painter
    // lives in its own block so that it has finished with the image before drawImage reads it.
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(tinted.rect(), color_);
  }
  // Centres a square in the item: at 24 by 16 the side is 16 and the icon starts at x = 4, y = 0.
  const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->drawImage(target, tinted);
}

}  // namespace kestrella_ui
