// Reading jobs from property lists and the keep-alive rule.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plist_tool/plist.hpp"
#include "service_manager/job.hpp"

namespace {

using service_manager::job_from_plist;
using service_manager::KeepAlive;

// Checks how a property list becomes a JobSpec and when a KeepAlive rule asks for a restart,
// without starting a process. job wraps a fragment of keys in the plist and dict elements, parses
// it and hands the result to job_from_plist, so a test spells out only the keys it is about. The
// XML itself is expected to parse, so a refusal a test looks for comes from job_from_plist. The
// restart rule is tested apart from parsing, on KeepAlive values put together by the function
// rule.
std::expected<service_manager::JobSpec, std::string> job(const std::string& body) {
  auto parsed = plist_tool::parse_xml("<plist version=\"1.0\"><dict>" + body + "</dict></plist>");
  EXPECT_TRUE(parsed) << parsed.error();
  return job_from_plist(*parsed);
}

TEST(JobFromPlist, ReadsEveryKeyAndFillsDefaults) {
  // Only ProgramArguments is given here, so program has to come from its first element, while
  // arguments keeps the whole array with that element included.
  auto full =
      job("<key>Label</key><string>io.x</string>"
          "<key>ProgramArguments</key><array><string>/bin/prog</string><string>-v</string></array>"
          "<key>EnvironmentVariables</key><dict><key>A</key><string>1</string></dict>"
          "<key>WorkingDirectory</key><string>/w</string>"
          "<key>StandardOutPath</key><string>/o</string><key>StandardErrorPath</key><string>/e</string>"
          "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>"
          "<key>ThrottleInterval</key><integer>2</integer><key>ExitTimeOut</key><integer>5</integer>"
          "<key>ProcessType</key><string>Interactive</string>"
          "<key>HardResourceLimits</key><dict><key>NumberOfFiles</key><integer>1024</integer></dict>");
  // The checks below dereference the result, so the test must stop here when there is no value.
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->label, "io.x");
  EXPECT_EQ(full->program, "/bin/prog");
  EXPECT_EQ(full->arguments, (std::vector<std::string>{"/bin/prog", "-v"}));
  ASSERT_EQ(full->environment.size(), 1u);
  EXPECT_EQ(full->environment[0], (std::pair<std::string, std::string>{"A", "1"}));
  EXPECT_EQ(full->working_directory, "/w");
  EXPECT_EQ(full->stdout_path, "/o");
  EXPECT_EQ(full->stderr_path, "/e");
  EXPECT_TRUE(full->run_at_load);
  EXPECT_TRUE(full->keep_alive.always);
  EXPECT_EQ(full->throttle_interval.count(), 2);
  EXPECT_EQ(full->exit_timeout.count(), 5);

  // The other way round: Program alone has to yield a one-element argument list. The keys left out
  // show the defaults, a throttle interval of 10 and an exit time-out of 20.
  auto minimal = job("<key>Label</key><string>io.y</string><key>Program</key><string>/bin/p</string>");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->arguments, (std::vector<std::string>{"/bin/p"}));
  EXPECT_FALSE(minimal->run_at_load);
  EXPECT_FALSE(minimal->keep_alive.always);
  EXPECT_EQ(minimal->throttle_interval.count(), 10);
  EXPECT_EQ(minimal->exit_timeout.count(), 20);
  EXPECT_FALSE(minimal->working_directory);
}

TEST(JobFromPlist, RefusesWhatCannotBeRun) {
  const std::string program = "<key>Program</key><string>/bin/p</string>";
  // A label with this program is a loadable job, so in the later entries the one key added is what
  // must cause the refusal: a wrong type, a negative number or a variable name containing '='.
  const std::vector<std::string> bad = {
      program,                                                                  // no label
      "<key>Label</key><string></string>" + program,                            // empty label
      "<key>Label</key><string>a/b</string>" + program,                         // '/' in label
      "<key>Label</key><string>x</string>",                                     // no program
      "<key>Label</key><string>x</string><key>ProgramArguments</key><array/>",  // empty arguments
      "<key>Label</key><string>x</string><key>ProgramArguments</key><array><integer>1</integer></array>",
      "<key>Label</key><string>x</string>" + program + "<key>RunAtLoad</key><string>yes</string>",
      "<key>Label</key><string>x</string>" + program + "<key>ThrottleInterval</key><integer>-1</integer>",
      "<key>Label</key><string>x</string>" + program + "<key>ExitTimeOut</key><string>5</string>",
      "<key>Label</key><string>x</string>" + program +
          "<key>EnvironmentVariables</key><dict><key>A=B</key><string>1</string></dict>",
      "<key>Label</key><string>x</string>" + program + "<key>KeepAlive</key><integer>1</integer>",
  };
  for (const std::string& body : bad) EXPECT_FALSE(job(body)) << body;
}

// successful_exit has three states: unset puts no condition on the exit code, true restarts after
// code 0 and false after another code.
KeepAlive rule(bool always, std::optional<bool> successful_exit, bool crashed) {
  KeepAlive k;
  k.always = always;
  k.successful_exit = successful_exit;
  k.crashed = crashed;
  return k;
}

TEST(KeepAliveRule, RestartsAccordingToHowTheJobEnded) {
  struct Case {
    KeepAlive rule;
    bool exited;
    int code;
    bool restart;
  };
  // Rows are rule, exited, code and the expected answer. With exited false the code does not
  // count: successful_exit true and code 0 still gives no restart, and only always or crashed asks
  // for one.
  const Case cases[] = {
      {rule(true, {}, false), true, 0, true},     {rule(true, {}, false), false, 0, true},
      {rule(false, {}, false), true, 1, false},   {rule(false, {}, false), false, 0, false},
      {rule(false, false, false), true, 3, true}, {rule(false, false, false), true, 0, false},
      {rule(false, true, false), true, 0, true},  {rule(false, true, false), false, 0, false},
      {rule(false, {}, true), false, 0, true},    {rule(false, {}, true), true, 1, false},
  };
  for (const Case& c : cases) {
    // In the failure message an unset successful_exit prints as 0, just like false.
    EXPECT_EQ(c.rule.wants_restart(c.exited, c.code), c.restart)
        << c.rule.always << c.rule.successful_exit.value_or(false) << c.rule.crashed << " " << c.exited << c.code;
  }
}

}  // namespace
