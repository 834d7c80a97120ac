// kestrella-ui-shot --qml URL --out FILE.png [--size WxH] [--prop name=json]...
//                   [--settle-ms N] [--appearance light|dark]
//                   [--env name=json]... [--state FIXTURE.json]
//
// Loads one view in a QQuickView (offscreen, software scene graph unless the
// environment chooses otherwise), sets the given properties before the view
// is created, waits for the first frame and N more milliseconds, and saves
// what the window shows. --appearance applies the interface's light or dark
// palette; --env sets a property of the views' Environment (reduceMotion,
// reduceTransparency, increaseContrast) before the view loads. --state
// fills an application state from a JSON fixture (see
// kestrella_ui/testing/fixture_state.hpp) and hands it to the view as its
// `appState` property.
//
// Exit status: 0 saved; 1 the view did not load or the picture could not be
// made or written (nothing is written then); 2 bad command line.
#include <QtQml/qqml.h>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickView>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <cstdio>
#include <memory>
#include <optional>

#include "kestrella_ui/state/kestrella_state.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/testing/fixture_state.hpp"
#include "kestrella_ui/testing/headless.hpp"

namespace {

constexpr const char* kTool = "kestrella-ui-shot";

struct Options {
  QUrl qml;
  QString out;
  std::optional<QSize> size;
  QVariantMap properties;
  int settleMs = 0;
  std::optional<kestrella_ui::AppearanceMode> appearance;
  QVariantMap environment;
  QString stateFile;
};

void complain(const QString& message) { std::fprintf(stderr, "%s: %s\n", kTool, qPrintable(message)); }

std::optional<QSize> parseSize(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,5})x([0-9]{1,5})$"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const QSize size(match.captured(1).toInt(), match.captured(2).toInt());
  if (size.width() <= 0 || size.height() <= 0) return std::nullopt;
  return size;
}

// A JSON value of any kind (object, array, string, number, true, false, null).
std::optional<QVariant> parseJsonValue(const QString& text) {
  // QJsonDocument reads only arrays and objects at the top.
  QJsonParseError error{};
  const auto document = QJsonDocument::fromJson(QByteArray("[") + text.toUtf8() + "]", &error);
  if (error.error != QJsonParseError::NoError || document.array().size() != 1) return std::nullopt;
  return document.array().at(0).toVariant();
}

// Parses the command line; on a usage error prints one line and returns
// nothing.
std::optional<Options> parseOptions(const QStringList& arguments, QCommandLineParser& parser) {
  const QCommandLineOption qml(QStringLiteral("qml"), QStringLiteral("View to load (qrc:/, file:// or a path)."),
                               QStringLiteral("URL"));
  const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("PNG file to write."), QStringLiteral("FILE"));
  const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("Window size; default: the view's own."),
                                QStringLiteral("WxH"));
  const QCommandLineOption prop(QStringLiteral("prop"),
                                QStringLiteral("Initial property of the view, its value in JSON; repeatable."),
                                QStringLiteral("name=json"));
  const QCommandLineOption settle(QStringLiteral("settle-ms"),
                                  QStringLiteral("Milliseconds to wait after the first frame (default 0)."),
                                  QStringLiteral("N"));
  parser.setApplicationDescription(QStringLiteral("Draws one view offscreen and saves it as a PNG."));
  const QCommandLineOption appearance(QStringLiteral("appearance"),
                                      QStringLiteral("Palette: light or dark (default: the platform's)."),
                                      QStringLiteral("light|dark"));
  const QCommandLineOption env(QStringLiteral("env"),
                               QStringLiteral("Property of the views' Environment, its value in JSON; repeatable."),
                               QStringLiteral("name=json"));
  const QCommandLineOption state(QStringLiteral("state"),
                                 QStringLiteral("Application state from a JSON fixture, given as appState."),
                                 QStringLiteral("FIXTURE.json"));
  parser.addOptions({qml, out, size, prop, settle, appearance, env, state});
  const QCommandLineOption help = parser.addHelpOption();

  if (!parser.parse(arguments)) {
    complain(parser.errorText());
    return std::nullopt;
  }
  if (parser.isSet(help)) return Options{};
  if (!parser.positionalArguments().isEmpty()) {
    complain(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    return std::nullopt;
  }

  Options options;
  if (!parser.isSet(qml) || parser.value(qml).isEmpty()) {
    complain(QStringLiteral("--qml URL is required"));
    return std::nullopt;
  }
  options.qml = QUrl::fromUserInput(parser.value(qml), QDir::currentPath(), QUrl::AssumeLocalFile);
  if (!options.qml.isValid()) {
    complain(QStringLiteral("--qml: not a URL or path: '%1'").arg(parser.value(qml)));
    return std::nullopt;
  }
  if (!parser.isSet(out) || parser.value(out).isEmpty()) {
    complain(QStringLiteral("--out FILE.png is required"));
    return std::nullopt;
  }
  options.out = parser.value(out);
  if (parser.isSet(size)) {
    options.size = parseSize(parser.value(size));
    if (!options.size) {
      complain(QStringLiteral("--size: expected WxH with positive whole numbers, got '%1'").arg(parser.value(size)));
      return std::nullopt;
    }
  }
  for (const auto& [option, target] : {std::pair{&prop, &options.properties}, std::pair{&env, &options.environment}}) {
    const QString flag = QStringLiteral("--") + option->names().constFirst();
    for (const QString& assignment : parser.values(*option)) {
      const auto equals = assignment.indexOf(QLatin1Char('='));
      if (equals <= 0) {
        complain(QStringLiteral("%1: expected name=json, got '%2'").arg(flag, assignment));
        return std::nullopt;
      }
      const QString name = assignment.left(equals);
      const auto value = parseJsonValue(assignment.mid(equals + 1));
      if (!value) {
        complain(QStringLiteral("%1 %2: value is not JSON: '%3'").arg(flag, name, assignment.mid(equals + 1)));
        return std::nullopt;
      }
      target->insert(name, *value);
    }
  }
  if (parser.isSet(appearance)) {
    const QString text = parser.value(appearance);
    if (text == u"light") {
      options.appearance = kestrella_ui::AppearanceMode::light;
    } else if (text == u"dark") {
      options.appearance = kestrella_ui::AppearanceMode::dark;
    } else {
      complain(QStringLiteral("--appearance: expected light or dark, got '%1'").arg(text));
      return std::nullopt;
    }
  }
  if (parser.isSet(state)) options.stateFile = parser.value(state);
  if (parser.isSet(settle)) {
    bool ok = false;
    options.settleMs = parser.value(settle).toInt(&ok);
    if (!ok || options.settleMs < 0) {
      complain(
          QStringLiteral("--settle-ms: expected a whole number of milliseconds, got '%1'").arg(parser.value(settle)));
      return std::nullopt;
    }
  }
  return options;
}

// Runs the event loop until `done` holds or the timeout passes.
template <typename Done>
bool waitUntil(Done done, int timeoutMs) {
  QEventLoop loop;
  QTimer tick;
  tick.setInterval(5);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  if (done()) return true;
  tick.start();
  loop.exec();
  return done();
}

int run(const Options& options) {
  // Made before the view, so it outlives everything that points at it.
  QVariantMap properties = options.properties;
  std::unique_ptr<kestrella_ui::testing::FixtureState> fixture;
  if (!options.stateFile.isEmpty()) {
    QFile file(options.stateFile);
    if (!file.open(QIODevice::ReadOnly)) {
      complain(QStringLiteral("--state: cannot read '%1'").arg(options.stateFile));
      return 1;
    }
    auto loaded = kestrella_ui::testing::FixtureState::fromJson(file.readAll());
    if (!loaded) {
      complain(QStringLiteral("--state %1: %2").arg(options.stateFile, loaded.error()));
      return 1;
    }
    fixture = std::move(*loaded);
    properties.insert(QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture->state()));
  }
  QQuickView view;
  // The modules' qmldir files lie in the resources, under qrc:/Kestrella/.
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  if (options.appearance) {
    QGuiApplication::setPalette(kestrella_ui::appearancePalette(*options.appearance));
    // Views without a background of their own sit on the palette's window.
    view.setColor(QGuiApplication::palette().color(QPalette::Window));
  }
  view.setResizeMode(options.size ? QQuickView::SizeRootObjectToView : QQuickView::SizeViewToRootObject);
  view.setInitialProperties(properties);
  view.setSource(options.qml);
  // Local files load at once; anything else may take a while.
  if (!waitUntil([&] { return view.status() != QQuickView::Loading; }, 10000)) {
    complain(QStringLiteral("%1 is still loading after 10 s").arg(options.qml.toString()));
    return 1;
  }
  if (view.status() != QQuickView::Ready || view.rootObject() == nullptr) {
    // QQuickView has printed the QML errors already.
    complain(QStringLiteral("cannot load %1").arg(options.qml.toString()));
    return 1;
  }
  if (options.size) view.resize(*options.size);
  if (view.width() <= 0 || view.height() <= 0) {
    complain(QStringLiteral("%1 has no size of its own; pass --size WxH").arg(options.qml.toString()));
    return 1;
  }

  // The views' types are registered once their module has loaded.
  if (!options.environment.isEmpty()) {
    const int type = qmlTypeId("Kestrella.Components", 1, 0, "Environment");
    auto* environment = type >= 0 ? view.engine()->singletonInstance<QObject*>(type) : nullptr;
    if (environment == nullptr) {
      complain(QStringLiteral("--env: the views' Environment is not available"));
      return 1;
    }
    for (auto it = options.environment.cbegin(); it != options.environment.cend(); ++it) {
      if (environment->metaObject()->indexOfProperty(qPrintable(it.key())) < 0 ||
          !environment->setProperty(qPrintable(it.key()), it.value())) {
        complain(QStringLiteral("--env: cannot set '%1'").arg(it.key()));
        return 1;
      }
    }
  }
  bool drawn = false;
  QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&] { drawn = true; });
  view.show();
  if (!waitUntil([&] { return drawn; }, 10000)) {
    complain(QStringLiteral("no frame was drawn within 10 s"));
    return 1;
  }
  if (options.settleMs > 0) waitUntil([] { return false; }, options.settleMs);

  const QImage image = view.grabWindow();
  if (image.isNull()) {
    complain(QStringLiteral("the window gave no picture"));
    return 1;
  }
  // Written aside and renamed: a failed run leaves no picture behind.
  QSaveFile file(options.out);
  if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
    complain(QStringLiteral("cannot write %1: %2").arg(options.out, file.errorString()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  const auto options = parseOptions(arguments, parser);
  if (!options) return 2;
  if (options->qml.isEmpty()) {
    // Without an application object the parser cannot know the program's name.
    QString help = parser.helpText();
    help.replace(QStringLiteral("<executable_name>"), QString::fromLatin1(kTool));
    std::fputs(qPrintable(help), stdout);
    return 0;
  }

  kestrella_ui::testing::useHeadlessDefaults();
  QGuiApplication app(argc, argv);
  return run(*options);
}
