#pragma once

#include <QString>

class QQuickWindow;

namespace kestrella_ui::testing {

// The folder view tests leave their pictures in: build/<preset>/ui/shots.
QString shotsDir();

// Grabs what the window shows now and writes it to <shotsDir>/<name>.png, for
// a person to look at. Returns the path written, or an empty string (after a
// warning) when the name is not a plain file name or the grab or the write
// failed.
QString saveShot(QQuickWindow& window, const QString& name);

}  // namespace kestrella_ui::testing
