#pragma once
// The menu-bar item as a tray icon: the "MenuBarIcon" symbol, a click
// (not a context-menu request) runs the trigger. Without a tray host (a
// bare X server, say) it logs that once; the panel stays reachable by
// reopening the application and by the global shortcut.

#include <QSystemTrayIcon>

#include <functional>
#include <memory>

#include "kestrella_ui/app/app_delegate.hpp"

namespace kestrella_ui {

class TrayStatusItem : public StatusItem {
 public:
  explicit TrayStatusItem(std::function<void()> trigger);
  ~TrayStatusItem() override;
  void setVisible(bool visible) override;
  bool isVisible() const override;
  bool isReachable() const override;

  static std::unique_ptr<StatusItem> make(std::function<void()> trigger);

 private:
  std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace kestrella_ui
