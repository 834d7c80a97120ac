/*
 * Checks the name, grabs the window, makes the folder and writes the PNG, in that order; the first
 * step that fails ends it with a warning and an empty string.
 */
#include "kestrella_ui/testing/shots.hpp"

#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QSaveFile>
#include <QtDebug>

namespace kestrella_ui::testing {

QString shotsDir() { return QStringLiteral(KESTRELLA_UI_SHOTS_DIR); }

QString saveShot(QQuickWindow& window, const QString& name) {
  // A slash could lead into another folder. The dot rule turns away ".." and hidden files; the
  // extension is added below.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) {
    qWarning() << "saveShot: not a plain file name:" << name;
    return {};
  }
  const QImage image = window.grabWindow();
  if (image.isNull()) {
    qWarning() << "saveShot: the window gave no picture for" << name;
    return {};
  }
  if (!QDir().mkpath(shotsDir())) {
    qWarning() << "saveShot: cannot create" << shotsDir();
    return {};
  }
  const QString path = shotsDir() + QLatin1Char('/') + name + QStringLiteral(".png");
  // Written aside and renamed, so that a reader never sees half a picture.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
    qWarning() << "saveShot: cannot write" << path << file.errorString();
    return {};
  }
  return path;
}

}  // namespace kestrella_ui::testing
