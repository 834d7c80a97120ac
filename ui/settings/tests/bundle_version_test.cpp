// Run from inside an application bundle laid out by the build: the version
// the About view shows is the project's, read from the bundle's Info.plist.
#include <gtest/gtest.h>

#include "about_info.hpp"

TEST(BundleVersion, TheBundleAroundTheExecutableGivesTheProjectVersion) {
  const QString plist = kestrella_ui::AboutInfo::bundleInfoPlistPath();
  ASSERT_TRUE(plist.endsWith(QStringLiteral("Kestrella.app/Contents/Info.plist"))) << plist.toStdString();
  EXPECT_EQ(kestrella_ui::AboutInfo::appVersion(plist), QStringLiteral(KESTRELLA_PROJECT_VERSION));
}
