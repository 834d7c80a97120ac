// kestrella-ui-shot as a person runs it: a table of command lines, each with
// the exit status, what stderr must say and whether a picture appears.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Result {
  int exitCode = -1;
  QString err;
};

Result runShot(const QStringList& arguments) {
  QProcess process;
  process.start(QStringLiteral(KESTRELLA_UI_SHOT), arguments);
  EXPECT_TRUE(process.waitForFinished(60000)) << process.errorString().toStdString();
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
  bool oneLine;               // stderr is exactly one line
  std::optional<QSize> picture;
};

TEST(ShotTool, CommandLines) {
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
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("shot.png"));
    const Result result = runShot(QStringList(c.arguments) << QStringLiteral("--out") << out);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QString::fromUtf8(c.errorMentions))) << result.err.toStdString();
    if (c.oneLine) {
      EXPECT_EQ(result.err.count(QLatin1Char('\n')), 1) << result.err.toStdString();
    }
    if (c.picture) {
      const QImage picture(out);
      EXPECT_EQ(picture.size(), *c.picture);
    } else {
      EXPECT_FALSE(QFile::exists(out)) << "a failed run left a picture";
    }
  }
}

TEST(ShotTool, MissingOutIsAUsageError) {
  const Result result = runShot({QStringLiteral("--qml"), kProbe});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_TRUE(result.err.contains(QStringLiteral("--out"))) << result.err.toStdString();
}

}  // namespace
