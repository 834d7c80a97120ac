#pragma once
// The tray icon's colour: one of two glyphs, the one that stands out more
// from the tray behind it, and the symbol drawn in it.

#include <QColor>
#include <QIcon>

namespace kestrella_ui::tray_icon {

// The two glyphs: for a light tray and for a dark one.
QColor darkGlyph();
QColor lightGlyph();
// WCAG's contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);
// The glyph of the two that contrasts more with `background`.
QColor glyphFor(const QColor& background);
// Whether `colour` reads as dark (a relative luminance under 0.18).
bool isDark(const QColor& colour);
// The "MenuBarIcon" symbol drawn in `colour`, at the sizes trays ask for.
QIcon iconIn(const QColor& colour);

}  // namespace kestrella_ui::tray_icon
