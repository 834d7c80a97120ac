#pragma once
// The views read the accessibility display options from their Environment;
// the application mirrors them in AccessibilityPreferences. This ties the
// two together.

namespace kestrella_ui {

class AccessibilityPreferences;
class Environment;

// Copies the three options into the environment now and after every
// announcement of the preferences, for as long as both exist.
void followAccessibilityPreferences(AccessibilityPreferences& preferences, Environment& environment);

}  // namespace kestrella_ui
