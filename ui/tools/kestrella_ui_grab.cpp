// kestrella-ui-grab --window ID --out FILE.png [--area X,Y,W,H] [--scale N]
//
// Saves what an X11 window shows (any process's, by its id as xdotool
// prints it) as a PNG; the guided tour takes the panel's pictures with it.
// --area keeps only that rectangle of the window, --scale enlarges the
// picture N times with square pixels (a tray icon seen close up).
// Runs on the display in DISPLAY. Exit status: 0 saved; 1 the window could
// not be grabbed or the file written; 2 bad command line.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPixmap>
#include <QSaveFile>
#include <QScreen>

#include <cstdio>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Saves an X11 window's picture as a PNG."));
  const QCommandLineOption window(QStringLiteral("window"), QStringLiteral("Window id (decimal or 0x hex)."),
                                  QStringLiteral("ID"));
  const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("PNG file to write."), QStringLiteral("FILE"));
  const QCommandLineOption area(QStringLiteral("area"), QStringLiteral("Only this part: X,Y,W,H."),
                                QStringLiteral("RECT"));
  const QCommandLineOption scale(QStringLiteral("scale"), QStringLiteral("Enlarge N times."), QStringLiteral("N"),
                                 QStringLiteral("1"));
  parser.addOptions({window, out, area, scale});
  parser.addHelpOption();
  parser.process(app);
  bool ok = false;
  const WId id = parser.value(window).toULongLong(&ok, 0);
  if (!ok || id == 0 || parser.value(out).isEmpty()) {
    std::fprintf(stderr, "kestrella-ui-grab: --window ID and --out FILE.png are required\n");
    return 2;
  }
  QRect part(0, 0, -1, -1);
  if (parser.isSet(area)) {
    const QStringList numbers = parser.value(area).split(QLatin1Char(','));
    bool fine = numbers.size() == 4;
    int v[4] = {0, 0, 0, 0};
    for (int i = 0; fine && i < 4; ++i) v[i] = numbers[i].toInt(&fine);
    if (!fine || v[2] <= 0 || v[3] <= 0) {
      std::fprintf(stderr, "kestrella-ui-grab: --area takes X,Y,W,H\n");
      return 2;
    }
    part = QRect(v[0], v[1], v[2], v[3]);
  }
  const int times = parser.value(scale).toInt(&ok);
  if (!ok || times < 1 || times > 32) {
    std::fprintf(stderr, "kestrella-ui-grab: --scale takes 1 to 32\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  QPixmap picture = screen ? screen->grabWindow(id, part.x(), part.y(), part.width(), part.height()) : QPixmap();
  if (!picture.isNull() && times > 1)
    picture = picture.scaled(picture.size() * times, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  if (picture.isNull()) {
    std::fprintf(stderr, "kestrella-ui-grab: window %s could not be grabbed\n", qPrintable(parser.value(window)));
    return 1;
  }
  QSaveFile file(parser.value(out));
  if (!file.open(QIODevice::WriteOnly) || !picture.save(&file, "PNG") || !file.commit()) {
    std::fprintf(stderr, "kestrella-ui-grab: cannot write %s\n", qPrintable(parser.value(out)));
    return 1;
  }
  return 0;
}
