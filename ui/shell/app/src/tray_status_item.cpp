#include "kestrella_ui/app/tray_status_item.hpp"

#include <QIcon>

#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

namespace {

constexpr int kIconPixels = 18;

QIcon menuBarIcon() {
  QIcon icon;
  const QString file = QStringLiteral(":/Kestrella/MainWindow/MenuBarIcon.svg");
  icon.addFile(file, QSize(kIconPixels, kIconPixels));
  icon.addFile(file, QSize(2 * kIconPixels, 2 * kIconPixels));
  // Drawn in one colour: the desktop may tint it for its panel.
  icon.setIsMask(true);
  return icon;
}

}  // namespace

TrayStatusItem::TrayStatusItem(std::function<void()> trigger) : icon_(std::make_unique<QSystemTrayIcon>()) {
  icon_->setIcon(menuBarIcon());
  icon_->setToolTip(QStringLiteral("Kestrella"));
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                   [trigger = std::move(trigger)](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger && trigger) trigger();
                   });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qCInfo(lcShell).noquote() << QStringLiteral(
        "No system tray on this desktop; launching Kestrella again shows the panel (also while Settings is open), "
        "as does its global shortcut when one is set");
  }
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setVisible(bool visible) { icon_->setVisible(visible); }
bool TrayStatusItem::isVisible() const { return icon_->isVisible(); }
bool TrayStatusItem::isReachable() const { return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

std::unique_ptr<StatusItem> TrayStatusItem::make(std::function<void()> trigger) {
  return std::make_unique<TrayStatusItem>(std::move(trigger));
}

}  // namespace kestrella_ui
