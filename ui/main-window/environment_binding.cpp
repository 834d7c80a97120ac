/*
 * Mirrors three accessibility options one way, from the preferences into the views' environment:
 * it subscribes to their changes first, then copies the current values.
 */
#include "environment_binding.hpp"

#include "environment.hpp"
#include "kestrella_ui/state/accessibility_preferences.hpp"

namespace kestrella_ui {

void followAccessibilityPreferences(AccessibilityPreferences& preferences, Environment& environment) {
  auto* prefs = &preferences;
  auto* env = &environment;
  // With env as the context object, Qt drops the connection when either object is destroyed, so
  // the captured raw pointers are not used after that.
  QObject::connect(prefs, &AccessibilityPreferences::reduceMotionChanged, env,
                   [prefs, env] { env->setReduceMotion(prefs->reduceMotion()); });
  QObject::connect(prefs, &AccessibilityPreferences::reduceTransparencyChanged, env,
                   [prefs, env] { env->setReduceTransparency(prefs->reduceTransparency()); });
  QObject::connect(prefs, &AccessibilityPreferences::increaseContrastChanged, env,
                   [prefs, env] { env->setIncreaseContrast(prefs->increaseContrast()); });
  env->setReduceMotion(prefs->reduceMotion());
  env->setReduceTransparency(prefs->reduceTransparency());
  env->setIncreaseContrast(prefs->increaseContrast());
}

}  // namespace kestrella_ui
