// The administrator-script runner as its callers use it: a script of argv
// steps on standard input, the prompt's answer in the environment, one JSON
// object back.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrella_testing/build_tree.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Runs the built authexec as a child process and checks its exit status, its output, its log and
// the files its steps leave behind. Each test writes a script as JSON and hands it to run(), which
// passes everything through files in a temporary folder made for that test. Several runs in one
// test share that folder, so their log lines add up and markers from an earlier run remain unless
// removed.
std::string authexec_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct AuthexecRun {
  // Stays -1 when the program did not exit normally, so no expected status matches it.
  int status = -1;
  std::string out;
  std::string err;
  // Output that is not JSON gives a discarded value instead of an exception, so the comparison in
  // the test fails with its own message.
  Json reply() const { return Json::parse(out, nullptr, false); }
};

class AuthexecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/authexec-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // With an error code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Runs authexec with `script` on standard input and `answer` as the
  // prompt's answer (unset when nullopt); `path` replaces PATH when given.
  AuthexecRun run(const std::string& script, std::optional<std::string> answer,
                  std::optional<std::string> path = std::nullopt) {
    // Files rather than pipes let the parent wait first and read afterwards, with no full pipe to
    // block the child.
    const fs::path in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
    // The temporary stream closes at the end of this statement, so the script is completely
    // written before the fork.
    std::ofstream(in, std::ios::binary | std::ios::trunc) << script;
    const std::string exe = kestrella_testing::build_tree_path(AUTHEXEC);
    const std::string log = (dir / "admin.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(::open(in.c_str(), O_RDONLY), 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      // Set or removed explicitly, so a value in the environment of the test run cannot decide the
      // outcome.
      if (answer) {
        ::setenv("PLATFORM_ADMIN_ANSWER", answer->c_str(), 1);
      } else {
        ::unsetenv("PLATFORM_ADMIN_ANSWER");
      }
      ::setenv("PLATFORM_ADMIN_LOG", log.c_str(), 1);
      // Changed in the child only; the test process keeps its own PATH.
      if (path) ::setenv("PATH", path->c_str(), 1);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // The output is read only after the child has ended. A failed exec shows up as status 127.
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, authexec_read(out), authexec_read(err)};
  }

  // One entry per run, oldest first. A log that was never created reads as empty text and gives an
  // empty list, while a malformed line throws and fails the test.
  std::vector<Json> admin_log() const {
    std::vector<Json> lines;
    std::istringstream in(authexec_read(dir / "admin.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  fs::path dir;
};

TEST_F(AuthexecTest, AllowedScriptRunsItsStepsWithoutAShell) {
  // Quotes, blanks, a newline and shell syntax stay part of the paths.
  const fs::path source = dir / "it's a \"src\"\n$(touch pwned); touch pwned";
  const fs::path hal = dir / "Plug-Ins/HAL";
  const fs::path dest = hal / "Dev'ice.driver";
  fs::create_directories(source / "Contents");
  std::ofstream(source / "Contents/Info.plist") << "plist";
  // An old bundle is in place to prove that rm ran before cp: were dest still there, cp -R would
  // put the source inside it and Contents would not be directly under dest.
  fs::create_directories(dest / "old");
  const Json script =
      Json::array({Json::array({"mkdir", "-p", hal.string()}), Json::array({"rm", "-rf", dest.string()}),
                   Json::array({"cp", "-R", source.string(), dest.string()}), Json::array({"echo", "done"})});
  const AuthexecRun r = run(script.dump(), "allow");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the last step's output is returned, without the newline echo adds.
  EXPECT_EQ(r.reply(), (Json{{"result", "done"}}));
  EXPECT_EQ(authexec_read(dest / "Contents/Info.plist"), "plist");
  EXPECT_FALSE(fs::exists(dest / "old"));
  // A relative name, because a shell would have created the file in the working folder the child
  // inherits.
  EXPECT_FALSE(fs::exists("pwned"));
  const auto log = admin_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["answer"], "allow");
  EXPECT_EQ(log[0]["steps"], script);
}

TEST_F(AuthexecTest, CancelledOrUnansweredPromptRunsNothing) {
  const fs::path marker = dir / "ran";
  const std::string script = Json::array({Json::array({"touch", marker.string()})}).dump();
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>("cancel"), std::optional<std::string>()}) {
    // Names the case in a failure message, since both pass through the same checks.
    SCOPED_TRACE(answer.value_or("(unset)"));
    const AuthexecRun r = run(script, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.reply(), (Json{{"errorNumber", -128}, {"errorMessage", "User canceled."}}));
    EXPECT_FALSE(fs::exists(marker));
  }
  const auto log = admin_log();
  // The second run appended to the first one's log, and the unset answer was recorded as "cancel"
  // too.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["answer"], "cancel");
  EXPECT_EQ(log[1]["answer"], "cancel");
}

TEST_F(AuthexecTest, FirstFailingStepStopsTheScript) {
  const fs::path before = dir / "before", after = dir / "after";
  struct Case {
    const char* name;
    Json failing;
    std::string message;  // the error message holds this
  };
  // Each case fails at a different point: a program that explains itself on stderr, one that says
  // nothing and gets the general message, a bare name not found in the search, and a path that
  // skips the search and fails when started.
  const std::vector<Case> cases = {
      {"stderr of the step", Json::array({"ls", (dir / "missing").string()}), "No such file or directory"},
      {"silent failure", Json::array({"false"}), "The command exited with a non-zero status."},
      {"unknown program", Json::array({"no-such-tool-here"}), "no-such-tool-here: command not found"},
      {"missing path", Json::array({(dir / "nowhere/tool").string()}), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so a marker left by the previous case would hide a first step
    // that did not run.
    fs::remove(before);
    const Json script =
        Json::array({Json::array({"touch", before.string()}), c.failing, Json::array({"touch", after.string()})});
    const AuthexecRun r = run(script.dump(), "allow");
    EXPECT_EQ(r.status, 1);
    const Json reply = r.reply();
    EXPECT_EQ(reply["errorNumber"], 1);
    EXPECT_NE(reply.value("errorMessage", "").find(c.message), std::string::npos) << r.out;
    // The step before the failure keeps its effect; nothing is rolled back.
    EXPECT_TRUE(fs::exists(before));
    EXPECT_FALSE(fs::exists(after));
  }
}

TEST_F(AuthexecTest, BareNamesIgnoreTheCallersPath) {
  // A program planted first on the caller's PATH must not run as root.
  const fs::path planted = dir / "bin/touch";
  fs::create_directories(planted.parent_path());
  // The planted script leaves its own mark and does not create the marker, so the two checks at
  // the end tell which touch ran.
  std::ofstream(planted) << "#!/bin/sh\necho planted > \"" << (dir / "planted-ran").string() << "\"\n";
  fs::permissions(planted, static_cast<fs::perms>(0755));
  const fs::path marker = dir / "touched";
  // The planted folder comes first on PATH, so an ordinary PATH search would pick it.
  const AuthexecRun r = run(Json::array({Json::array({"touch", marker.string()})}).dump(), "allow",
                            planted.parent_path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "planted-ran"));
}

TEST_F(AuthexecTest, MalformedScriptIsRefusedBeforeThePrompt) {
  const fs::path marker = dir / "ran";
  const std::string touch = Json::array({"touch", marker.string()}).dump();
  // Where the script is an array, a valid touch step comes before the bad one, so a runner that
  // checked steps only as it reached them would leave the marker.
  for (const std::string& script :
       {std::string("not json"), std::string("{\"steps\": []}"), "[" + touch + ", []]", "[" + touch + ", [\"ls\", 3]]",
        "[" + touch + ", [\"\"]]", "[" + touch + ", \"ls\"]"}) {
    SCOPED_TRACE(script);
    const AuthexecRun r = run(script, "allow");
    EXPECT_EQ(r.status, 64);
    // A refusal writes no JSON object, which sets it apart from a cancelled or failed script.
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("authexec: "), std::string::npos);
  }
  // Here the script is valid and only the answer is wrong.
  const AuthexecRun odd_answer = run("[" + touch + "]", "yes");
  EXPECT_EQ(odd_answer.status, 64);
  EXPECT_NE(odd_answer.err.find("PLATFORM_ADMIN_ANSWER"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
  // The log is written only after both the script and the answer are accepted, so none of these
  // runs leaves a line.
  EXPECT_TRUE(admin_log().empty());
}

}  // namespace
