#pragma once
// The menu-bar item as a tray icon: the "MenuBarIcon" symbol, a click
// (not a context-menu request) runs the trigger. Without a tray host (a
// bare X server, say) it logs that once; the panel stays reachable by
// reopening the application and by the global shortcut.
//
// The symbol is drawn in one colour that stands out from the tray it sits
// in, as the other platform tints its template image for light and dark
// menu bars: the colour the tray asks its icons to use when it says one
// (the system tray's _NET_SYSTEM_TRAY_COLORS), otherwise a dark or a light
// glyph after the tray's own background behind the icon, otherwise after
// the interface's palette.

#include <QColor>
#include <QObject>
#include <QRect>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "kestrella_ui/app/app_delegate.hpp"

namespace kestrella_ui {

class TrayStatusItem : public QObject, public StatusItem {
  Q_OBJECT

 public:
  explicit TrayStatusItem(std::function<void()> trigger);
  ~TrayStatusItem() override;
  void setVisible(bool visible) override;
  bool isVisible() const override;
  bool isReachable() const override;

  static std::unique_ptr<StatusItem> make(std::function<void()> trigger);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Chooses the colour again and redraws the icon when it changed.
  void refresh();
  // Once the tray has placed the icon (its geometry is known), and again
  // now and then, the tray's colours are read again.
  void followTray();

  std::unique_ptr<QSystemTrayIcon> icon_;
  QColor colour_;
  QString reason_;
  QTimer placement_;
  int placementTries_ = 0;
  QTimer watch_;
};

}  // namespace kestrella_ui
