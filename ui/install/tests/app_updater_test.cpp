// The update wrapper and its delegate: whole update cycles of the stand-in
// framework in a private tree with the real helper against a loopback feed
// (the update probe placed as the application), and the delegate's searches
// and end-of-cycle steps in this process.
#include <gtest/gtest.h>

#include <httplib.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/time.h>

#include <atomic>
#include <thread>

#include "installer_fixture.hpp"
#include "kestrella_ui/install/app_updater.hpp"
#include "kestrella_ui/install/app_updater_delegate.hpp"
#include "log_capture.hpp"
#include "platform/paths.h"
#include "platform_updater/signing.hpp"

namespace updater_test {
namespace {

using installer_test::InstallerTree;
using installer_test::kPackageInfo;
using installer_test::read_text;
using installer_test::wait_until;
using installer_test::write_text;
using kestrella_ui::AppUpdater;
using kestrella_ui::AppUpdaterDelegate;
namespace fs = std::filesystem;

constexpr const char* kUpdaterDownloads = "org.freshet-project.Freshet";

// Serves a folder over loopback HTTP.
class UpdaterFeedServer {
 public:
  // Binding comes before the thread starts, so port_ is final by the time url() is called. The
  // wait for is_running() at the end lets a test send its first request as soon as the constructor
  // returns.
  explicit UpdaterFeedServer(const fs::path& folder) {
    fs::create_directories(folder);
    server_.set_mount_point("/", folder.string());
    // A download that never ends.
    server_.Get("/endless.pkg", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        // One shared block of 65536 bytes is sent again and again. The provider reports failure,
        // which ends the response, once the server is stopping or the client has closed the
        // connection.
        static const std::string block(std::size_t{1} << 16, 'x');
        return !stopping_ && sink.write(block.data(), block.size());
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdaterFeedServer() {
    // Set before stop(), because a handler still feeding the endless download looks at this flag;
    // without it the join below could wait on a client that keeps reading.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while a server thread reads it.
  std::atomic<bool> stopping_ = false;
};

// A busy machine can take seconds to start a sanitized tool.
macos_process_info::ChildOptions updaterUntimed() {
  macos_process_info::ChildOptions options;
  options.no_timeout = true;
  return options;
}

// The result of one probe process. Its status is the exit code, or 128 plus the signal number if a
// signal ended it; 127 also stands for an executable that could not be started.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A private tree whose application bundle holds the update probe as its
// executable and the helper beside it; the feed is served from <root>/feed.
class UpdateCycleTree {
 public:
  // The server's folder comes from the tree, which works because tree is declared before server
  // and so is built first.
  UpdateCycleTree() : server(tree.root / "feed") {
    fs::create_directories(tree.root / "feed");
    // copy_file refuses to overwrite by default, so the fixture's executable has to go first.
    fs::remove(tree.contents / "MacOS/Kestrella");
    fs::copy_file(kestrella_testing::build_tree_path(UPDATE_PROBE), tree.contents / "MacOS/Kestrella");
    // Caches under "/Users" (a folder the helper takes files from); the
    // helper installs the daemon in root's home from the tree's passwd.
    home = tree.root / "Users/me";
    fs::create_directories(home);
    // The feed's key pair from platform-sign, as a maker would make it.
    feedSecretFile = tree.root / "feed-key";
    // Only the secret's file is kept, for signing later. The public key is the first line of what
    // the tool prints, without its newline.
    const std::array<std::string, 2> args{"generate-key", feedSecretFile.string()};
    auto made =
        macos_process_info::run_child(kestrella_testing::build_tree_path(PLATFORM_BIN) + "/platform-sign", args);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // recorded here and the key is left empty instead of reading a missing result.
    EXPECT_TRUE(made && made->success());
    feedKey.publicKey = made ? made->out.substr(0, made->out.find('\n')) : std::string();
    writeInfoPlist();
    const std::string bin = kestrella_testing::build_tree_path(PLATFORM_BIN);
    // The tools are linked at the system paths below the tree's root, so a test can replace one of
    // them by removing the link and writing a script there.
    for (const auto& [link, target] :
         std::vector<std::pair<std::string, std::string>>{{"usr/libexec/authexec", bin + "/authexec"},
                                                          {"usr/libexec/freshet-install", bin + "/freshet-install"},
                                                          {"usr/sbin/pkgutil", bin + "/pkgutil"}}) {
      fs::create_directories((tree.root / link).parent_path());
      fs::create_symlink(target, tree.root / link);
    }
    // "open" records its argument and when it ran.
    write_text(tree.root / "usr/bin/open",
               "#!/bin/sh\necho \"$(date +%s%3N) $1\" >> " + (tree.root / "tmp/open.log").string() + "\n",
               static_cast<fs::perms>(0755));
  }

  // Needs the server's port and the feed's public key, so the constructor calls it only after both
  // exist. Two different keys go in: the one that signs packages and the one that signs feed
  // items.
  void writeInfoPlist() {
    write_text(tree.contents / "Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "<key>CFBundleIdentifier</key><string>io.kestrella</string>\n"
               "<key>CFBundleExecutable</key><string>Kestrella</string>\n"
               "<key>CFBundleVersion</key><string>1.0</string>\n"
               "<key>CFBundleShortVersionString</key><string>1.0</string>\n"
               "<key>KestrellaPackageSigningKey</key><string>" +
                   tree.key.public_key +
                   "</string>\n"
                   "<key>FreshetFeedURL</key><string>" +
                   server.url("feed.json") +
                   "</string>\n"
                   "<key>FreshetPublicEDKey</key><string>" +
                   feedKey.publicKey + "</string>\n</dict>\n</plist>\n");
  }

  // Publishes `file` (in the feed folder) as the only item, signed with
  // platform-sign and the feed's key unless a signature is given.
  void publish(const std::string& file, const std::string& type, std::optional<std::string> signature = {}) {
    // An empty string is still a given signature: it is published as it is, which is how a test
    // offers an unsigned item. Only an absent one makes the tool sign the file, which must
    // therefore already be in the feed folder in its final form.
    if (!signature) {
      const std::array<std::string, 3> args{"sign", feedSecretFile.string(), (tree.root / "feed" / file).string()};
      auto signed_ =
          macos_process_info::run_child(kestrella_testing::build_tree_path(PLATFORM_BIN) + "/platform-sign", args);
      // A failure here leaves only this function, before the feed is written; the calling test
      // goes on.
      ASSERT_TRUE(signed_ && signed_->success());
      signature = signed_->out.substr(0, signed_->out.find('\n'));
    }
    writeFeed(R"({"items":[{"version":"2.0","url":")" + server.url(file) + R"(","installation_type":")" + type +
              R"(","ed_signature":")" + *signature + R"("}]})");
  }
  void writeFeed(const std::string& text) { write_text(tree.root / "feed/feed.json", text); }

  // An installer package signed by `secret` (the maker's by default).
  void makePackage(const std::string& file, std::optional<std::string> secret = {}) {
    // The text of marker.txt is what the tests read to learn whether a package was installed, and
    // which one.
    const std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                                    {true, "Library/Kestrella", 0755, {}},
                                                    {false, "Library/Kestrella/marker.txt", 0644, "2.0\n"}};
    ASSERT_TRUE(platform_pkg::write_package((tree.root / "feed" / file).string(), kPackageInfo, payload,
                                            secret ? *secret : tree.key.secret_key));
  }

  // Runs the probe to its end in a child process whose home, temporary folder and administrator
  // answer belong to the tree. "helper" is passed on to the probe, and "answer" is what the
  // administrator prompt replies, so a test can open or close each way of installing separately.
  ProbeRun run(const std::string& helper, const std::string& answer) {
    const std::string exe = (tree.contents / "MacOS/Kestrella").string();
    // The paths are put together before the fork, so that the child of this threaded process
    // builds no strings of its own.
    const std::string out = (tree.root / "probe.out").string();
    const std::string err = (tree.root / "probe.err").string();
    const std::string tmp = (tree.root / "tmp").string();
    const std::string adminLog = (tree.root / "admin.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::setenv("PLATFORM_ADMIN_ANSWER", answer.c_str(), 1);
      ::setenv("PLATFORM_ADMIN_LOG", adminLog.c_str(), 1);
      // Output goes to files, not pipes, so nobody has to read while the probe runs and a long log
      // cannot fill a pipe and stall it. They are truncated, so a second run does not see the
      // first one's lines.
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execl(exe.c_str(), exe.c_str(), "--helper", helper.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // WNOHANG turns the wait into polling, which allows a deadline. The call that returns the pid
    // also reaps the child, so the kill and the blocking wait below are only for a probe still
    // running after 90 seconds.
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(90));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    // An exit with 0 gives 0, and a probe killed at the deadline by SIGKILL, signal 9, gives 128 +
    // 9 = 137, so a hang never passes for success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(out), read_text(err)};
  }

  fs::path backupFolder() const { return home / "Library/Caches/io.kestrella/PKGBackup"; }
  bool anyBackup() const {
    std::error_code ec;
    // With the error code given, a folder that does not exist yields an empty range instead of an
    // exception, so no folder means no backup.
    for (const auto& entry : fs::directory_iterator(backupFolder(), ec)) {
      if (entry.path().filename().string().starts_with("kestrella-")) return true;
    }
    return false;
  }

  // The order of these two matters: the server takes its folder from the tree at construction, and
  // at destruction it stops before the tree goes.
  InstallerTree tree;
  UpdaterFeedServer server;
  fs::path home;
  platform_updater::SigningKeyPair feedKey;  // the public half
  fs::path feedSecretFile;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The epoch milliseconds at the start of the first log line holding `what`.
long long updaterLineTime(const std::string& log, const std::string& what) {
  const auto at = log.find(what);
  if (at == std::string::npos) return -1;
  // Steps back from the match to the newline before it, and stoll then reads the digits at the
  // head of that line and stops at the first other character. In "a\n1700 INFO x", searching for
  // "INFO" finds the newline at 1 and reads 1700 from position 2. A match in the first line has no
  // newline before it and reads from 0.
  const auto start = log.rfind('\n', at);
  return std::stoll(log.substr(start == std::string::npos ? 0 : start + 1));
}

TEST(UpdateCycle, ApplicationUpdateInstallsThroughTheHelperAndReopensTheNewBundle) {
  UpdateCycleTree t;
  // The audio host runs before the update so that the helper has a live process to restart, which
  // the test checks by its pid further down.
  t.tree.start_audio_host();
  t.tree.start_helper();
  const pid_t host = t.tree.host_pid;
  // The new bundle: the plug-in and the daemon in its resources, an
  // executable that says it ran.
  const fs::path staging = t.tree.root / "staging";
  const fs::path app = staging / "Kestrella.app/Contents";
  // Version 2.0 here against 1.0 in the tree's own plist is how the last checks tell the new
  // bundle from the old one.
  write_text(app / "Info.plist",
             "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Kestrella"
             "</string><key>CFBundleVersion</key><string>2.0</string></dict></plist>\n");
  write_text(app / "MacOS/Kestrella",
             "#!/bin/sh\necho relaunched > " + (t.tree.root / "tmp/relaunched").string() + "\n",
             static_cast<fs::perms>(0755));
  write_text(app / "Resources/KestrellaAudioDevice.driver/Contents/Info.plist",
             "<plist version=\"1.0\"><dict/></plist>\n");
  // The helper installs only a plug-in the maker signed.
  t.tree.sign(app / "Resources/KestrellaAudioDevice.driver");
  write_text(app / "Resources/kestrella-daemon", "#!/bin/sh\n", static_cast<fs::perms>(0755));
  // With -C the archive holds Kestrella.app at its top and no path of the staging folder.
  const std::array<std::string, 5> tar{"czf", (t.tree.root / "feed/Kestrella-2.0.tar.gz").string(), "-C",
                                       staging.string(), "Kestrella.app"};
  auto packed = macos_process_info::run_child("/bin/tar", tar, updaterUntimed());
  ASSERT_TRUE(packed && packed->success());
  t.publish("Kestrella-2.0.tar.gz", "application");
  // The application is reopened by the real "open".
  fs::remove(t.tree.root / "usr/bin/open");
  fs::create_symlink(kestrella_testing::build_tree_path(PLATFORM_BIN) + "/open", t.tree.root / "usr/bin/open");

  // The helper is enabled and an administrator prompt would be cancelled, so a driver and daemon
  // that arrive can only have come through the helper.
  const ProbeRun run = t.run("enabled", "cancel");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: Not starting updater on Intel (manual download required)")) << run.err;
  // Only the start of the folder's name is fixed, up to the dot after the framework's identifier,
  // so the path is checked in two parts: this prefix and the ending below.
  EXPECT_TRUE(has(
      run.err, "Updater: Found extracted update at " + (t.tree.root / "tmp").string() + "/" + kUpdaterDownloads + "."))
      << run.err;
  EXPECT_TRUE(has(run.err, "/Kestrella.app/Contents/Resources\n")) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: App will relaunch for update")) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Installing driver via installer: ")) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Installing daemon via installer: ")) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Installer-based installation completed")) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: Update cycle finished successfully")) << run.err;
  EXPECT_TRUE(fs::exists(t.tree.root / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(t.tree.root / "var/root/Library/Application Support/Kestrella/bin/kestrella-daemon"));
  // The helper restarted the audio host (no supervisor here: it quits).
  EXPECT_TRUE(wait_until([&] { return ::waitpid(host, nullptr, WNOHANG) == host; }));
  // The wait above reaped the host, so its number is cleared: the kernel may hand it to an
  // unrelated process, which must not be taken for the host.
  t.tree.host_pid = 0;
  EXPECT_TRUE(has(t.tree.log(), "restartCoreAudio called"));
  // Once the application has ended, the new bundle is in place and opened.
  EXPECT_TRUE(wait_until([&] { return fs::exists(t.tree.root / "tmp/relaunched"); }));
  // Read only after the relaunched file has appeared, since the new bundle is put in place after
  // the probe has ended and not before run() returns.
  EXPECT_TRUE(has(read_text(t.tree.contents / "Info.plist"), "<string>2.0</string>"));
  EXPECT_FALSE(has(run.out, "quit"));
}

TEST(UpdateCycle, APackageWhoseOwnInstallationFailsIsInstalledFromItsBackupAndTheAppRelaunches) {
  UpdateCycleTree t;
  t.tree.start_helper();
  t.makePackage("kestrella-2.0.pkg");
  t.publish("kestrella-2.0.pkg", "package");
  // The cancelled prompt makes the framework's own installation fail, while the enabled helper
  // lets the fallback succeed. Both happen in one cycle, and the log lines below follow them in
  // turn.
  const ProbeRun run = t.run("enabled", "cancel");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string backup = (t.backupFolder() / "kestrella-2.0-update.pkg").string();
  EXPECT_TRUE(has(run.err, "[Kestrella] Updater: Downloaded update 2.0 (type: package)")) << run.err;
  EXPECT_TRUE(has(run.err, "[Kestrella] Updater: PKG backed up to " + backup)) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: PKG backed up successfully to " + backup)) << run.err;
  // The message has "installer" in lower case, and that lets the fallback start: an abort text
  // with "Installer" or "Installation" in it begins none, as the abort test of the delegate shows.
  EXPECT_TRUE(
      has(run.err, "ERROR Updater: Update aborted with error: An error occurred while running the installer package"));
  EXPECT_TRUE(has(run.err, "INFO Updater: Attempting fallback PKG installation\n")) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: Installing PKG via installer service: " + backup)) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: PKG installation successful, relaunching app")) << run.err;
  // One attempt per cycle: the cycle's end waits for it and does not repeat it.
  EXPECT_FALSE(has(run.err, "after cycle error")) << run.err;
  EXPECT_EQ(read_text(t.tree.root / "Library/Kestrella/marker.txt"), "2.0\n");
  // "open" 0.5 s after the relaunch was scheduled, the quit 0.2 s after that.
  const long long scheduled = updaterLineTime(run.err, "Relaunching app after PKG installation");
  const std::string opened = read_text(t.tree.root / "tmp/open.log");
  // Stops the test here if nothing was opened, because stoll throws on an empty text.
  ASSERT_FALSE(opened.empty());
  EXPECT_TRUE(has(opened, " " + (t.tree.root / "Applications/Kestrella.app").string() + "\n")) << opened;
  const long long openAt = std::stoll(opened);
  ASSERT_TRUE(run.out.starts_with("quit ")) << run.out;
  // The probe prints "quit " and then the epoch milliseconds, so the number starts after five
  // characters.
  const long long quitAt = std::stoll(run.out.substr(5));
  // Lower bounds only: "open" records when its shell got to run, which a
  // busy machine delays; the quit timer starts once "open" was started.
  EXPECT_GE(openAt - scheduled, 495) << opened << run.err;
  // The two delays add up to 500 + 200 = 700 ms; the bound leaves 5 ms of slack, as the 495 for
  // the first delay does.
  EXPECT_GE(quitAt - scheduled, 695) << run.out << run.err;
  // A backup is removed once it has been installed, so a later cycle does not find it on disk.
  EXPECT_FALSE(fs::exists(backup));
}

TEST(UpdateCycle, WithoutTheHelperACancelledPromptInstallsNothingAndTheBackupGoesAtTheEnd) {
  UpdateCycleTree t;
  t.makePackage("kestrella-2.0.pkg");
  t.publish("kestrella-2.0.pkg", "package");
  // No helper was started and the probe is told so, which leaves the administrator prompt as the
  // only way to install, and that is cancelled.
  const ProbeRun run = t.run("disabled", "cancel");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "WARN Updater: Installer service not ready, cannot install PKG")) << run.err;
  EXPECT_TRUE(has(run.err, "ERROR Updater: AppleScript PKG installation failed: User canceled.")) << run.err;
  EXPECT_TRUE(has(run.err, "DEBUG Updater: Cleaned up backed-up PKG") || !t.anyBackup());
  EXPECT_EQ(run.out, "done\n");  // no quit: the application keeps running
  EXPECT_FALSE(fs::exists(t.tree.root / "Library/Kestrella/marker.txt"));
  EXPECT_FALSE(t.anyBackup());
  // The log is written by the tree's "open" script, so no file means that nothing was relaunched.
  EXPECT_FALSE(fs::exists(t.tree.root / "tmp/open.log"));
  // The framework's own prompt and the fallback's, both with the path as one argument.
  const std::string asked = read_text(t.tree.root / "admin.log");
  // The log has one line for each prompt, so the number of newlines is the number of times the
  // user was asked.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;
  // The arguments are logged as a JSON array. Finding the whole path as one quoted element right
  // after "--" shows that it was not split and cannot be read as an option of cp.
  EXPECT_TRUE(has(asked, R"(["cp","--",")" + (t.backupFolder() / "kestrella-2.0-update.pkg").string() + R"(",")"))
      << asked;
}

// The framework checks its download, and the delegate its backup, where
// any process of the user may change them: the administrator's steps
// install only their own copies, checked again. A download swapped after
// its check is refused, and the fallback installs the maker's backup.
TEST(UpdateCycle, ADownloadSwappedAfterItsCheckIsNotInstalled) {
  // The run left alone is the control: it shows that the framework's own installation works with
  // this prompt, so the abort in the other run comes from the swap.
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped before the administrator's step" : "left alone");
    UpdateCycleTree t;
    t.makePackage("kestrella-2.0.pkg");
    t.publish("kestrella-2.0.pkg", "package");
    const fs::path theirs = t.tree.root / "theirs.pkg";
    const std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                                    {true, "Library/Kestrella", 0755, {}},
                                                    {false, "Library/Kestrella/marker.txt", 0644, "theirs\n"}};
    // Signed with the maker's own key, so the package signature is valid on this file too. It
    // differs from the download only in its bytes, which the feed's signature does not cover, and
    // in its marker, which would show if it were installed.
    ASSERT_TRUE(platform_pkg::write_package(theirs.string(), kPackageInfo, payload, t.tree.key.secret_key));
    // The prompt; another process of the user's swaps the download first.
    const fs::path downloads = t.home / "Library/Caches/io.kestrella" / kUpdaterDownloads / "PersistentDownloads";
    // The constructor put a link to the built tool here. It is removed first so that the script
    // becomes a file in the tree and is not written through the link.
    fs::remove(t.tree.root / "usr/libexec/authexec");
    write_text(
        t.tree.root / "usr/libexec/authexec",
        "#!/bin/sh\n" +
            (swapped ? "find '" + downloads.string() + "' -name '*.pkg' -exec cp '" + theirs.string() + "' {} \\;\n"
                     : std::string()) +
            "exec '" + kestrella_testing::build_tree_path(PLATFORM_BIN) + "/authexec'\n",
        static_cast<fs::perms>(0755));
    // The prompt is allowed, so neither run can end without an installation merely because the
    // user refused.
    const ProbeRun run = t.run("disabled", "allow");
    ASSERT_EQ(run.status, 0) << run.err;
    // The marker is the same in both runs but gets there differently: directly from the download
    // when it was left alone, and from the backup after the refusal when it was swapped. The two
    // checks below compare with "swapped" to tell these ways apart.
    EXPECT_EQ(read_text(t.tree.root / "Library/Kestrella/marker.txt"), "2.0\n") << run.err;
    EXPECT_EQ(has(run.err, "ERROR Updater: Update aborted with error: An error occurred while running the installer"),
              swapped)
        << run.err;
    EXPECT_EQ(has(run.err, "INFO Updater: AppleScript PKG installation successful, relaunching app"), swapped)
        << run.err;
    // The staging folder must be gone on either way out, after an installation as well as after a
    // refusal.
    EXPECT_FALSE(fs::exists(platform::map_path(kestrella_ui::kPackageStagingFolder)));
  }
}

// A copy of a package file with one text of its PackageInfo replaced by
// another of the same length: every other byte, the signature included, as
// the maker made it.
void relabel(const fs::path& pkg, const std::string& was, const std::string& now) {
  std::string bytes = read_text(pkg);
  const auto at = bytes.find(was);
  ASSERT_NE(at, std::string::npos);
  // With equal lengths, no size or offset recorded in the package changes, so a refusal is due to
  // the signature and not to a damaged container. Only the first occurrence is replaced, as with
  // "2.0" turned into "9.9".
  ASSERT_EQ(was.size(), now.size());
  bytes.replace(at, was.size(), now);
  write_text(pkg, bytes);
}

// Only what the maker signed is installed, by either path: a package
// signed with another key, one of the maker's whose PackageInfo was
// rewritten (to claim a version that would hold back every later update),
// or one naming no identifier.
TEST(UpdateCycle, ABackupNotSignedByTheMakerIsNeverInstalled) {
  // A row names one kind of unacceptable package and writes it to the feed folder under the given
  // file name.
  struct Row {
    const char* what;
    std::function<void(UpdateCycleTree&, const std::string&)> make;
  };
  const std::vector<Row> rows = {
      {"another key", [](UpdateCycleTree& t,
                         const std::string& file) { t.makePackage(file, platform_pkg::generate_key().secret_key); }},
      {"relabelled",
       [](UpdateCycleTree& t, const std::string& file) {
         t.makePackage(file);
         relabel(t.tree.root / "feed" / file, "<string>2.0</string>", "<string>9.9</string>");
       }},
      {"no identifier",
       [](UpdateCycleTree& t, const std::string& file) {
         const std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                                         {true, "Library/Kestrella", 0755, {}},
                                                         {false, "Library/Kestrella/marker.txt", 0644, "2.0\n"}};
         // The signature is the right one here and only the identifier is absent, so this row
         // fails for a reason of its own.
         ASSERT_TRUE(platform_pkg::write_package(
             (t.tree.root / "feed" / file).string(),
             "<plist version=\"1.0\"><dict><key>version</key><string>9.9</string></dict></plist>", payload,
             t.tree.key.secret_key));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpdateCycleTree t;
    t.tree.start_helper();
    // The package is made, and rewritten where the row says so, before publish signs it. The
    // feed's signature thus matches the altered bytes, the download is accepted, and the check of
    // the backup is what has to refuse it.
    row.make(t, "kestrella-2.0.pkg");
    t.publish("kestrella-2.0.pkg", "package");
    const ProbeRun run = t.run("enabled", "cancel");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.err, "ERROR Updater: Backed-up PKG failed signature check: " +
                                 (t.backupFolder() / "kestrella-2.0-update.pkg").string()))
        << run.err;
    // Neither the helper nor the administrator prompt may be reached after the failed check; the
    // helper's own log below confirms it from the other side.
    EXPECT_FALSE(has(run.err, "Installing PKG via installer service")) << run.err;
    EXPECT_FALSE(has(run.err, "Attempting PKG installation via AppleScript")) << run.err;
    EXPECT_FALSE(has(t.tree.log(), "runPackage called"));
    EXPECT_FALSE(fs::exists(t.tree.root / "Library/Kestrella/marker.txt"));
    // An installation would leave a receipt as well as files, and a receipt claiming 9.9 alone
    // would be enough to make 2.0 look old.
    EXPECT_FALSE(fs::exists(t.tree.root / "var/db/receipts"));
    EXPECT_FALSE(t.anyBackup());
    EXPECT_EQ(run.out, "done\n");
  }
}

// The application bundle the build assembles holds the helper, its
// property list and the maker's key under the application's identifier:
// an update cycle of the probe placed in a copy of it installs a package
// the build's key signed, through that bundle's own helper.
TEST(UpdateCycle, TheBuiltApplicationBundleCarriesTheHelperAndRunsAnUpdate) {
  // First the bundle is checked as the build left it, then a copy of it is put into a tree and
  // run. The built bundle itself is only read.
  const fs::path built = kestrella_testing::build_tree_path(KESTRELLA_APP_BUNDLE);
  const fs::path secretFile = kestrella_testing::build_tree_path(KESTRELLA_PACKAGE_SECRET_KEY);
  ASSERT_TRUE(fs::is_regular_file(built / "Contents/MacOS/Kestrella"));
  ASSERT_TRUE(fs::is_regular_file(built / "Contents/MacOS/KestrellaInstaller"));
  const std::string daemonPlist = read_text(built / "Contents/Library/LaunchDaemons/io.kestrella.installer.plist");
  EXPECT_TRUE(has(daemonPlist, "<string>io.kestrella.installer</string>")) << daemonPlist;
  EXPECT_TRUE(has(daemonPlist, "<string>Contents/MacOS/KestrellaInstaller</string>")) << daemonPlist;
  EXPECT_TRUE(fs::is_regular_file(built / "Contents/Resources/kestrella-daemon"));
  EXPECT_TRUE(fs::is_directory(built / "Contents/Resources/KestrellaAudioDevice.driver"));
  const std::string info = read_text(built / "Contents/Info.plist");
  // The expected text includes the newline and the tab between key and value, so it ties the check
  // to the layout in which the build writes this file.
  EXPECT_TRUE(has(info, "<key>CFBundleIdentifier</key>\n\t<string>io.kestrella</string>")) << info;
  const auto keyAt = info.find("<key>KestrellaPackageSigningKey</key>");
  ASSERT_NE(keyAt, std::string::npos) << info;
  // The checks above need no secret and have already run. Only the update needs a package signed
  // with the key in this bundle, so a build without the secret skips just that part.
  if (!fs::exists(secretFile)) GTEST_SKIP() << "the build carries the maker's key; no development key to sign with";
  // The file's closing newlines are not part of the key and are stripped before it is used to
  // sign.
  std::string secret = read_text(secretFile);
  while (!secret.empty() && secret.back() == '\n') secret.pop_back();

  UpdateCycleTree t;
  // The fixture's bundle goes completely before the copy, so no file of it can make up for one
  // that the built bundle lacks.
  fs::remove_all(t.tree.contents.parent_path());
  fs::copy(built, t.tree.contents.parent_path(), fs::copy_options::recursive);
  fs::remove(t.tree.contents / "MacOS/Kestrella");
  fs::copy_file(kestrella_testing::build_tree_path(UPDATE_PROBE), t.tree.contents / "MacOS/Kestrella");
  // The framework's feed and key, which the product's bundle does not name
  // (its updater never starts there).
  std::string plist = read_text(t.tree.contents / "Info.plist");
  // The last "</dict>" closes the outermost dictionary, so the two keys land at the top level even
  // if the plist holds nested dictionaries.
  plist.insert(plist.rfind("</dict>"), "\t<key>FreshetFeedURL</key>\n\t<string>" + t.server.url("feed.json") +
                                           "</string>\n\t<key>FreshetPublicEDKey</key>\n\t<string>" +
                                           t.feedKey.publicKey + "</string>\n");
  write_text(t.tree.contents / "Info.plist", plist);
  // Started only after the copy and the plist are complete, so that the helper runs from the
  // finished bundle.
  t.tree.start_helper();
  // The tree's usual key would be refused here, because this bundle's plist names the build's key,
  // so the package is signed with the matching secret.
  t.makePackage("kestrella-2.0.pkg", secret);
  t.publish("kestrella-2.0.pkg", "package");
  const ProbeRun run = t.run("enabled", "cancel");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string backup = (t.backupFolder() / "kestrella-2.0-update.pkg").string();
  EXPECT_TRUE(has(run.err, "INFO Updater: PKG backed up successfully to " + backup)) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: Installing PKG via installer service: " + backup)) << run.err;
  EXPECT_TRUE(has(run.err, "INFO Updater: PKG installation successful, relaunching app")) << run.err;
  EXPECT_TRUE(has(t.tree.log(), "runPackage called"));
  EXPECT_EQ(read_text(t.tree.root / "Library/Kestrella/marker.txt"), "2.0\n");
}

TEST(UpdateCycle, BadFeedsAndItemsAbortWithoutInstallingOrKeepingABackup) {
  struct Case {
    const char* what;
    std::function<void(UpdateCycleTree&)> feed;
    const char* abort;
  };
  const Case cases[] = {
      {"a bad signature",
       [](UpdateCycleTree& t) {
         // The signature is well formed and made over the right file, but with a key that the
         // application's plist does not name.
         const auto other = platform_updater::generateSigningKey();
         auto sig = platform_updater::signFile((t.tree.root / "feed/kestrella-2.0.pkg").string(), other.secretKey);
         t.publish("kestrella-2.0.pkg", "package", *sig);
       },
       "The update is improperly signed and could not be validated."},
      {"no signature", [](UpdateCycleTree& t) { t.publish("kestrella-2.0.pkg", "package", std::string()); },
       "The update is improperly signed and could not be validated."},
      {"an unknown installation type",
       [](UpdateCycleTree& t) { t.publish("kestrella-2.0.pkg", "interactive-package"); },
       "The update has an unsupported installation type."},
      {"a feed that is not JSON", [](UpdateCycleTree& t) { t.writeFeed("<rss>"); },
       "An error occurred in retrieving update information."},
      {"an item without a url", [](UpdateCycleTree& t) { t.writeFeed(R"({"items":[{"version":"2.0"}]})"); },
       "An error occurred in retrieving update information."},
  };
  for (const Case& c : cases) {
    UpdateCycleTree t;
    // Made before the case's function runs, because some cases sign this file or have it signed by
    // publish.
    t.makePackage("kestrella-2.0.pkg");
    c.feed(t);
    // The prompt would be allowed, so an empty tree afterwards shows that the abort came before
    // any installation and not that the user refused one.
    const ProbeRun run = t.run("disabled", "allow");
    EXPECT_EQ(run.status, 0) << c.what << run.err;
    EXPECT_TRUE(has(run.err, std::string("ERROR Updater: Update aborted with error: ") + c.abort)) << c.what << run.err;
    // A refused item must not even reach the backup step, since a backup left on disk could be
    // picked up by a later fallback.
    EXPECT_FALSE(has(run.err, "PKG backed up")) << c.what << run.err;
    EXPECT_FALSE(fs::exists(t.tree.root / "Library/Kestrella/marker.txt")) << c.what;
    EXPECT_FALSE(t.anyBackup()) << c.what;
    EXPECT_EQ(run.out, "done\n") << c.what;
  }
}

// What the framework fetches is bounded: the feed by 1 MiB, the download by
// the length the feed declares. Either refused, the cycle aborts and leaves
// nothing behind.
TEST(UpdateCycle, OversizedFeedsAndDownloadsAreCutOff) {
  struct Case {
    const char* what;
    std::function<void(UpdateCycleTree&)> feed;
    const char* abort;
  };
  const Case cases[] = {
      {"a download longer than declared",
       [](UpdateCycleTree& t) {
         // The feed declares 1000 bytes and the server's first block alone has 65536, so the limit
         // is passed at once. Without it the download would not end by itself. The abort expected
         // is the download's, so the made-up signature plays no part.
         t.writeFeed(R"({"items":[{"version":"2.0","url":")" + t.server.url("endless.pkg") +
                     R"(","installation_type":"package","ed_signature":"AAAA","length":1000}]})");
       },
       "An error occurred while downloading the update."},
      {"a feed over 1 MiB",
       [](UpdateCycleTree& t) {
         // Signed properly and pointing to a real package, so that the feed's size is the only
         // thing wrong with it.
         const std::array<std::string, 3> args{"sign", t.feedSecretFile.string(),
                                               (t.tree.root / "feed/kestrella-2.0.pkg").string()};
         auto signed_ =
             macos_process_info::run_child(kestrella_testing::build_tree_path(PLATFORM_BIN) + "/platform-sign", args);
         ASSERT_TRUE(signed_ && signed_->success());
         // The padding is 2 << 20 = 2097152 bytes against a limit of 1048576. It stands before
         // "items", so a feed cut at the limit never gets as far as the item.
         t.writeFeed(R"({"padding":")" + std::string(std::size_t{2} << 20, ' ') +
                     R"(","items":[{"version":"2.0","url":")" + t.server.url("kestrella-2.0.pkg") +
                     R"(","installation_type":"package","ed_signature":")" +
                     signed_->out.substr(0, signed_->out.find('\n')) + R"("}]})");
       },
       "An error occurred in retrieving update information."},
  };
  for (const Case& c : cases) {
    UpdateCycleTree t;
    t.makePackage("kestrella-2.0.pkg");
    c.feed(t);
    const ProbeRun run = t.run("disabled", "allow");
    EXPECT_EQ(run.status, 0) << c.what << run.err;
    EXPECT_TRUE(has(run.err, std::string("ERROR Updater: Update aborted with error: ") + c.abort)) << c.what << run.err;
    EXPECT_FALSE(fs::exists(t.tree.root / "Library/Kestrella/marker.txt")) << c.what;
    std::error_code ec;
    // Only files count as leftovers; empty folders may stay. A cache folder that was never made
    // gives an empty range because the error code is passed.
    for (const auto& entry : fs::recursive_directory_iterator(t.home / "Library/Caches", ec)) {
      EXPECT_FALSE(entry.is_regular_file()) << c.what << ": " << entry.path();
    }
  }
}

// --- The delegate in this process ---------------------------------------

// A delegate whose caches and temporary folders lie in a scratch folder.
struct UpdaterScratch {
  UpdaterScratch() {
    root = fs::path(dir.path().toStdString());
    caches = root / "Caches";
    tmp = root / "tmp";
    fs::create_directories(caches);
    fs::create_directories(tmp);
    delegate.setCachesFolder(QString::fromStdString(caches.string()));
    delegate.setTemporaryRoots({QString::fromStdString(tmp.string())});
    // The delegate may call this from the thread that onFrameworkThread starts, hence the lock
    // around the list.
    delegate.setSystemLog([this](const QString& line) {
      std::lock_guard lock(mutex);
      systemLines.push_back(line);
    });
    // Counts the requests to quit instead of acting on them, which would end the test program.
    delegate.setQuit([this] { ++quits; });
  }
  QString path(const fs::path& p) const { return QString::fromStdString(p.string()); }
  // Runs an event on a thread of its own, as the framework does, then
  // waits for the delegate's tasks.
  void onFrameworkThread(const std::function<void()>& event) {
    // The join makes sure that the event has returned before its effects are looked at. The zero
    // wait then runs what the event queued for this thread, so that busy() already knows of the
    // work when the loop, bounded by 20 seconds, begins to ask.
    std::thread(event).join();
    QTest::qWait(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate.busy(); }, 20000));
  }
  // Declared before the delegate and therefore destroyed after it, so the folder outlasts the
  // object that works in it.
  QTemporaryDir dir;
  fs::path root, caches, tmp;
  AppUpdaterDelegate delegate;
  std::mutex mutex;
  QStringList systemLines;
  int quits = 0;
};

void touchUpdater(const fs::path& p) { write_text(p, "x"); }

TEST(UpdateDelegate, PackageSearchTable) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below the application cache folder "io.kestrella"
    std::string searchRoot;          // relative to the scratch folder
    int depth;
    std::string expected;  // relative to the scratch folder; empty: nothing
  };
  // The depth counts the search root itself: with 4, the root, a, b and c are read, so a/b/c/k.pkg
  // is found and a/b/c/d/k.pkg is not. Inside a folder marked by "io.kestrella" or the framework's
  // name any package name will do; elsewhere the name has to mention kestrella.
  const Case cases[] = {
      {"any pkg inside io.kestrella",
       {"Caches/io.kestrella/a/update.pkg"},
       "Caches/io.kestrella",
       4,
       "Caches/io.kestrella/a/update.pkg"},
      {"mpkg too", {"Caches/io.kestrella/x.mpkg"}, "Caches/io.kestrella", 4, "Caches/io.kestrella/x.mpkg"},
      {"the extension counts case", {"Caches/io.kestrella/KESTRELLA.PKG"}, "Caches/io.kestrella", 4, ""},
      {"depth 4 reaches three folders down",
       {"Caches/io.kestrella/a/b/c/k.pkg"},
       "Caches/io.kestrella",
       4,
       "Caches/io.kestrella/a/b/c/k.pkg"},
      {"depth 4 stops before a fourth folder", {"Caches/io.kestrella/a/b/c/d/k.pkg"}, "Caches/io.kestrella", 4, ""},
      {"outside the markers the name must say kestrella",
       {"plain/Kestrella-2.0.pkg"},
       "plain",
       4,
       "plain/Kestrella-2.0.pkg"},
      {"outside the markers update.pkg is no candidate", {"plain/update.pkg"}, "plain", 4, ""},
      {"the framework's name marks a folder", {"plain/Freshet/update.pkg"}, "plain", 4, "plain/Freshet/update.pkg"},
      {"hidden entries are skipped",
       {"Caches/io.kestrella/.hidden/k.pkg", "Caches/io.kestrella/.k.pkg"},
       "Caches/io.kestrella",
       4,
       ""},
      {"a hit in an earlier folder wins",
       {"Caches/io.kestrella/a/k.pkg", "Caches/io.kestrella/b.pkg"},
       "Caches/io.kestrella",
       4,
       "Caches/io.kestrella/a/k.pkg"},
  };
  for (const Case& c : cases) {
    UpdaterScratch s;
    // A fresh scratch folder for each case, so files of one row cannot be found in the next.
    for (const std::string& f : c.files) touchUpdater(s.root / f);
    fs::create_directories(s.root / c.searchRoot);
    const QString found = s.delegate.findPackage(s.path(s.root / c.searchRoot), c.depth);
    // An empty expectation is compared as an empty string, since joining it to the root would give
    // the root's own path.
    EXPECT_EQ(found.toStdString(), c.expected.empty() ? "" : (s.root / c.expected).string()) << c.what;
  }
}

TEST(UpdateDelegate, ExtractedUpdateSearchTable) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below tmp
    std::string expected;            // below tmp; empty: nothing
    std::string otherUsersFolder;    // below tmp: given to another user
  };
  // The expected result is the folder that holds the plug-in, not the plug-in itself. Depth counts
  // as in the package search: with 5, the temporary folder, a, b, c and d are read and e is not.
  // In the ownership row "a-planted" comes before "b-ours" by name, so a search in that order
  // meets the wrong one first.
  const Case cases[] = {
      {"the plug-in directly in a folder", {"u/KestrellaAudioDevice.driver/Contents/Info.plist"}, "u", ""},
      {"the plug-in in the app's resources",
       {"x/Kestrella.app/Contents/Resources/KestrellaAudioDevice.driver/Contents/Info.plist"},
       "x/Kestrella.app/Contents/Resources",
       ""},
      {"an app without the plug-in is searched inside",
       {"x/Kestrella.app/Contents/Other/KestrellaAudioDevice.driver/Info.plist"},
       "x/Kestrella.app/Contents/Other",
       ""},
      {"depth 5 reaches four folders down", {"a/b/c/d/KestrellaAudioDevice.driver/Info.plist"}, "a/b/c/d", ""},
      {"depth 5 stops before a fifth folder", {"a/b/c/d/e/KestrellaAudioDevice.driver/Info.plist"}, "", ""},
      {"another user's planted update is passed over",
       {"a-planted/KestrellaAudioDevice.driver/Info.plist", "b-ours/KestrellaAudioDevice.driver/Info.plist"},
       "b-ours",
       "a-planted"},
      {"another user's app bundle is passed over",
       {"a/Kestrella.app/Contents/Resources/KestrellaAudioDevice.driver/Info.plist"},
       "",
       "a"},
  };
  for (const Case& c : cases) {
    UpdaterScratch s;
    for (const std::string& f : c.files) touchUpdater(s.tmp / f);
    if (!c.otherUsersFolder.empty() && ::geteuid() != 0) continue;  // needs chown
    if (!c.otherUsersFolder.empty()) {
      for (auto it = fs::recursive_directory_iterator(s.tmp / c.otherUsersFolder);
           it != fs::recursive_directory_iterator(); ++it) {
        ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
      }
      // The iterator yields what lies below the folder but not the folder itself, so that needs
      // its own call. lchown changes a link and not its target.
      ASSERT_EQ(::lchown((s.tmp / c.otherUsersFolder).c_str(), 65534, 65534), 0);
    }
    const QString found = s.delegate.locateExtractedUpdate();
    EXPECT_EQ(found.toStdString(), c.expected.empty() ? "" : (s.tmp / c.expected).string()) << c.what;
  }
  // With nothing in the temporary folders, the application cache folder (depth 3).
  UpdaterScratch s;
  touchUpdater(s.caches / "io.kestrella/u/KestrellaAudioDevice.driver/Info.plist");
  EXPECT_EQ(s.delegate.locateExtractedUpdate().toStdString(), (s.caches / "io.kestrella/u").string());
}

TEST(UpdateDelegate, TheNewestBackupByModificationTime) {
  UpdaterScratch s;
  const fs::path folder = s.caches / "io.kestrella/PKGBackup";
  // Writes a file and moves its times back by the given number of seconds, so the order of the
  // files does not depend on how fast the test runs.
  auto make = [&](const std::string& name, int secondsAgo) {
    touchUpdater(folder / name);
    const timeval when[2] = {{::time(nullptr) - secondsAgo, 0}, {::time(nullptr) - secondsAgo, 0}};
    ::utimes((folder / name).c_str(), when);
  };
  // Version 1.2 is the higher but 90 seconds older than 1.1, so the time decides and not the name.
  // The last two are the newest of all, yet one lacks "-update" and the other the "kestrella-"
  // prefix, so neither is a backup.
  make("kestrella-1.2-update.pkg", 100);
  make("kestrella-1.1-update.pkg", 10);
  make("kestrella-9.9.pkg", 0);
  make("other-3.0-update.pkg", 0);
  EXPECT_EQ(s.delegate.findBackedUpPackageOnDisk().toStdString(), (folder / "kestrella-1.1-update.pkg").string());
  fs::remove_all(folder);
  EXPECT_TRUE(s.delegate.findBackedUpPackageOnDisk().isEmpty());
  // A version from the feed names a file in the backup folder, never another folder.
  EXPECT_EQ(s.delegate.backupURL(QStringLiteral("2.0")).toStdString(), (folder / "kestrella-2.0-update.pkg").string());
  // A version with path separators would lead out of the folder, so it gives no path at all and
  // not a shortened one.
  EXPECT_TRUE(s.delegate.backupURL(QStringLiteral("../../../.ssh/x")).isEmpty());
}

TEST(UpdateDelegate, AnAbortSaysInstallerWithACapitalIAndStartsNoFallback) {
  // The comparison respects case: the first two texts hold "Installer" or "Installation" and stop
  // the fallback, while the third differs from the first only in its small letter and lets it run.
  for (const auto& [text, fallback] : std::vector<std::pair<std::string, bool>>{{"The Installer failed", false},
                                                                                {"Installation failed", false},
                                                                                {"the installer failed", true}}) {
    UpdaterScratch s;
    // A backup lies ready in every row, so when no fallback starts it is because of the text and
    // not for want of a file.
    touchUpdater(s.caches / "io.kestrella/PKGBackup/kestrella-2.0-update.pkg");
    install_test::LogCapture log;
    s.onFrameworkThread([&] { s.delegate.didAbortWithError({platform_updater::ErrorCode::installation, text}); });
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter("ERROR Updater: Update aborted with error: " + QString::fromStdString(text)).size(), 1);
    EXPECT_EQ(lines.filter("Attempting fallback PKG installation").size(), fallback ? 1 : 0) << text;
    // The fallback checks the backup first: this one is no package.
    EXPECT_EQ(lines.filter("ERROR Updater: Backed-up PKG failed signature check: ").size(), fallback ? 1 : 0) << text;
    EXPECT_EQ(s.quits, 0);
  }
}

TEST(UpdateDelegate, ACleanCycleClearsAllThreeFieldsAndRemovesTheBackup) {
  UpdaterScratch s;
  // These two files are what the framework would have left after downloading and extracting; the
  // events below only announce them, and the delegate has to find them by its searches.
  touchUpdater(s.caches / "io.kestrella" / kUpdaterDownloads / "PersistentDownloads/r1/kestrella-2.0.pkg");
  touchUpdater(s.tmp / "x/Kestrella.app/Contents/Resources/KestrellaAudioDevice.driver/Info.plist");
  platform_updater::AppcastItem item{"2.0", "2.0", "package", "http://127.0.0.1/k.pkg", "sig", std::nullopt};
  // The events come in the framework's order, and each fills one field: the version, then the
  // backup, whose file name is built from that version, then the extracted folder.
  s.onFrameworkThread([&] {
    s.delegate.didFindValidUpdate(item);
    s.delegate.didDownloadUpdate(item);
    s.delegate.didExtractUpdate(item);
  });
  const fs::path backup = s.caches / "io.kestrella/PKGBackup/kestrella-2.0-update.pkg";
  EXPECT_EQ(s.delegate.updateVersion(), QStringLiteral("2.0"));
  EXPECT_EQ(s.delegate.backedUpPkgPath().toStdString(), backup.string());
  EXPECT_EQ(s.delegate.extractedUpdatePath().toStdString(), (s.tmp / "x/Kestrella.app/Contents/Resources").string());
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(
      s.systemLines.contains("[Kestrella] Updater: PKG backed up to " + QString::fromStdString(backup.string())));
  // An existing backup is taken as it is at will-install.
  s.onFrameworkThread([&] { s.delegate.willInstallUpdate(item); });
  // No second attempt at a backup is logged, because the one made after the download still stands.
  EXPECT_TRUE(s.systemLines.filter("second chance").isEmpty());
  install_test::LogCapture log;
  // No error means a clean end, and that removes the backup from disk as well as from the fields.
  s.onFrameworkThread([&] { s.delegate.didFinishUpdateCycle(std::nullopt); });
  EXPECT_TRUE(s.delegate.updateVersion().isEmpty());
  EXPECT_TRUE(s.delegate.backedUpPkgPath().isEmpty());
  EXPECT_TRUE(s.delegate.extractedUpdatePath().isEmpty());
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(log.lines().filter("INFO Updater: Update cycle finished successfully").size(), 1);
}

// The platform tools the administrator script runs, in a tree.
void linkPackageTools(const fs::path& root) {
  const std::string bin = kestrella_testing::build_tree_path(PLATFORM_BIN);
  fs::create_directories(root / "usr/sbin");
  // The error is taken and ignored, so a link that is already there does not throw.
  std::error_code ec;
  fs::create_symlink(bin + "/pkgutil", root / "usr/sbin/pkgutil", ec);
}

TEST(UpdateDelegate, TheAdministratorPathTakesAPathWithQuotesAsOneArgument) {
  InstallerTree tree;
  linkPackageTools(tree.root);
  // The name holds a single quote, double quotes, a semicolon and spaces. If the path were pasted
  // into a shell command, it would break apart or run its second half; as one argument it only
  // names a folder.
  const fs::path folder = tree.root / "tmp/it's \"here\"; rm -rf x";
  fs::create_directories(folder);
  const std::string pkg = (folder / "kestrella-2.0-update.pkg").string();
  const std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                                  {false, "Library/quoted.txt", 0644, "ok\n"}};
  ASSERT_TRUE(platform_pkg::write_package(pkg, kPackageInfo, payload, tree.key.secret_key));
  UpdaterScratch s;
  s.delegate.setBundlePath(QString::fromStdString(tree.contents.parent_path().string()));
  s.delegate.setAdministratorRunner(
      QString::fromStdString(kestrella_testing::build_tree_path(PLATFORM_BIN) + "/authexec"));
  // Succeeds without opening anything, so the relaunch step can complete inside the test.
  s.delegate.setOpenProgram(QStringLiteral("/bin/true"));
  ::setenv("PLATFORM_ADMIN_ANSWER", "allow", 1);
  install_test::LogCapture log;
  // Runs the event loop until the coroutine has finished, so the answer in the environment stays
  // set for as long as the prompt may need it.
  QCoro::waitFor(s.delegate.installPackageWithAdministratorScript(QString::fromStdString(pkg)));
  ::unsetenv("PLATFORM_ADMIN_ANSWER");
  EXPECT_EQ(read_text(tree.root / "Library/quoted.txt"), "ok\n");
  EXPECT_EQ(log.lines().filter("INFO Updater: AppleScript PKG installation successful, relaunching app").size(), 1)
      << log.lines().join('\n').toStdString();
  // The quit comes from a timer after the installation has returned, so it has to be waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return s.quits == 1; }));
  // The script's copy goes with it.
  EXPECT_FALSE(fs::exists(platform::map_path(kestrella_ui::kPackageStagingFolder)));
}

// Any process of the user may change the backup once the delegate has
// checked it: the administrator's step installs only its own copy, and only
// when that copy carries the maker's signature.
TEST(UpdateDelegate, ABackupSwappedAfterItsCheckIsNotInstalled) {
  // The first value is the control, in which the same prompt installs the backup. The other two
  // fail the signature in different ways: by the wrong key, and by contents changed after signing
  // with the right one.
  enum class Swap { none, anotherKey, relabelled };
  for (const Swap swap : {Swap::none, Swap::anotherKey, Swap::relabelled}) {
    const bool swapped = swap != Swap::none;
    SCOPED_TRACE(swap == Swap::none         ? "left alone"
                 : swap == Swap::anotherKey ? "swapped for a package signed with another key"
                                            : "swapped for the maker's package relabelled");
    InstallerTree tree;
    linkPackageTools(tree.root);
    UpdaterScratch s;
    s.delegate.setBundlePath(QString::fromStdString(tree.contents.parent_path().string()));
    s.delegate.setOpenProgram(QStringLiteral("/bin/true"));
    const fs::path backup = s.caches / "io.kestrella/PKGBackup/kestrella-2.0-update.pkg";
    fs::create_directories(backup.parent_path());
    // Writes a package whose marker tells its origin, so the file found in the tree afterwards
    // says which package was installed.
    auto package = [&](const fs::path& at, const std::string& marker, const std::string& secret) {
      const std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                                      {true, "Library/Kestrella", 0755, {}},
                                                      {false, "Library/Kestrella/marker.txt", 0644, marker}};
      ASSERT_TRUE(platform_pkg::write_package(at.string(), kPackageInfo, payload, secret));
    };
    package(backup, "2.0\n", tree.key.secret_key);
    if (swap == Swap::relabelled) {
      package(tree.root / "theirs.pkg", "1.0\n", tree.key.secret_key);
      // Changes the version after signing, so the signature in the file no longer fits its
      // contents although the key is the maker's.
      relabel(tree.root / "theirs.pkg", "<string>2.0</string>", "<string>9.9</string>");
    } else {
      package(tree.root / "theirs.pkg", "theirs\n", platform_pkg::generate_key().secret_key);
    }
    // The prompt, with the user's other process swapping the file first.
    const fs::path runner = tree.root / "prompt.sh";
    // The delegate starts this script only after its own check has passed, so the cp falls exactly
    // between that check and the administrator's step. The exec then hands over to the real tool,
    // which sees the changed file.
    write_text(
        runner,
        "#!/bin/sh\n" +
            (swapped ? "cp '" + (tree.root / "theirs.pkg").string() + "' '" + backup.string() + "'\n" : std::string()) +
            "exec '" + kestrella_testing::build_tree_path(PLATFORM_BIN) + "/authexec'\n",
        static_cast<fs::perms>(0755));
    s.delegate.setAdministratorRunner(QString::fromStdString(runner.string()));
    ::setenv("PLATFORM_ADMIN_ANSWER", "allow", 1);
    install_test::LogCapture log;
    // No event has told this delegate of a backup, so it has to find the file on disk, check it
    // and then ask through the script.
    QCoro::waitFor(s.delegate.attemptFallbackPackageInstallation());
    ::unsetenv("PLATFORM_ADMIN_ANSWER");
    const QString lines = log.lines().join('\n');
    // Expected in all three runs: it shows that the first check passed and the prompt was reached,
    // so a refusal comes from the later check of the copy.
    EXPECT_TRUE(lines.contains("INFO Updater: Attempting PKG installation via AppleScript")) << lines.toStdString();
    if (swapped) {
      EXPECT_FALSE(fs::exists(tree.root / "Library/Kestrella/marker.txt"));
      EXPECT_TRUE(lines.contains("ERROR Updater: AppleScript PKG installation failed: ")) << lines.toStdString();
      EXPECT_TRUE(lines.contains("not signed by the expected key")) << lines.toStdString();
      // A failed installation must leave the application running.
      EXPECT_EQ(s.quits, 0);
    } else {
      EXPECT_EQ(read_text(tree.root / "Library/Kestrella/marker.txt"), "2.0\n");
      EXPECT_TRUE(QTest::qWaitFor([&] { return s.quits == 1; }));
    }
  }
}

// --- The wrapper ----------------------------------------------------------

TEST(AppUpdaterWrapper, LaunchLineAndTheMirroredFlag) {
  for (const bool homebrew : {true, false}) {
    QTemporaryDir root;
    ::setenv("PLATFORM_ROOT", root.path().toUtf8().constData(), 1);
    // An otherwise empty folder is enough: its presence alone makes the wrapper report a Homebrew
    // installation. Without it the other reason is logged, and neither way starts the updater.
    if (homebrew) fs::create_directories(root.path().toStdString() + "/usr/local/Caskroom/kestrella");
    install_test::LogCapture log;
    UpdaterScratch s;
    AppUpdater updater(&s.delegate);
    updater.startUpdaterIfAllowed();
    EXPECT_EQ(
        log.lines().filter("INFO Updater: Not starting updater (Homebrew installation, use `brew upgrade`)").size(),
        homebrew ? 1 : 0);
    EXPECT_EQ(log.lines().filter("INFO Updater: Not starting updater on Intel (manual download required)").size(),
              homebrew ? 0 : 1);
    EXPECT_FALSE(updater.updaterController().updater().started());
    ::unsetenv("PLATFORM_ROOT");
  }

  // False until the first delivery on the main thread; then the updater's flag.
  QTemporaryDir bundleDir;
  const fs::path bundle = fs::path(bundleDir.path().toStdString()) / "Kestrella.app";
  const auto key = platform_updater::generateSigningKey();
  write_text(bundle / "Contents/Info.plist",
             "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>io.kestrella"
             "</string><key>FreshetFeedURL</key><string>http://127.0.0.1:9/feed.json</string><key>FreshetPublicEDKey"
             "</key><string>" +
                 key.publicKey + "</string></dict></plist>\n");
  UpdaterScratch s;
  AppUpdater updater(&s.delegate);
  // Attached before the updater starts, so that it counts every change of the flag from the
  // beginning.
  QSignalSpy changes(&updater, &AppUpdater::canCheckForUpdatesChanged);
  EXPECT_FALSE(updater.canCheckForUpdates());
  // Has to come before startUpdater, which needs the feed address and the public key from this
  // bundle's plist.
  updater.updaterController().updater().setHostBundlePath(bundle.string());
  ASSERT_TRUE(updater.updaterController().startUpdater());
  EXPECT_FALSE(updater.canCheckForUpdates());  // not delivered yet
  EXPECT_TRUE(QTest::qWaitFor([&] { return updater.canCheckForUpdates(); }));
  // The flag changes just once, from false to true, with no passing value in between.
  EXPECT_EQ(changes.count(), 1);

  // The process-wide wrapper is made unstarted (the launch decides) and
  // cannot check before its updater says so; it is made once, so what is
  // set through one use is there at the next.
  AppUpdater& shared = AppUpdater::shared();
  EXPECT_FALSE(shared.updaterController().updater().started());
  EXPECT_FALSE(shared.canCheckForUpdates());
  // Set through one call of shared() and read back through another, which would fail if each call
  // made a new wrapper.
  shared.updaterController().updater().setHostBundlePath(bundle.string());
  EXPECT_EQ(AppUpdater::shared().updaterController().updater().hostBundlePath(), bundle.string());
  // The shared delegate starts with nothing extracted, backed up or pending.
  EXPECT_TRUE(AppUpdaterDelegate::shared().extractedUpdatePath().isEmpty());
  EXPECT_TRUE(AppUpdaterDelegate::shared().backedUpPkgPath().isEmpty());
  EXPECT_TRUE(AppUpdaterDelegate::shared().updateVersion().isEmpty());
}

}  // namespace
}  // namespace updater_test
