// The component versions: the majority rule over build identifiers, the
// one-line description and the plug-in's Info.plist as the platform root
// holds it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string>

#include "kestrella_core/build_sha.hpp"
#include "kestrella_core/version.hpp"
#include "kestrella_ui/state/component_versions.hpp"

namespace {

using kestrella_ui::ComponentBuildInfo;
using kestrella_ui::ComponentVersions;
using kestrella_ui::KestrellaComponent;
using C = KestrellaComponent;

// Checks how build versions are compared, named, described and read, for the interface itself and
// for the plug-in. The first tests build their values in memory: a table of identifiers goes
// through the mismatch rule, then the description and the raw names are compared as exact text.
// The plug-in tests share a fixture that points PLATFORM_ROOT at a temporary folder before asking
// for the plist path, so what a test writes there is what the reader finds. An absent component is
// an empty optional throughout, which differs from one that is present with fallback values.
std::optional<ComponentBuildInfo> build(const char* sha) {
  if (sha == nullptr) return std::nullopt;
  // The version is the same for each component, so only the identifiers can make a row differ.
  return ComponentBuildInfo{QStringLiteral("1.0"), QString::fromLatin1(sha)};
}

struct MismatchCase {
  const char* name;
  const char* ui;
  const char* daemon;  // nullptr: absent
  const char* driver;  // nullptr: absent
  QList<KestrellaComponent> expected;
};

// The identifier held by most components wins and the others are listed; "dev" counts like any
// other. With 0000000, abc1234, abc1234 the count is one to two, so the interface is named. With
// abc1234 against def5678 it is one each, the interface's identifier wins and the daemon is named.
// Order in the expected list matters: daemon comes before driver.
const MismatchCase MISMATCH_CASES[] = {
    {"only the interface known", "abc1234", nullptr, nullptr, {}},
    {"all three agree", "abc1234", "abc1234", "abc1234", {}},
    {"the plug-in behind", "abc1234", "abc1234", "0000000", {C::driver}},
    {"the daemon behind", "abc1234", "0000000", "abc1234", {C::daemon}},
    {"the interface behind", "0000000", "abc1234", "abc1234", {C::ui}},
    {"all development builds", "dev", "dev", "dev", {}},
    {"a development interface among two real builds", "dev", "abc1234", "abc1234", {C::ui}},
    {"development builds are the majority", "abc1234", "dev", "dev", {C::ui}},
    {"a tie goes to the interface's identifier", "abc1234", "def5678", nullptr, {C::daemon}},
    {"three identifiers: two are named", "abc1234", "def5678", "0000000", {C::daemon, C::driver}},
    {"the plug-in absent, two agree", "abc1234", "abc1234", nullptr, {}},
};

TEST(ComponentVersions, MismatchedComponentsFollowTheMajority) {
  for (const auto& c : MISMATCH_CASES) {
    SCOPED_TRACE(c.name);
    // The interface is dereferenced unchecked, so each row must give it an identifier; only the
    // other two may be null.
    const ComponentVersions versions{*build(c.ui), build(c.daemon), build(c.driver)};
    EXPECT_EQ(versions.mismatchedComponents(), c.expected);
  }
}

TEST(ComponentVersions, DescriptionNamesEveryComponent) {
  ComponentVersions versions{ComponentBuildInfo{QStringLiteral("0.1.37"), QStringLiteral("abc1234")}, std::nullopt,
                             std::nullopt};
  EXPECT_EQ(versions.description(), QStringLiteral("UI: 0.1.37 (abc1234), Daemon: unavailable, Driver: unavailable"));
  versions.daemon = ComponentBuildInfo{QStringLiteral("0.1.36"), QStringLiteral("dev")};
  // A present component with an unknown version still shows its identifier, unlike an absent one,
  // which reads "unavailable".
  versions.driver = ComponentBuildInfo{QStringLiteral("unknown"), QStringLiteral("0000000")};
  EXPECT_EQ(versions.description(),
            QStringLiteral("UI: 0.1.37 (abc1234), Daemon: 0.1.36 (dev), Driver: unknown (0000000)"));
}

TEST(ComponentVersions, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(kestrella_ui::rawValue(C::ui), QStringLiteral("UI"));
  EXPECT_EQ(kestrella_ui::rawValue(C::daemon), QStringLiteral("Daemon"));
  EXPECT_EQ(kestrella_ui::rawValue(C::driver), QStringLiteral("Driver"));
  for (const auto c : kestrella_ui::allComponents())
    EXPECT_EQ(kestrella_ui::componentFromRaw(kestrella_ui::rawValue(c)), c);
  // Wrong case, a trailing space and a null string are each refused: nothing is folded or trimmed.
  EXPECT_EQ(kestrella_ui::componentFromRaw(QStringLiteral("ui")), std::nullopt);
  EXPECT_EQ(kestrella_ui::componentFromRaw(QStringLiteral("Driver ")), std::nullopt);
  EXPECT_EQ(kestrella_ui::componentFromRaw(QString()), std::nullopt);
}

TEST(ComponentVersions, TheInterfaceReportsTheProjectVersionAndItsCompiledIdentifier) {
  const auto ui = ComponentBuildInfo::forUI();
  EXPECT_EQ(ui.version, QString::fromLatin1(kestrella_core::VERSION));
  EXPECT_EQ(ui.buildSha, QString::fromLatin1(kestrella_core::BUILD_SHA));
  EXPECT_TRUE(ui.buildSha == QLatin1String("dev") || ui.buildSha.size() == 7) << ui.buildSha.toStdString();
}

// The plug-in's Info.plist in a private platform root.
class DriverPlist : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    const char* old = std::getenv("PLATFORM_ROOT");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (old != nullptr) previous = old;
    setenv("PLATFORM_ROOT", root.path().toLocal8Bit().constData(), 1);
    path = kestrella_ui::driverInfoPlistPath();
    // Stops the test before anything is created or written if the path ignores the temporary root.
    ASSERT_TRUE(path.startsWith(root.path())) << path.toStdString();
    // Makes the parent folder only, so a test that writes nothing sees a missing file.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
  }
  void TearDown() override {
    if (previous) {
      setenv("PLATFORM_ROOT", previous->c_str(), 1);
    } else {
      unsetenv("PLATFORM_ROOT");
    }
  }
  void write(const QByteArray& text) {
    // The file closes when this goes out of scope, so the text is on disk before the reader opens
    // it.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }
  static QByteArray plist(const QByteArray& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
  }

  QTemporaryDir root;
  QString path;
  // Empty when the variable was not set, so that TearDown removes it instead of leaving an empty
  // value.
  std::optional<std::string> previous;
};

TEST_F(DriverPlist, ReadsVersionAndBuildIdentifier) {
  write(
      plist("<dict><key>CFBundleShortVersionString</key><string>0.1.37</string>"
            "<key>KestrellaGitSHA</key><string>abc1234</string></dict>"));
  // The extra parentheses keep the macro from splitting the braced value at its comma.
  EXPECT_EQ(ComponentBuildInfo::forDriver(), (ComponentBuildInfo{QStringLiteral("0.1.37"), QStringLiteral("abc1234")}));
}

TEST_F(DriverPlist, MissingOrMistypedKeysTakeTheFallbacks) {
  // The version is an integer, which is not turned into "3", and the identifier key is missing, so
  // one plist covers both fallbacks.
  write(plist("<dict><key>CFBundleShortVersionString</key><integer>3</integer></dict>"));
  EXPECT_EQ(ComponentBuildInfo::forDriver(), (ComponentBuildInfo{QStringLiteral("unknown"), QStringLiteral("dev")}));
}

TEST_F(DriverPlist, AnUnreadablePlistIsNoPlugin) {
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // none: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"not a property list", QByteArray("garbage \x01\x02")},
      {"an array at the top", plist("<array><string>x</string></array>")},
      {"empty", QByteArray()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the previous one's file, so the rows do not depend on their order.
    QFile::remove(path);
    if (c.content) write(*c.content);
    EXPECT_EQ(ComponentBuildInfo::forDriver(), std::nullopt);
    const ComponentVersions versions{ComponentBuildInfo::forUI(), std::nullopt, ComponentBuildInfo::forDriver()};
    EXPECT_TRUE(versions.description().endsWith(QStringLiteral("Driver: unavailable")))
        << versions.description().toStdString();
  }
  // A folder where the file should be.
  QFile::remove(path);
  // Creates the plist path itself as a folder; this needs the last case's file gone, since mkpath
  // cannot replace a file.
  ASSERT_TRUE(QDir().mkpath(path));
  EXPECT_EQ(ComponentBuildInfo::forDriver(), std::nullopt);
}

TEST_F(DriverPlist, AnUnreadableFileIsNoPlugin) {
  write(plist("<dict><key>KestrellaGitSHA</key><string>abc1234</string></dict>"));
  QFile::setPermissions(path, QFileDevice::Permissions{});
  // Root can open a file with no permission bits, so the test tries the read and skips if it
  // succeeds.
  if (QFile(path).open(QIODevice::ReadOnly)) GTEST_SKIP() << "running with rights that read any file";
  EXPECT_EQ(ComponentBuildInfo::forDriver(), std::nullopt);
}

}  // namespace
