/*
 * Carries out the menu's actions on the state it was given. Settings and About do nothing without
 * a state, whereas quitting does not need one.
 */
#include "title_bar_menu.hpp"

#include "kestrella_ui/state/app_hooks.hpp"
#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"

namespace kestrella_ui {

TitleBarMenu::TitleBarMenu(QObject* parent) : QObject(parent) {}

QObject* TitleBarMenu::appState() const { return state_.data(); }

void TitleBarMenu::setAppState(QObject* state) {
  // An object of another type casts to null and so clears the state.
  auto* typed = qobject_cast<KestrellaState*>(state);
  if (typed == state_) return;
  state_ = typed;
  emit appStateChanged();
}

void TitleBarMenu::showSettings() {
  if (state_) settingsWindows().show(state_);
}

void TitleBarMenu::showAbout() {
  if (state_) state_->setActiveSheet(MenuItem::about);
}

void TitleBarMenu::quit() { requestTermination(0); }

}  // namespace kestrella_ui
