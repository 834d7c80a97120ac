#pragma once
// The slider as one accessibility element: role Slider, its label as the
// name, the spoken value text ("150 percent, boosted, muted") and the
// increase and decrease actions. QML's attached Accessible has no value
// text in Qt 6.4, so a factory gives the slider item its own interface.

namespace kestrella_ui {

// Installs the factory once per process; later calls do nothing.
void installSliderAccessibility();

}  // namespace kestrella_ui
