// Runs the built PlistBuddy stand-in on property lists and checks what it
// prints and how it exits.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_testing/build_tree.hpp"
#include "macos_process_info/child_process.hpp"

namespace fs = std::filesystem;
using macos_process_info::run_child;

namespace {

// Holds one case of each value kind plus the awkward ones: escaped characters in a key, a
// character reference and CDATA inside a string with outer blanks, base64 split over two lines, an
// empty string and a repeated key. The expected texts in the tests below depend on these exact
// entries. The raw string ends at the first closing parenthesis followed by a quote, so the sample
// must not contain that pair.
constexpr const char* SAMPLE = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>io.example.foo</string>
	<key>Name &amp; Co</key>
	<string>  A &lt;b&gt; &#233; <![CDATA[<raw>]]>  </string>
	<key>Count</key>
	<integer>42</integer>
	<key>Neg</key>
	<integer>-7</integer>
	<key>Ratio</key>
	<real>1.5</real>
	<key>On</key>
	<true/>
	<key>Off</key>
	<false/>
	<key>Empty</key>
	<string/>
	<key>Blob</key>
	<data>
	aGVs
	bG8=
	</data>
	<key>When</key>
	<date>2024-01-02T03:04:05Z</date>
	<key>Nested</key>
	<dict>
		<key>Inner</key>
		<string>deep</string>
		<key>List</key>
		<array>
			<string>a</string>
			<integer>2</integer>
		</array>
	</dict>
	<key>Dup</key>
	<string>first</string>
	<key>Dup</key>
	<string>second</string>
</dict>
</plist>
)";

struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Gives each test its own directory with a fresh sample.plist and runs the tool as a child
// process. Process id and test name are both in the directory name, so tests running at the same
// time do not share files.
class PlistToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("plist-tool-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("sample.plist", SAMPLE);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the tool is started.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static ToolRun run(const std::vector<std::string>& args) {
    auto r = run_child(kestrella_testing::build_tree_path(KESTRELLA_PLIST_TOOL_BINARY), args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    // When the child could not be run, -100 matches no exit status expected here, so the caller's
    // checks fail too instead of reading an absent result.
    if (!r) return {-100, "", ""};
    EXPECT_EQ(r->term_signal, 0);
    return {r->exit_code, r->out, r->err};
  }

  fs::path dir_;
};

struct Case {
  const char* command;
  const char* out;
  int exit_code;
};

// Covers paths with and without the leading colon, every value kind, nesting and the ways a lookup
// fails. List has two items, so index 1 gives 2 and index 2 is missing; "x" is no index, and a
// string has nothing below it. Failing commands must leave standard output empty.
TEST_F(PlistToolTest, PrintsEntriesOfTheSample) {
  const Case cases[] = {
      {"Print :CFBundleIdentifier", "io.example.foo\n", 0},
      {"Print CFBundleIdentifier", "io.example.foo\n", 0},
      {"Print :Name & Co", "  A <b> \xC3\xA9 <raw>  \n", 0},
      {"Print :Count", "42\n", 0},
      {"Print :Neg", "-7\n", 0},
      {"Print :Ratio", "1.500000\n", 0},
      {"Print :On", "true\n", 0},
      {"Print :Off", "false\n", 0},
      {"Print :Empty", "\n", 0},
      {"Print :Blob", "hello\n", 0},
      {"Print :When", "Tue Jan 02 03:04:05 UTC 2024\n", 0},
      {"Print :Nested:Inner", "deep\n", 0},
      {"Print :Nested:List:1", "2\n", 0},
      {"Print :Nested:List", "Array {\n    a\n    2\n}\n", 0},
      {"Print :Nested", "Dict {\n    Inner = deep\n    List = Array {\n        a\n        2\n    }\n}\n", 0},
      {"Print :Dup", "second\n", 0},
      {"Print :Missing", "", 1},
      {"Print :Nested:Missing", "", 1},
      {"Print :Nested:List:2", "", 1},
      {"Print :Nested:List:x", "", 1},
      {"Print :CFBundleIdentifier:Sub", "", 1},
      {"Frobnicate :Count", "", 1},
  };
  const std::string file = (dir_ / "sample.plist").string();
  for (const Case& c : cases) {
    // Names the command in a failure message, since all cases share the same checks.
    SCOPED_TRACE(c.command);
    const ToolRun r = run({"-c", c.command, file});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST_F(PlistToolTest, MissingEntryNamesItOnStandardError) {
  const ToolRun r = run({"-c", "Print :Nested:Nope", (dir_ / "sample.plist").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Print: Entry, \":Nested:Nope\", Does Not Exist\n");
}

TEST_F(PlistToolTest, RunsSeveralCommandsInOrderAndFailsWhenAnyFails) {
  const std::string file = (dir_ / "sample.plist").string();
  ToolRun r = run({"-c", "Print :Count", "-c", "Print :On", file});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "42\ntrue\n");

  // The failing command comes first here: the second must still print, and the status must still
  // be 1.
  r = run({"-c", "Print :Missing", "-c", "Print :Count", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "42\n");
}

// The files fail at different stages. Empty, truncated and binary input is refused by expat, while
// the others are well-formed XML that breaks a rule of the Builder: root element, key and value
// order, number text or element name.
TEST_F(PlistToolTest, UnreadableFilesFail) {
  const struct {
    const char* name;
    std::string content;
  } files[] = {
      {"empty.plist", ""},
      {"truncated.plist", "<?xml version=\"1.0\"?><plist><dict><key>A</key><string>x</string>"},
      {"binary.plist", std::string("bplist00\xd1\x01\x02", 11)},
      {"wrong-root.plist", "<dict><key>A</key><string>x</string></dict>"},
      {"key-without-value.plist", "<plist><dict><key>A</key></dict></plist>"},
      {"value-without-key.plist", "<plist><dict><string>x</string></dict></plist>"},
      {"bad-integer.plist", "<plist><dict><key>A</key><integer>4x</integer></dict></plist>"},
      {"unknown-element.plist", "<plist><dict><key>A</key><blob/></dict></plist>"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path p = write(f.name, f.content);
    const ToolRun r = run({"-c", "Print :A", p.string()});
    EXPECT_EQ(r.exit_code, 1);
    // The file is parsed before any command runs, so nothing may have been printed.
    EXPECT_EQ(r.out, "");
    // Just the common start of the message is compared; the reason in parentheses differs from
    // file to file.
    EXPECT_NE(r.err.find("Error Reading File: " + p.string()), std::string::npos) << r.err;
  }
}

// The same missing file gives two outcomes: looking up a key fails, while printing the root shows
// an empty dict and succeeds.
TEST_F(PlistToolTest, MissingFileIsAnEmptyDictAndIsNotCreated) {
  const fs::path missing = dir_ / "absent.plist";
  ToolRun r = run({"-c", "Print :A", missing.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  r = run({"-c", "Print", missing.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Dict {\n}\n");
  EXPECT_FALSE(fs::exists(missing));
}

// In order: no arguments, a file without a command, a command without a file, -c without its
// value, and an unknown option. Each must show the usage on standard error with status 1, whereas
// -h writes to standard output and exits with 0.
TEST_F(PlistToolTest, BadCommandLinesPrintUsage) {
  const std::string file = (dir_ / "sample.plist").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {file}, {"-c", "Print :A"}, {"-c"}, {"-q", "-c", "Print", file}}) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  const ToolRun help = run({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Print"), std::string::npos);
}

}  // namespace
