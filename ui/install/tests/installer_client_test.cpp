// InstallerClient against the real helper: from inside the bundle (the
// client probe placed as the application) and from outside it (this test
// program, which the helper refuses).
#include <gtest/gtest.h>

#include <QCoroTask>

#include "installer_fixture.hpp"
#include "kestrella_ui/install/installer_client.hpp"
#include "log_capture.hpp"

namespace installer_test {
namespace {

using kestrella_shared::InstallerError;
using kestrella_ui::InstallerClient;

// QCoro's waitFor never returns from a task that throws, so the error is
// caught inside a coroutine of its own.
QCoro::Task<std::optional<InstallerError>> tryPing(InstallerClient& client) {
  // Only InstallerError becomes a return value. An exception of another type would still leave the
  // task by throwing, which is the case waitFor can't return from.
  try {
    co_await client.ping();
  } catch (const InstallerError& error) {
    co_return error;
  }
  co_return std::nullopt;
}

// Blocks the test while the event loop runs, so the client reference held by the coroutine stays
// valid until the ping has ended.
std::optional<InstallerError> pingError(InstallerClient& client) { return QCoro::waitFor(tryPing(client)); }

// The probe runs its steps in order and carries on after a failed one: installDriver and restart
// both report errors, yet the exit status is still 0.
TEST(InstallerClient, CallsFromTheBundleGetTheHelpersAnswers) {
  InstallerTree tree;
  tree.start_helper();
  const auto result = tree.probe({"ping", "installDriver=relative/x.driver", "restart"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Compared whole, so an extra line, a missing answer or a changed order fails the test.
  EXPECT_EQ(result.out,
            "ping: true\n"
            "installDriver: error: installationFailed(\"Invalid driver path\")\n"
            "restart: error: coreaudioRestartFailed(\"Failed to restart coreaudiod\")\n");
  // The client's log goes to the probe's stderr. Each line is searched for separately, so other
  // output may surround it and the order isn't checked.
  for (const char* line :
       {"Installing driver via installer service: relative/x.driver", "Driver installation failed: Invalid driver path",
        "Restarting coreaudiod via installer service", "coreaudiod restart failed: Failed to restart coreaudiod"}) {
    EXPECT_NE(result.err.find(line), std::string::npos) << line << "\n" << result.err;
  }
}

// One client makes both calls. Each failure has to leave it without a connection, so that the
// second ping connects afresh and reaches the helper started in between.
TEST(InstallerClient, ARefusedOrMissingHelperFailsTheCallAndTheNextOneTriesAgain) {
  InstallerTree tree;
  InstallerClient client;
  // Installed before the first ping, because the counts at the end cover both failed calls.
  install_test::LogCapture log;
  // Nothing listens yet.
  auto missing = pingError(client);
  // An assertion rather than an expectation, since the next line dereferences the optional.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), InstallerError::Case::connectionFailed);
  EXPECT_FALSE(client.hasConnection());
  // This program is not the application in the helper's bundle.
  tree.start_helper();
  auto refused = pingError(client);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), InstallerError::Case::connectionFailed);
  EXPECT_FALSE(client.hasConnection());
  // The caller sees connectionFailed in both cases. Only the helper's own log shows that this time
  // it was running and turned the connection down.
  EXPECT_NE(tree.log().find("Rejected connection: code signature validation failed"), std::string::npos);
  const QStringList lines = log.lines();
  // At least one error and one invalidation per failed call. The bound is a minimum, so further
  // reports don't break the test.
  EXPECT_TRUE(lines.filter("ERROR Installer XPC error: ").size() >= 2) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.filter("WARN Installer XPC connection invalidated").size() >= 2);
}

TEST(InstallerClient, AHelperKilledBetweenCallsIsAnInterruptionAndANewOneServes) {
  InstallerTree tree;
  tree.start_helper();
  const std::string exe = (tree.contents / "MacOS/Kestrella").string();
  const std::string out = (tree.root / "tmp/bg.out").string();
  const std::string go = (tree.root / "tmp/go").string();
  // The probe has to run beside the test, which stops and restarts the helper while the probe is
  // alive. The child ends in execl or _exit, so it never returns into the test or runs its
  // destructors.
  const pid_t probe = ::fork();
  if (probe == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // Kept apart from stdout, so that log lines can't disturb the exact comparison of the answers
    // below.
    const int err = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    const std::string wait_go = "wait-file=" + go;
    ::execl(exe.c_str(), exe.c_str(), "ping", "wait-interrupted", wait_go.c_str(), "ping", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits for the first answer, so that a working connection exists before the helper is stopped;
  // without one there would be nothing to interrupt.
  ASSERT_TRUE(wait_until([&] { return read_text(out).find("ping: true") != std::string::npos; }));
  tree.stop_helper();
  EXPECT_TRUE(wait_until([&] { return read_text(out).find("interrupted") != std::string::npos; }));
  // The probe keeps its pid throughout, so its first connection could satisfy the last check.
  // Searching from this offset counts only what the new helper logs.
  const std::size_t before = tree.log().size();
  tree.start_helper();
  // The file releases the probe's second ping. Writing it before the new helper is started could
  // let that ping run with no helper there.
  write_text(go, "");
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  EXPECT_EQ(read_text(out), "ping: true\ninterrupted\nping: true\n");
  EXPECT_NE(read_text(out + ".err").find("Installer XPC connection interrupted"), std::string::npos);
  EXPECT_NE(tree.log().find("Accepted connection from pid " + std::to_string(probe), before), std::string::npos);
}

TEST(InstallerClient, ACallWaitingWhenTheHelperDiesFailsInsteadOfWaitingForEver) {
  InstallerTree tree;
  tree.start_helper();
  write_text(tree.root / "tmp/payload/Library/x.txt", "x");
  auto files = platform_pkg::read_tree((tree.root / "tmp/payload").string());
  ASSERT_TRUE(files);
  const fs::path pkg = tree.root / "tmp/Kestrella.pkg";
  ASSERT_TRUE(platform_pkg::write_package(pkg.string(), kPackageInfo, *files, tree.key.secret_key));
  // Swaps the tree's installer for one that just sleeps, which keeps the runPackage call
  // unanswered. The helper has to be stopped within those three seconds, or the call could finish
  // normally.
  fs::remove(tree.root / "usr/sbin/installer");
  write_text(tree.root / "usr/sbin/installer", "#!/bin/sh\nexec sleep 3\n", static_cast<fs::perms>(0755));
  const std::string exe = (tree.contents / "MacOS/Kestrella").string();
  const std::string out = (tree.root / "tmp/slow.out").string();
  const std::string step = "runPackage=" + pkg.string();
  const pid_t probe = ::fork();
  if (probe == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::execl(exe.c_str(), exe.c_str(), step.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // This log line shows that the helper has taken the request and begun the install, so stopping
  // it now hits a call in progress.
  ASSERT_TRUE(wait_until([&] { return tree.log().find("Running: /usr/sbin/installer") != std::string::npos; }));
  tree.stop_helper();
  int status = 0;
  // There is no time limit here: if the pending call never failed, the probe wouldn't exit and the
  // test would hang at this point.
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  // Checks the kind of error and leaves the message text free.
  EXPECT_TRUE(read_text(out).starts_with("runPackage: error: connectionFailed(\"")) << read_text(out);
}

}  // namespace
}  // namespace installer_test
