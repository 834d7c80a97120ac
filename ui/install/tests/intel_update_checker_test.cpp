// The release check against a loopback server, the version comparison and
// the package-manager test.
#include <gtest/gtest.h>

#include <httplib.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kestrella_ui/install/intel_update_checker.hpp"
#include "log_capture.hpp"

namespace {

using kestrella_ui::IntelUpdateChecker;
using kestrella_ui::IntelUpdateState;

// One loopback server whose answer to "/latest.json" a test sets.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a thread of the server while the test thread calls answer(), so status
      // and body are read together under the lock and a request never sees half of a change.
      std::lock_guard lock(mutex_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // A server that keeps the answer coming, one blank every 20 ms.
    server_.Get("/slow/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The provider never calls sink.done(), so this answer ends only when the provider returns
      // false: on shutdown, or when writing fails because the client has gone.
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !stopping_ && sink.write(" ", 1);
      });
    });
    // The system picks a free port, so parallel test runs do not collide. The handlers above are
    // registered before any request can arrive.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: a request waits in the backlog until
    // the thread accepts it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and join() would wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    // Set before stop(), so a "/slow" answer still being sent ends at its next turn, within about
    // 20 ms, instead of holding up the join.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url(const std::string& folder = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + folder + "/latest.json";
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::atomic<bool> stopping_ = false;
};

// The version is pasted in without escaping, so it must not hold quotes or backslashes. The two
// links differ, which lets a test see which architecture's download was taken.
std::string releaseDocument(const std::string& version) {
  return R"({"version":")" + version +
         R"(","url_arm64":"https://dl.example.com/Kestrella-arm64.dmg","url_x86_64":"https://dl.example.com/Kestrella-x86_64.dmg","notes":"ignored"})";
}

// A checker made while KESTRELLA_RELEASE_URL names `url`, running `version`.
std::unique_ptr<IntelUpdateChecker> releaseChecker(const std::string& url, const QTemporaryDir& dir,
                                                   const char* version) {
  ::setenv("KESTRELLA_RELEASE_URL", url.c_str(), 1);
  // The variable is set only around the construction. NewerEqualAndOlderReleases expects
  // latestURL() to name the server afterwards, so the address has to be taken by the time the
  // constructor returns.
  auto checker = std::make_unique<IntelUpdateChecker>();
  ::unsetenv("KESTRELLA_RELEASE_URL");
  const QString plist = dir.filePath(QStringLiteral("Info.plist"));
  if (version != nullptr) {
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the checker is given its path. A second call with the same folder overwrites it.
    std::ofstream(plist.toStdString()) << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                                          "<key>CFBundleShortVersionString</key><string>"
                                       << version << "</string></dict></plist>\n";
  }
  // missing.plist is never written, so a null version means an absent file even when an earlier
  // checker left an Info.plist in the same folder.
  checker->setInfoPlistPath(version != nullptr ? plist : dir.filePath(QStringLiteral("missing.plist")));
  return checker;
}

// waitFor runs an event loop until the task has ended, so the caller can read state(),
// lastCheckDate() and the log straight afterwards.
void runReleaseCheck(IntelUpdateChecker& checker) { QCoro::waitFor(checker.checkForUpdates()); }

// Parts compare as numbers, not text: 1.10 is newer than 1.9 because 10 > 9. Missing parts count
// as zero, so 1.2 equals 1.2.0. An empty part is skipped: "1..2" reads as 1.2 and beats 1.1, where
// 1.0.2 would not. A part too large for 64 bits must not make the release look old.
TEST(IntelUpdateChecker, VersionComparisonTable) {
  struct Case {
    const char* release;
    const char* running;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},  {"1.9", "1.10", false},     {"1.2", "1.2.0", false},
      {"1.2.1", "1.2", true}, {"2.0-beta", "2.0", false}, {"v2.0", "1.5", false},
      {"", "0.0.0", false},   {"x.y", "0", false},        {"", "", false},
      {"+3", "2", true},      {"-1", "0", false},         {"1..2", "1.1", true},
      {"1.2", "1.2", false},  {"0.0.1", "0.0.0", true},   {"99999999999999999999.1", "0.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestrella_ui::isNewerVersion(QString::fromUtf8(c.release), QString::fromUtf8(c.running)), c.newer)
        << c.release << " against " << c.running;
  }
}

// PLATFORM_ROOT moves the two absolute Caskroom paths below a temporary folder, so the result does
// not depend on what the machine has installed. Each case gets a new root, and nothing from an
// earlier case can count.
TEST(IntelUpdateChecker, HomebrewInstallationOverBothCaskroomPaths) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    // Written without a leading slash: joining an absolute path to the root with operator/ would
    // replace the root and create the item in the real file system.
    std::vector<std::string> present;
    bool symlinkOnly;
    bool expected;
  };
  const Case cases[] = {
      {"neither path", {}, false, false},
      {"only /usr/local", {"usr/local/Caskroom/kestrella"}, false, true},
      {"only /opt/homebrew", {"opt/homebrew/Caskroom/kestrella"}, false, true},
      {"a link to nothing counts as an item", {"opt/homebrew/Caskroom/kestrella"}, true, true},
      {"another cask only", {"usr/local/Caskroom/other"}, false, false},
  };
  for (const Case& c : cases) {
    QTemporaryDir root;
    ::setenv("PLATFORM_ROOT", root.path().toUtf8().constData(), 1);
    for (const std::string& p : c.present) {
      const fs::path full = fs::path(root.path().toStdString()) / p;
      // Only the parent is made here, because the last component must still be free to become
      // either a link or a folder.
      fs::create_directories(full.parent_path());
      if (c.symlinkOnly) {
        // The target does not exist, so a test that follows links would report nothing there; the
        // case expects the link itself to be enough.
        fs::create_symlink("/nonexistent/target", full);
      } else {
        fs::create_directories(full);
      }
    }
    EXPECT_EQ(kestrella_ui::isHomebrewInstallation(), c.expected) << c.what;
    ::unsetenv("PLATFORM_ROOT");
  }
}

TEST(IntelUpdateChecker, NewerEqualAndOlderReleases) {
  ReleaseServer server;
  QTemporaryDir dir;
  auto checker = releaseChecker(server.url(), dir, "1.9");
  EXPECT_EQ(checker->latestURL().toString().toStdString(), server.url());
  EXPECT_EQ(checker->state(), IntelUpdateState::idle());
  EXPECT_TRUE(checker->lastCheckDate().isNull());

  // Connected after the initial state was read and before the check, so it counts the changes of
  // this one run.
  QSignalSpy states(checker.get(), &IntelUpdateChecker::stateChanged);
  server.answer(200, releaseDocument("1.10"));
  runReleaseCheck(*checker);
  // The document offers both architectures; the x86_64 link has to be the one reported.
  EXPECT_EQ(checker->state(),
            IntelUpdateState::updateAvailable(QStringLiteral("1.10"),
                                              QUrl(QStringLiteral("https://dl.example.com/Kestrella-x86_64.dmg"))));
  EXPECT_EQ(states.count(), 2);  // checking, then the result
  EXPECT_FALSE(checker->lastCheckDate().isNull());

  // Equal, older, and equal with a trailing zero: none of them may be offered to a running 1.9.
  // The same checker still holds the update found above, so this also shows that a later check
  // replaces the result.
  for (const char* version : {"1.9", "1.8", "1.9.0"}) {
    server.answer(200, releaseDocument(version));
    runReleaseCheck(*checker);
    EXPECT_EQ(checker->state(), IntelUpdateState::upToDate()) << version;
  }

  // A copy without a version compares as 0.0.0.
  auto unversioned = releaseChecker(server.url(), dir, nullptr);
  // 0.0.1 is just above 0.0.0, so it is offered only if the missing version really counts as zero.
  server.answer(200, releaseDocument("0.0.1"));
  runReleaseCheck(*unversioned);
  EXPECT_EQ(unversioned->state().kind, IntelUpdateState::Kind::updateAvailable);
}

// One good check sets the date, then the same checker goes through every failure; the date must
// survive them all, not just the first.
TEST(IntelUpdateChecker, FailuresKeepTheLastCheckDate) {
  ReleaseServer server;
  QTemporaryDir dir;
  auto checker = releaseChecker(server.url(), dir, "1.9");
  server.answer(200, releaseDocument("1.9"));
  runReleaseCheck(*checker);
  const QDateTime lastGood = checker->lastCheckDate();
  ASSERT_FALSE(lastGood.isNull());

  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* message;
    // A refused HTTP status is reported in the state alone; an answer that cannot be used also
    // leaves one error line in the log.
    bool logged;
  };
  // The error statuses carry a valid, newer document, so only the status can make them fail. Most
  // other bodies also claim 2.0 against the running 1.9, so accepting one would show as an
  // available update. Even the unused url_arm64 must be present and valid.
  const Case cases[] = {
      {"404", 404, releaseDocument("2.0"), "Server returned an error", false},
      {"500", 500, releaseDocument("2.0"), "Server returned an error", false},
      {"no url_arm64", 200, R"({"version":"2.0","url_x86_64":"https://dl.example.com/x.dmg"})",
       "Could not check for updates", true},
      {"a bad URL", 200,
       R"({"version":"2.0","url_arm64":"https://dl.example.com/a b%zz.dmg","url_x86_64":"https://dl.example.com/x.dmg"})",
       "Could not check for updates", true},
      {"a version that is no string", 200,
       R"({"version":2.0,"url_arm64":"https://dl.example.com/a.dmg","url_x86_64":"https://dl.example.com/x.dmg"})",
       "Could not check for updates", true},
      {"text that is not JSON", 200, "<html>maintenance</html>", "Could not check for updates", true},
      {"a JSON array", 200, "[]", "Could not check for updates", true},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the count below covers this case's messages only.
    install_test::LogCapture log;
    server.answer(c.status, c.body);
    runReleaseCheck(*checker);
    EXPECT_EQ(checker->state(), IntelUpdateState::error(QString::fromUtf8(c.message))) << c.what;
    EXPECT_EQ(checker->lastCheckDate(), lastGood) << c.what;
    const QStringList lines = log.lines().filter(QStringLiteral("Intel update check failed: "));
    EXPECT_EQ(lines.size(), c.logged ? 1 : 0) << c.what << "\n" << log.lines().join('\n').toStdString();
    // EXPECT_EQ does not stop the test, so the list may still be empty here and first() would then
    // be invalid.
    if (c.logged && !lines.isEmpty()) {
      EXPECT_TRUE(lines.first().startsWith(QStringLiteral("ERROR Intel update check failed: ")));
    }
  }
}

TEST(IntelUpdateChecker, AServerThatIsDownIsATransportFailure) {
  std::string url;
  {
    // The server lives only in this block. Its destructor closes the port, and the copied address
    // then leads to a refused connection.
    ReleaseServer gone;
    url = gone.url();
  }
  QTemporaryDir dir;
  auto checker = releaseChecker(url, dir, "1.9");
  install_test::LogCapture log;
  runReleaseCheck(*checker);
  EXPECT_EQ(checker->state(), IntelUpdateState::error(QStringLiteral("Could not check for updates")));
  // No check has succeeded yet, so there is no earlier date to keep.
  EXPECT_TRUE(checker->lastCheckDate().isNull());
  EXPECT_EQ(log.lines().filter(QStringLiteral("ERROR Intel update check failed: ")).size(), 1);
}

// What the check takes from outside: an https endpoint (plain HTTP only on
// loopback), at most 1 MiB within its time, and a download link that is an
// https address; anything else fails the check and is logged.
TEST(IntelUpdateChecker, OnlyHttpsSmallAndTimelyReleaseInformationIsTaken) {
  ReleaseServer server;
  QTemporaryDir dir;
  const std::string local = dir.filePath(QStringLiteral("latest.json")).toStdString();
  // The file holds a valid, newer release, so nothing but its scheme can be the reason for
  // refusing it.
  std::ofstream(local) << releaseDocument("2.0");
  // Only the x86_64 link varies; the rest of the document is valid, so a failure must come from
  // that link.
  auto withLink = [](const std::string& link) {
    return R"({"version":"2.0","url_arm64":"https://dl.example.com/a.dmg","url_x86_64":")" + link + R"("})";
  };
  struct Case {
    const char* what;
    std::string endpoint;
    std::string body;
    // A fragment of the expected log line. The state shows the same message for all these cases,
    // so the log alone tells whether the intended rule refused the input.
    const char* logged;
    // Short only where the time-out is what is tested: a busy machine may
    // take longer than that to serve the 2 MiB document.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
  };
  const Case cases[] = {
      {"a local file as the endpoint", "file://" + local, "", "the release address is not an https address"},
      {"another machine over plain HTTP", "http://192.0.2.1/latest.json", "", "not an https address"},
      {"a document over 1 MiB", server.url(),
       R"({"version":"2.0","url_arm64":"https://dl.example.com/a.dmg","url_x86_64":"https://dl.example.com/x.dmg",)"
       R"("notes":")" +
           std::string(std::size_t{2} << 20, 'x') + R"("})",
       "larger than 1048576 bytes"},
      {"a link to a program", server.url(), withLink("file:///usr/bin/xterm"),
       "\"url_x86_64\" is not an https address"},
      {"a link over plain HTTP", server.url(), withLink("http://dl.example.com/x.dmg"), "is not an https address"},
      {"a link for another handler", server.url(), withLink("ssh://dl.example.com/x"), "is not an https address"},
      {"an answer that never ends", server.url("/slow"), "", "no complete answer within 500 ms",
       std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    // A new checker for each case: a null date then proves that this very check did not count as a
    // success.
    auto checker = releaseChecker(c.endpoint, dir, "1.0");
    checker->setTransferTimeout(c.timeout);
    server.answer(200, c.body);
    install_test::LogCapture log;
    runReleaseCheck(*checker);
    EXPECT_EQ(checker->state(), IntelUpdateState::error(QStringLiteral("Could not check for updates"))) << c.what;
    EXPECT_TRUE(checker->lastCheckDate().isNull()) << c.what;
    const QStringList lines = log.lines().filter(QStringLiteral("ERROR Intel update check failed: "));
    // ASSERT rather than EXPECT, because the next line reads the first element.
    ASSERT_EQ(lines.size(), 1) << c.what << "\n" << log.lines().join('\n').toStdString();
    EXPECT_TRUE(lines.first().contains(QString::fromUtf8(c.logged))) << c.what << ": " << lines.first().toStdString();
  }
  // Loopback HTTP and a document just under the cap are fine.
  auto checker = releaseChecker(server.url(), dir, "1.0");
  // The filler is 1048576 - 200 = 1048376 bytes and the JSON around it 115, so the document has
  // 1048491 bytes, 85 below the cap.
  server.answer(200, R"({"version":"2.0","url_arm64":"https://dl.example.com/a.dmg",)"
                     R"("url_x86_64":"https://dl.example.com/x.dmg","notes":")" +
                         std::string((std::size_t{1} << 20) - 200, 'x') + R"("})");
  runReleaseCheck(*checker);
  EXPECT_EQ(checker->state().kind, IntelUpdateState::Kind::updateAvailable);
}

}  // namespace
