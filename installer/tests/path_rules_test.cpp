/*
 * Runs tables of paths through validate_text and compares the verdict and the refusal text. The
 * first table covers the fixed locations, the second the home folder passed in as a second
 * argument, where in_allowed_location has to agree. Both tests clear PLATFORM_ROOT first, so that
 * the expected paths are not moved below another root.
 */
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
  // Dots are reduced before the location is judged: "/tmp/../etc/x" becomes "/etc/x", and
  // "/../tmp/x" becomes "/tmp/x", since the root is its own parent. A prefix has to end at a
  // slash, so "/Library/CachesX" does not count as "/Library/Caches".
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

// A user's home is where the user database says, "/home/..." on this
// platform: the caller's own home is allowed, another home outside the
// fixed prefixes is not, and a home of "/" allows nothing more.
TEST(PathRules, TheCallersHomeFromTheUserDatabase) {
  ::unsetenv("PLATFORM_ROOT");
  struct Row {
    const char* path;
    const char* home;
    bool ok;
  };
  // A slash at the end of the home changes nothing. The home itself is refused, and "/home/alicex"
  // shares the text "/home/alice" but not the folder.
  const Row rows[] = {
      {"/home/alice/Downloads/Kestrella.pkg", "/home/alice", true},
      {"/home/alice/Downloads/Kestrella.pkg", "/home/alice/", true},
      {"/home/alice", "/home/alice", false},
      {"/home/bob/Kestrella.pkg", "/home/alice", false},
      {"/home/alicex/Kestrella.pkg", "/home/alice", false},
      {"/etc/shadow", "/", false},
      {"/etc/shadow", "", false},
      {"/etc/shadow", "relative", false},
      {"/home/alice/x.pkg", "", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(validate_text(row.path, row.home).ok, row.ok) << row.path << " with home " << row.home;
    EXPECT_EQ(in_allowed_location(row.path, row.home), row.ok) << row.path << " with home " << row.home;
  }
}

}  // namespace
}  // namespace kestrella_installer
