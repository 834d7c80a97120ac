// kestrella-ui-grab --window ID --out FILE.png
//
// Saves what an X11 window shows (any process's, by its id as xdotool
// prints it) as a PNG; the guided tour takes the panel's pictures with it.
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
  parser.addOptions({window, out});
  parser.addHelpOption();
  parser.process(app);
  bool ok = false;
  const WId id = parser.value(window).toULongLong(&ok, 0);
  if (!ok || id == 0 || parser.value(out).isEmpty()) {
    std::fprintf(stderr, "kestrella-ui-grab: --window ID and --out FILE.png are required\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap picture = screen ? screen->grabWindow(id) : QPixmap();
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
