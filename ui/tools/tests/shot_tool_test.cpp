// kestrella-ui-shot as a person runs it: a table of command lines, each with
// the exit status, what stderr must say and whether a picture appears.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the screenshot tool as a separate process and judges it from outside, by its exit status,
// its stderr and the picture file it leaves. Each test builds an argument list, hands it to one
// shared helper that waits for the process to end, then checks the returned status and text. The
// tests share only constants; files go into temporary folders, except the pictures kept for
// viewing. Statuses follow one pattern: 0 for a drawn picture, 2 for a command line that is
// refused, 1 when the arguments are well formed but the view, property or state cannot be used.
struct Result {
  int exitCode = -1;
  QString err;
};

// Blocks until the tool ends. The default environment is read anew at each call, so a test passes
// its own only to change what the tool sees. Arguments go to the process without a shell, so
// quotes inside them arrive unchanged.
Result runShot(const QStringList& arguments,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(KESTRELLA_UI_SHOT), arguments);
  // The limit is in milliseconds, so one minute. A tool that cannot be started also fails here,
  // and errorString() then gives the reason.
  EXPECT_TRUE(process.waitForFinished(60000)) << process.errorString().toStdString();
  // A crash has no meaningful exit code, so it is reported as -1, which matches none of the
  // statuses expected here.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          QString::fromLocal8Bit(process.readAllStandardError())};
}

const QString kProbe = QStringLiteral("qrc:/Kestrella/Testing/ProbeView.qml");
const QString kGlass = QStringLiteral("qrc:/Kestrella/Components/GlassMaterial.qml");

struct Case {
  const char* what;
  QStringList arguments;  // --out is added
  int exitCode;
  const char* errorMentions;  // in stderr
  // False means the number of lines is not checked, not that there must be several.
  bool oneLine;               // stderr is exactly one line
  // The exact size of the expected picture; nullopt demands that no file exists at the output
  // path.
  std::optional<QSize> picture;
};

TEST(ShotTool, CommandLines) {
  // Rows that pass --size expect that size back, while the row without it expects 360x200, the
  // view's own. In "title=1,2" the text after the equals sign starts as valid JSON but goes on,
  // and must still be refused.
  const std::vector<Case> cases = {
      {"the view at the requested size", {"--qml", kProbe, "--size", "300x150"}, 0, "", false, QSize(300, 150)},
      {"the view's own size, properties set",
       {"--qml", kProbe, "--prop", R"(title="Shot")", "--settle-ms", "10"},
       0,
       "",
       false,
       QSize(360, 200)},
      {"size without x", {"--qml", kProbe, "--size", "300"}, 2, "--size", true, std::nullopt},
      {"size of zero", {"--qml", kProbe, "--size", "0x150"}, 2, "--size", true, std::nullopt},
      {"size with junk", {"--qml", kProbe, "--size", "30x15px"}, 2, "--size", true, std::nullopt},
      {"property value not JSON", {"--qml", kProbe, "--prop", "title=Shot"}, 2, "not JSON", true, std::nullopt},
      {"property value two JSON values", {"--qml", kProbe, "--prop", "title=1,2"}, 2, "not JSON", true, std::nullopt},
      {"property without a name", {"--qml", kProbe, "--prop", "=1"}, 2, "name=json", true, std::nullopt},
      {"negative settle time", {"--qml", kProbe, "--settle-ms", "-5"}, 2, "--settle-ms", true, std::nullopt},
      {"unknown option", {"--qml", kProbe, "--colour", "red"}, 2, "colour", true, std::nullopt},
      {"no view", {}, 2, "--qml", true, std::nullopt},
      {"view file missing", {"--qml", "file:///nonexistent.qml"}, 1, "nonexistent.qml", false, std::nullopt},
      {"property the view does not have", {"--qml", kProbe, "--prop", "colour=1"}, 1, "colour", false, std::nullopt},
      {"dark palette, a component with its environment",
       {"--qml", kGlass, "--size", "120x40", "--appearance", "dark", "--env", "reduceTransparency=true", "--env",
        "increaseContrast=true"},
       0,
       "",
       false,
       QSize(120, 40)},
      {"appearance neither light nor dark",
       {"--qml", kGlass, "--appearance", "blue"},
       2,
       "--appearance",
       true,
       std::nullopt},
      {"environment value not JSON", {"--qml", kGlass, "--env", "reduceMotion=yes"}, 2, "not JSON", true, std::nullopt},
      {"environment has no such setting",
       {"--qml", kGlass, "--size", "120x40", "--env", "colour=1"},
       1,
       "colour",
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each row, so a picture from an earlier row can't be taken for this one's.
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("shot.png"));
    const Result result = runShot(QStringList(c.arguments) << QStringLiteral("--out") << out);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.errorMentions))) << result.err.toStdString();
    if (c.oneLine) {
      // Counts newlines, so the message must end with one: text without a final newline counts 0
      // and fails.
      EXPECT_EQ(result.err.count(QLatin1Char('\n')), 1) << result.err.toStdString();
    }
    if (c.picture) {
      // A missing or unreadable file gives a null image of size 0x0, so the size check also
      // catches a picture that was never written.
      const QImage picture(out);
      EXPECT_EQ(picture.size(), *c.picture);
    } else {
      EXPECT_FALSE(QFile::exists(out)) << "a failed run left a picture";
    }
  }
}

// The Apps tab and a stored row drawn by the tool from a fixture state,
// left in the shots folder for a person to look at; a broken fixture is
// refused with its reason and no picture.
TEST(ShotTool, ViewsFromAFixtureState) {
  QTemporaryDir dir;
  // Returns the full path for use as an argument. The file is closed when the lambda returns, so
  // its content is flushed before the tool starts.
  auto write = [&](const char* name, const QByteArray& text) {
    QFile file(dir.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return file.fileName();
  };
  const QString fixture = write("apps.json", R"({"apps": [
      {"pid": 11, "name": "Wavecast", "gain": 0.5, "pinned": true, "added": true},
      {"pid": 12, "name": "Music", "gain": 1.0, "pinned": true, "added": true, "audio_state": "playing"},
      {"pid": 21, "name": "Notes", "gain": 0.8, "mute": true, "added": true},
      {"pid": 31, "name": "Game", "gain": 2.0, "audio_state": "playing"},
      {"pid": 41, "name": "Video call", "ignored": true, "added": true}]})");
  const QString shots = QStringLiteral(KESTRELLA_UI_SHOTS_DIR);
  QDir().mkpath(shots);
  struct View {
    const char* name;
    QStringList arguments;
  };
  const View views[] = {
      {"tool-apps-tab",
       {"--qml", "qrc:/Kestrella/MainWindow/AppsTabView.qml", "--size", "600x420", "--state", fixture}},
      {"tool-apps-tab-dark-reduce-transparency",
       {"--qml", "qrc:/Kestrella/MainWindow/AppsTabView.qml", "--size", "600x420", "--state", fixture, "--appearance",
        "dark", "--env", "reduceTransparency=true"}},
      {"tool-stored-row-200",
       {"--qml", "qrc:/Kestrella/MainWindow/StoredAppRow.qml", "--size", "600x48", "--appearance", "light", "--prop",
        R"(appName="Game")", "--prop", "gain=2.0", "--prop", R"(status="active")"}},
  };
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    const QString out = shots + QLatin1Char('/') + QString::fromLatin1(v.name) + QStringLiteral(".png");
    // The shots folder outlives the test, so a picture from an earlier run would otherwise satisfy
    // the check below even if nothing was drawn.
    QFile::remove(out);
    const Result result = runShot(QStringList(v.arguments) << QStringLiteral("--out") << out);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    // Proves only that the file exists and decodes as an image; how it looks is left to the
    // viewer.
    EXPECT_FALSE(QImage(out).isNull());
  }

  // Valid JSON whose only app lacks a pid, so the refusal concerns the content and the status is
  // 1, not 2.
  const QString broken = write("broken.json", R"({"apps": [{"name": "No pid"}]})");
  const QString out = dir.filePath(QStringLiteral("broken.png"));
  const Result result = runShot({QStringLiteral("--qml"), QStringLiteral("qrc:/Kestrella/MainWindow/AppsTabView.qml"),
                                 QStringLiteral("--state"), broken, QStringLiteral("--out"), out});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(result.err.contains(QStringLiteral("pid"))) << result.err.toStdString();
  EXPECT_FALSE(QFile::exists(out));
}

// Calls the helper directly because the table above appends --out to every row.
TEST(ShotTool, MissingOutIsAUsageError) {
  const Result result = runShot({QStringLiteral("--qml"), kProbe});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(result.err.contains(QStringLiteral("--out"))) << result.err.toStdString();
}

// Drawing a view that reads the preferences (the shortcut recorder) writes
// nothing into the home folder: no autostart entry, no settings file.
TEST(ShotTool, DrawingLeavesTheHomeAlone) {
  QTemporaryDir home;
  QTemporaryDir out;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), home.path());
  // If set, this variable takes precedence over .config under HOME, so files could land elsewhere
  // and the checks below would pass without proving anything.
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  const QString picture = out.filePath(QStringLiteral("recorder.png"));
  const auto result = runShot(
      {"--qml", QStringLiteral("qrc:/Kestrella/Settings/ShortcutRecorder.qml"), "--size", "300x60", "--out", picture},
      env);
  EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
  // Shows that the view was really drawn; without it, an empty home would mean little.
  EXPECT_TRUE(QFile::exists(picture));
  // (Qt's own compiled-QML cache may appear under .cache.)
  EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral(".config/autostart"))));
  EXPECT_FALSE(QFileInfo::exists(home.filePath(QStringLiteral(".config/Kestrella"))));
}

}  // namespace
