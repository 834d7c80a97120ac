#pragma once
// The one application-wide settings window. The first show() builds it
// (five tabs, their view models, centred on the screen); while it is open
// a later show() only brings it forward; closing it destroys the window
// with its tabs and their view models, so the next show() starts afresh on
// General. Installed as the main panel's way to the settings window.
// Main thread only.

#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QString>

#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"

namespace kestrella_ui {

class KestrellaState;
class PreferencesManager;

enum class SettingsTab { general, appearance, apps, devices, advanced };

class SettingsWindowController : public SettingsWindows {
 public:
  SettingsWindowController();

  static SettingsWindowController& shared();
  // Makes shared() the panel's settings window (settingsWindows()).
  static void install();

  // The tab's position in the toolbar: 0 general ... 4 advanced.
  static int tabIndex(SettingsTab tab) { return static_cast<int>(tab); }

  void show(KestrellaState* state) override;
  int tabIndex(const QString& tab) const override;
  void selectTab(int index) override;

  // The open window; none while closed.
  QQuickWindow* window() const { return window_.data(); }
  // The selected tab of the open window; -1 while closed.
  int selectedTab() const;

  // The preferences the tabs show (none: the shared ones) and the
  // uninstaller the Advanced tab's model runs; both used when a window is built.
  void setPreferences(PreferencesManager* preferences) { preferences_ = preferences; }
  void setUninstaller(SettingsViewModel::Uninstaller uninstaller) { session_.setUninstaller(std::move(uninstaller)); }
  // The application's one uninstallation: it goes on when the window that
  // started it closes, and at its end the window is shown again on the
  // Advanced tab to say so.
  UninstallSession& uninstallSession() { return session_; }
  // The engine that builds the window (none: one of its own, made on first use).
  void setEngine(QQmlEngine* engine) { engine_ = engine; }

 private:
  QQmlEngine& engine();
  void build(KestrellaState* state);
  void forget();
  void uninstallCompleted();

  QPointer<QQuickWindow> window_;
  QPointer<QQmlEngine> engine_;
  QPointer<PreferencesManager> preferences_;
  QPointer<KestrellaState> state_;
  UninstallSession session_;
};

}  // namespace kestrella_ui
