#include <gtest/gtest.h>

#include <cstdlib>

#include "path_rules.hpp"

namespace kestrella_installer {
namespace {

TEST(PathRules, TextChecksInOrder) {
  ::unsetenv("PLATFORM_ROOT");
  struct Row {
    const char* path;
    bool ok;
    const char* refusal;
  };
  const Row rows[] = {
      {"relative/x", false, "Path validation: not absolute path"},
      {"/tmp/../etc/x", false, "Path validation: not in allowed location - /etc/x"},
      {"/tmp/a..b/Kestrella.pkg", false, "Path validation: contains traversal"},
      {"/tmp", false, "Path validation: not in allowed location - /tmp"},
      {"/Users", false, "Path validation: not in allowed location - /Users"},
      {"/Users/other/x.driver", true, ""},
      {"/tmp/./a//b/../c.pkg", true, ""},
      {"/private/var/folders/xy/T/k.pkg", true, ""},
      {"/Library/Caches/k.pkg", true, ""},
      {"/Library/CachesX/k.pkg", false, "Path validation: not in allowed location - /Library/CachesX/k.pkg"},
      {"/../tmp/x", true, ""},
  };
  for (const Row& row : rows) {
    const PathCheck check = validate_text(row.path);
    EXPECT_EQ(check.ok, row.ok) << row.path;
    EXPECT_EQ(check.refusal, row.refusal) << row.path;
  }
  EXPECT_EQ(standardize("/tmp/./a//b/../c.pkg"), "/tmp/a/c.pkg");
}

}  // namespace
}  // namespace kestrella_installer
