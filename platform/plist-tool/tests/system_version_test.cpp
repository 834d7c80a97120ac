// The system's version as the stand-in reports it: the version file in the
// private root first, the kernel's release numbers without one.

#include <stdlib.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/system_version.h"

namespace fs = std::filesystem;

namespace {

// Points PLATFORM_ROOT at a private directory, so that a version file of the host does not decide
// the result. Setup makes the folders but no version file; a test that wants one writes it.
class SystemVersionRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sysver-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "System/Library/CoreServices");
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from seeing a
  // deleted root.
  void TearDown() override {
    ::unsetenv("PLATFORM_ROOT");
    fs::remove_all(root_);
  }
  // body is placed inside the root dict, so callers pass just key and value elements.
  void writeVersionFile(const std::string& body) {
    std::ofstream(root_ / "System/Library/CoreServices/SystemVersion.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << body << "</dict>\n</plist>\n";
  }
  fs::path root_;
};

// Missing parts become 0, a fourth part is dropped, and reading stops at the first character that
// does not fit: "14.x" keeps 14.
TEST(SystemVersionText, AlwaysThreeParts) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"14.5", "14.5.0"},     {"14", "14.0.0"}, {"13.6.7", "13.6.7"}, {"6.1.0-18-amd64", "6.1.0"}, {"5.10", "5.10.0"},
      {"15.0.1.2", "15.0.1"}, {"", "0.0.0"},    {"beta", "0.0.0"},    {"14.x", "14.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::three_part_version(c.text), c.expected) << c.text;
}

TEST_F(SystemVersionRoot, ProductVersionOfTheVersionFile) {
  writeVersionFile("<key>ProductName</key><string>macOS</string>\n<key>ProductVersion</key><string>14.5</string>\n");
  EXPECT_EQ(platform::system_version(), "14.5.0");
}

// The expected text is derived from uname at run time, so the test holds on any kernel. Each step
// replaces the version file with another unusable one.
TEST_F(SystemVersionRoot, KernelReleaseWithoutAUsableVersionFile) {
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  const std::string kernel = platform::three_part_version(name.release);
  EXPECT_EQ(platform::system_version(), kernel);  // no file at all
  // product_version accepts a string value and nothing else, so this integer counts as no version.
  writeVersionFile("<key>ProductVersion</key><integer>14</integer>\n");
  EXPECT_EQ(platform::system_version(), kernel);  // not a string
  std::ofstream(root_ / "System/Library/CoreServices/SystemVersion.plist") << "not a plist";
  EXPECT_EQ(platform::system_version(), kernel);
}

}  // namespace
