// The helper as its callers meet it: the real KestrellaInstaller started on
// its service socket, called by installer-probe from inside the bundle.

#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "installer_fixture.hpp"

namespace installer_test {
namespace {

using nlohmann::json;

// The requests carry no id. The probe's replies show ids counted from 1 in the order of the calls,
// which is why the expected texts below begin with "id":1.
std::string call(const json& j) { return j.dump(); }

// gtest builds a new fixture object for each TEST_F, so each test gets its own tree. The helper is
// not started here: tests call start_helper themselves, because some have to bind the socket or
// arrange files before the helper first looks at them.
class Installer : public ::testing::Test {
 protected:
  InstallerTree tree;

  // Builds a package of `payload_root` in the tree's tmp folder.
  fs::path package(const std::string& name, std::optional<std::string> secret) {
    // Packages built in one test share this payload folder and its one marker file, so they differ
    // in name and signature but not in content.
    const fs::path payload = tree.root / "tmp/payload";
    write_text(payload / "Library/Kestrella/marker.txt", "installed\n");
    const fs::path out = tree.root / "tmp" / name;
    auto files = platform_pkg::read_tree(payload.string());
    // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and would not
    // compile in a function that returns a path.
    EXPECT_TRUE(files);
    // With nullopt as the secret the package is written unsigned. With a key it is signed by that
    // key, whether or not the helper accepts the key.
    EXPECT_TRUE(platform_pkg::write_package(out.string(), kPackageInfo, *files, secret));
    return out;
  }

  // Folds a reply line into one string that table rows can compare. A success gives "", a refusal
  // gives its error text, and a line that is not JSON or lacks "success" gives "unparsable: " and
  // the line, so an empty or garbled reply cannot pass for a success. For example
  // {"id":1,"success":false,"error":"Exit code 1"} gives "Exit code 1".
  std::string reply_error(const std::string& line) {
    // The last argument makes a syntax error come back as a discarded value instead of an
    // exception, which would end the test without showing the line.
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("success")) return "unparsable: " + line;
    if (j["success"].get<bool>()) return "";
    // A refusal without a text still has to differ from "", which stands for success.
    return j.value("error", std::string("(no text)"));
  }
};

TEST_F(Installer, StartsWithItsThreeLinesAndAnswersTheApplication) {
  tree.start_helper();
  const auto result = tree.probe({call({{"call", "ping"}}), call({{"call", "getVersion"}})});
  ASSERT_EQ(result.status, 0) << result.out;
  // Compared as exact text, so the order of the keys, the ids and the newline after each reply are
  // part of what is checked.
  EXPECT_EQ(result.out, "{\"id\":1,\"success\":true}\n{\"id\":2,\"success\":true,\"version\":\"1.1\"}\n");

  std::istringstream log(tree.log());
  // The expression is anchored at both ends and each log line has to match it, so one line without
  // a stamp fails the test. The group keeps the message: "[2026-01-01T00:00:00Z] [Installer] ping
  // called" yields "ping called".
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] \[Installer\] (.*)$)");
  std::vector<std::string> messages;
  for (std::string line; std::getline(log, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    messages.push_back(m[1]);
  }
  // ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Installer starting, version 1.1");
  // This text is true only of a helper running as root, so the test has to be run as root too.
  EXPECT_EQ(messages[1], "Running as uid=0, euid=0");
  EXPECT_EQ(messages[2], "XPC listener active on io.kestrella.installer");
  // The pid differs from run to run, so the line is searched for up to the pid instead of being
  // compared whole.
  EXPECT_NE(tree.log().find("] [Installer] Accepted connection from pid "), std::string::npos);
  EXPECT_NE(tree.log().find("] [Installer] ping called"), std::string::npos);
  EXPECT_NE(tree.log().find("] [Installer] Connection invalidated"), std::string::npos);
  // The system log gets the same lines.
  EXPECT_NE(read_text(tree.root / "helper.err").find("Installer starting, version 1.1"), std::string::npos);
}

// The socket is bound before any helper exists, so the child's connection waits in the listen
// queue. The child has ended and been reaped by the time the helper starts, so the helper accepts
// a connection whose pid no longer names a process, and has to refuse it instead of failing or
// guessing.
TEST_F(Installer, CallerGoneBeforeTheCheckIsRefused) {
  tree.bind_service();
  const std::string path = platform::mach_service_path("io.kestrella.installer");
  const pid_t gone = ::fork();
  // The child makes plain system calls and leaves through _exit, so neither gtest's exit code nor
  // the tree's destructor runs a second time in the copied process.
  if (gone == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy includes the final NUL, so the path must be shorter than sun_path, which is 108
    // bytes on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  // The child has to be reaped before the helper starts. Until then it stays as a zombie and its
  // pid still exists.
  int status = 0;
  ::waitpid(gone, &status, 0);
  // A zero status means the connect succeeded. Without a connection in the queue the wait below
  // would have nothing to find.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  tree.start_helper();
  // The helper works through the queue in its own time, so the log is polled instead of being read
  // once.
  ASSERT_TRUE(wait_until([&] { return tree.log().find("Rejected connection") != std::string::npos; }));
  EXPECT_NE(tree.log().find("Failed to get SecCode for pid " + std::to_string(gone) + ": "), std::string::npos);
  // The next caller is judged afresh.
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).status, 0);
}

// Each row spoils one property of the calling program, its place, its mode or its owner, and
// leaves the others as they should be. A refusal can then be put down to that property.
TEST_F(Installer, OnlyTheApplicationInTheHelpersBundleIsAdmitted) {
  tree.start_helper();
  const fs::path app = tree.contents / "MacOS/Kestrella";
  const fs::path elsewhere = tree.root / "tmp/Kestrella";
  // The copy has the same bytes as the admitted program, so its place outside the bundle is what
  // sets it apart.
  fs::copy_file(app, elsewhere);
  // `arrange` runs before the probe and `undo` after it, so that each row starts from the good
  // state. `program` is the file the probe executes for this row.
  struct Row {
    const char* what;
    std::function<void()> arrange;
    fs::path program;
    std::function<void()> undo;
  };
  const std::vector<Row> rows = {
      {"a copy elsewhere", [] {}, elsewhere, [] {}},
      {"the application made group-writable",
       [&] { fs::permissions(app, fs::perms::group_write, fs::perm_options::add); }, app,
       [&] { fs::permissions(app, fs::perms::group_write, fs::perm_options::remove); }},
      {"the application owned by another user", [&] { ASSERT_EQ(::chown(app.c_str(), 65534, 0), 0); }, app,
       [&] { ASSERT_EQ(::chown(app.c_str(), 0, 0), 0); }},
  };
  for (const Row& row : rows) {
    row.arrange();
    // All rows cause the same log lines. Searching from this offset keeps a row from being
    // satisfied by the lines of the one before it.
    const std::size_t before = tree.log().size();
    const auto result = tree.probe({call({{"call", "ping"}})}, std::nullopt, row.program);
    // Undone as soon as the probe is finished, ahead of the ASSERT below, which leaves the
    // function when it fails.
    row.undo();
    // The probe ends with status 3 when the helper turns the connection away. Status 4, seen
    // further down, belongs to a connection closed after bad input.
    EXPECT_EQ(result.status, 3) << row.what << ": " << result.out;
    ASSERT_TRUE(wait_until([&] { return tree.log().find("Rejected connection", before) != std::string::npos; }))
        << row.what;
    const std::string added = tree.log().substr(before);
    EXPECT_NE(added.find("Code signature validation failed for pid "), std::string::npos) << row.what;
    EXPECT_NE(added.find("Rejected connection: code signature validation failed"), std::string::npos) << row.what;
    // Being refused is not enough: the call sent on the refused connection must not have been
    // carried out either.
    EXPECT_EQ(added.find("ping called"), std::string::npos) << row.what;
  }
  // With the changes undone the application is admitted again, so the refusals came from the rows
  // and left nothing behind in the helper.
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).status, 0);
}

// The files are laid out so that a row passes the checks that come before the one it is meant for.
// The reply shows what the caller is told and the log line shows which check refused. The end of
// the test makes sure that no refused call had begun to write.
TEST_F(Installer, PathsAreCheckedBeforeAnythingIsTouched) {
  tree.start_helper();
  const std::string r = tree.root.string();
  // The two kinds are swapped on purpose: a plain file where a driver has to be a folder, and
  // below a folder where the daemon has to be a file. Their paths are acceptable, so it is the
  // kind that refuses them.
  write_text(tree.root / "tmp/file.driver", "not a bundle");
  fs::create_directories(tree.root / "tmp/folder-daemon");
  write_text(tree.root / "tmp/daemon", "#!/bin/sh\n", static_cast<fs::perms>(0755));
  // The file exists, so the refusal is about its name: the extension is compared with regard to
  // case, and ".PKG" is not ".pkg".
  write_text(tree.root / "tmp/Kestrella.PKG", "x");
  // Together with the link tmp/l to etc, this makes "tmp/l/shadow" a path that reads as one below
  // tmp but leads to a file closed to other users.
  write_text(tree.root / "etc/shadow", "root:secret:::\n", static_cast<fs::perms>(0600));
  fs::create_directory_symlink(tree.root / "etc", tree.root / "tmp/l");
  fs::create_directories(tree.root / "tmp/real.driver/Contents");
  fs::create_directory_symlink(tree.root / "tmp/real.driver", tree.root / "tmp/link.driver");
  const fs::path unsigned_pkg = package("unsigned.pkg", std::nullopt);
  // This package is signed correctly, but with a key made on the spot, so a valid signature by
  // some other key has to be refused like a missing one.
  const fs::path stranger_pkg = package("stranger.pkg", platform_pkg::generate_key().secret_key);
  struct Row {
    json request;
    std::string reply;  // the reply's error text
    std::string log;    // a line the log must hold
  };
  // The first checks work on the text. The path r + "/tmp/../etc/x" is reduced to r + "/etc/x" and
  // refused for its location, and the newline at the end of the expected text proves that this is
  // the whole logged path. "a..b" is not a parent step, yet two dots that remain after reduction
  // are refused as traversal. The folders "tmp" and "Users" are refused themselves, since only
  // what lies below them is allowed.
  const std::vector<Row> rows = {
      {{{"call", "installDriver"}, {"driverPath", "tmp/x.driver"}},
       "Invalid driver path",
       "Path validation: not absolute path"},
      {{{"call", "installDriver"}, {"driverPath", r + "/tmp/../etc/x"}},
       "Invalid driver path",
       "Path validation: not in allowed location - " + r + "/etc/x\n"},
      {{{"call", "runPackage"}, {"packagePath", r + "/tmp/a..b/Kestrella.pkg"}},
       "Invalid package path",
       "Path validation: contains traversal"},
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp"}, {"targetUserID", 0}},
       "Invalid daemon path",
       "Path validation: not in allowed location - " + r + "/tmp\n"},
      {{{"call", "installDriver"}, {"driverPath", r + "/Users"}},
       "Invalid driver path",
       "Path validation: not in allowed location - " + r + "/Users\n"},
      {{{"call", "installDriver"}, {"driverPath", r + "/tmp/file.driver"}},
       "Driver bundle not found at path",
       "Driver bundle not found at: " + r + "/tmp/file.driver"},
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp/folder-daemon"}, {"targetUserID", 0}},
       "Daemon binary not found at path",
       "Daemon binary not found at: " + r + "/tmp/folder-daemon"},
      {{{"call", "runPackage"}, {"packagePath", r + "/tmp/Kestrella.PKG"}},
       "File is not a valid package (.pkg or .mpkg)",
       "Invalid package extension: " + r + "/tmp/Kestrella.PKG"},
      {{{"call", "runPackage"}, {"packagePath", r + "/tmp/none.pkg"}},
       "Package file not found",
       "Package not found at: "},
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp/daemon"}, {"targetUserID", 4242}},
       "Failed to resolve user home directory",
       "Failed to get passwd entry for uid 4242"},
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp/daemon"}, {"targetUserID", 777}},
       "Failed to resolve user home directory",
       "Failed to get passwd entry for uid 777"},
      // A link anywhere in the path would let the checked text name one file
      // and root read another.
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp/l/shadow"}, {"targetUserID", 0}},
       "Invalid daemon path",
       "Path validation: contains a symbolic link - " + r + "/tmp/l/shadow"},
      {{{"call", "installDriver"}, {"driverPath", r + "/tmp/link.driver"}},
       "Invalid driver path",
       "Path validation: contains a symbolic link - " + r + "/tmp/link.driver"},
      {{{"call", "runPackage"}, {"packagePath", unsigned_pkg.string()}},
       "Package signature is not valid",
       "Package signature check failed"},
      {{{"call", "runPackage"}, {"packagePath", stranger_pkg.string()}},
       "Package signature is not valid",
       "Package signature check failed: no valid signature by the maker's key"},
  };
  for (const Row& row : rows) {
    const std::size_t before = tree.log().size();
    const auto result = tree.probe({call(row.request)});
    ASSERT_EQ(result.status, 0) << row.request.dump();
    // The first line of the output is the reply. If there is no newline, find gives npos and
    // substr takes the whole text.
    EXPECT_EQ(reply_error(result.out.substr(0, result.out.find('\n'))), row.reply) << row.request.dump();
    EXPECT_NE(tree.log().find(row.log, before), std::string::npos) << row.request.dump() << "\n"
                                                                   << tree.log().substr(before);
  }
  // Not even the target folders may exist, since a refusal has to come before the first write.
  EXPECT_FALSE(fs::exists(tree.root / "Library/Audio/Plug-Ins/HAL"));
  EXPECT_FALSE(fs::exists(tree.root / "Library/Kestrella/marker.txt"));
  EXPECT_FALSE(fs::exists(tree.root / "var/root/Library"));
}

// The destination starts as a link to a missing file. A check that follows links calls such a name
// absent, so the helper has to look at the link itself, remove it and put a real folder in its
// place without writing to "gone".
TEST_F(Installer, PluginReplacesADanglingLinkWithTheSignedBundle) {
  tree.start_helper();
  const fs::path bundle = tree.root / "tmp/KestrellaAudioDevice.driver";
  // Mode 04777 is set-user-id plus write access for everyone, the two things that must not survive
  // into a copy owned by root.
  write_text(bundle / "Contents/MacOS/KestrellaAudioDevice", "binary", static_cast<fs::perms>(04777));
  write_text(bundle / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  // Signing comes after the files are written, because a bundle changed after signing is refused.
  tree.sign(bundle);
  const fs::path hal = tree.root / "Library/Audio/Plug-Ins/HAL";
  fs::create_directories(hal);
  fs::create_symlink(tree.root / "gone", hal / "KestrellaAudioDevice.driver");
  const auto result = tree.probe({call({{"call", "installDriver"}, {"driverPath", bundle.string()}})});
  EXPECT_EQ(result.out, "{\"id\":1,\"success\":true}\n");
  const fs::path dest = hal / "KestrellaAudioDevice.driver";
  // symlink_status does not follow links, so a link to a good folder would fail here.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
  EXPECT_EQ(read_text(dest / "Contents/MacOS/KestrellaAudioDevice"), "binary");
  EXPECT_TRUE(fs::exists(dest / "Contents/_CodeSignature/CodeResources"));
  // Root's copy never carries set-id bits or write access for others.
  struct stat st {};
  // The mask 07777 drops the file type and keeps the set-id, sticky and permission bits, so 04777
  // in the source has to have become exactly 0755.
  ASSERT_EQ(::stat((dest / "Contents/MacOS/KestrellaAudioDevice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing is left beside it.
  std::vector<std::string> names;
  // The listing includes hidden names, so a temporary copy or the old link under another name
  // would show up.
  for (const auto& e : fs::directory_iterator(hal)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"KestrellaAudioDevice.driver"});
  const std::string log = tree.log();
  EXPECT_NE(log.find("Removing existing driver at: " + dest.string()), std::string::npos);
  EXPECT_NE(log.find("Copying driver: " + bundle.string() + " -> " + dest.string()), std::string::npos);
  EXPECT_NE(log.find("Driver installed successfully (copy)"), std::string::npos);
}

// The refused calls come first and must leave no daemon behind. Then the same user's own file for
// the user's own uid succeeds, and the owner and mode of everything made on the way are checked.
TEST_F(Installer, AnotherUserInstallsTheDaemonOnlyForItselfAndFromItsOwnFiles) {
  // The other user is the one at the console: it may have privileged calls
  // done, but only for itself.
  tree.start_helper(kestrella_testing::kOtherUser);
  const std::string r = tree.root.string();
  const fs::path mine = tree.root / "tmp/nobody/kestrella-daemon";
  write_text(mine, "#!/bin/sh\necho daemon\n", static_cast<fs::perms>(0700));
  // write_text created the folder and the file as root, so both have to be handed over before they
  // count as the user's own.
  ASSERT_EQ(::chown(mine.parent_path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  // Anyone may read this file, but it belongs to root, so it tests the owner of the source and not
  // mere readability.
  write_text(tree.root / "tmp/roots-daemon", "#!/bin/sh\n", static_cast<fs::perms>(0755));
  fs::create_directory_symlink(tree.root / "etc", tree.root / "tmp/nobody/l");
  ::lchown((tree.root / "tmp/nobody/l").c_str(), 65534, 65534);
  write_text(tree.root / "etc/shadow", "root:secret:::\n", static_cast<fs::perms>(0600));
  struct Row {
    json request;
    std::string reply;
  };
  // One thing is wrong in each row: the user's own file for uid 0, then the right uid with root's
  // file, then a path inside the user's folder that passes through a link into etc.
  const std::vector<Row> refused = {
      {{{"call", "installDaemon"}, {"daemonPath", mine.string()}, {"targetUserID", 0}},
       "Target user does not match the calling user"},
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp/roots-daemon"}, {"targetUserID", 65534}},
       "Invalid daemon path"},
      {{{"call", "installDaemon"}, {"daemonPath", r + "/tmp/nobody/l/shadow"}, {"targetUserID", 65534}},
       "Invalid daemon path"},
  };
  for (const Row& row : refused) {
    const auto result = tree.probe({call(row.request)}, kestrella_testing::kOtherUser);
    ASSERT_EQ(result.status, 0) << row.request.dump() << result.out;
    EXPECT_EQ(reply_error(result.out.substr(0, result.out.find('\n'))), row.reply) << row.request.dump();
  }
  // The refusals must have left nothing here, or the file found after the accepted call would
  // prove nothing.
  EXPECT_FALSE(fs::exists(tree.root / "Users/nobody/Library/Application Support/Kestrella/bin/kestrella-daemon"));

  const auto result =
      tree.probe({call({{"call", "installDaemon"}, {"daemonPath", mine.string()}, {"targetUserID", 65534}})},
                 kestrella_testing::kOtherUser);
  ASSERT_EQ(result.out, "{\"id\":1,\"success\":true}\n");
  const fs::path dest = tree.root / "Users/nobody/Library/Application Support/Kestrella/bin/kestrella-daemon";
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The source was 0700 and the installed file is 0755, so the helper sets the mode itself instead
  // of taking it from the source.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read_text(dest), "#!/bin/sh\necho daemon\n");
  // The helper runs as root, so folders it makes would belong to root unless it hands them over.
  // The user could then not write to its own Library.
  for (const char* folder : {"Users/nobody", "Users/nobody/Library", "Users/nobody/Library/Application Support",
                             "Users/nobody/Library/Application Support/Kestrella",
                             "Users/nobody/Library/Application Support/Kestrella/bin"}) {
    ASSERT_EQ(::stat((tree.root / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 65534u) << folder;
  }
  // An existing folder keeps its owner.
  struct stat users {};
  ASSERT_EQ(::stat((tree.root / "Users").c_str(), &users), 0);
  EXPECT_EQ(users.st_uid, 0u);
  EXPECT_NE(tree.log().find("Creating daemon directory: " + dest.parent_path().string()), std::string::npos);
}

TEST_F(Installer, PackagesRunOnlyWhenSignedAndTheirOutputNeverStalls) {
  tree.start_helper();
  const fs::path signed_pkg = package("Kestrella.pkg", tree.key.secret_key);
  // Returns "" when the installation succeeded and the error text otherwise, so a table row can
  // state either.
  auto run = [&](const fs::path& pkg) {
    const auto result = tree.probe({call({{"call", "runPackage"}, {"packagePath", pkg.string()}})});
    EXPECT_EQ(result.status, 0);
    return reply_error(result.out.substr(0, result.out.find('\n')));
  };
  EXPECT_EQ(run(signed_pkg), "");
  EXPECT_EQ(read_text(tree.root / "Library/Kestrella/marker.txt"), "installed\n");
  EXPECT_NE(tree.log().find("Running: /usr/sbin/installer -pkg '" + signed_pkg.string() + "' -target /"),
            std::string::npos);
  EXPECT_NE(tree.log().find("Installer output: installer: Package name is"), std::string::npos);

  // The same package expanded into a folder is accepted as .mpkg.
  const fs::path folder = tree.root / "tmp/Kestrella.mpkg";
  ASSERT_TRUE(platform_pkg::expand(*platform_pkg::read_package(signed_pkg.string()), folder.string()));
  // The marker is removed first, so finding it again proves that the folder was installed and is
  // not a remnant of the first run.
  fs::remove(tree.root / "Library/Kestrella/marker.txt");
  EXPECT_EQ(run(folder), "");
  EXPECT_TRUE(fs::exists(tree.root / "Library/Kestrella/marker.txt"));

  // What the installer says decides the reply.
  const fs::path installer = tree.root / "usr/sbin/installer";
  // `script` takes the place of the tree's installer program, and `reply` is what the caller has
  // to be told about its exit code and error output.
  struct Row {
    std::string script;
    std::string reply;
  };
  // Writes 1048576 bytes of "x", 1 MiB. The last row sends that much to the standard output and
  // then again to the error output, far more than a Linux pipe holds by default (64 KiB). A helper
  // that read one pipe to its end before the other could leave the script blocked and wait for
  // ever.
  const std::string mega = "head -c 1048576 /dev/zero | tr '\\0' x";
  // A failure without error output is reported by its code, one with error output by that text,
  // its newline included. With exit code 0 the output, however long, does not turn the success
  // into an error.
  const std::vector<Row> rows = {
      {"exit 1", "Exit code 1"},
      {"echo 'disk full' >&2; exit 3", "disk full\n"},
      {mega + "; " + mega + " >&2; exit 0", ""},
  };
  for (const Row& row : rows) {
    // Removed before it is written: if the name were a link, writing through it would change the
    // program it points to.
    fs::remove(installer);
    write_text(installer, "#!/bin/sh\n" + row.script + "\n", static_cast<fs::perms>(0755));
    EXPECT_EQ(run(signed_pkg), row.reply) << row.script;
  }
  EXPECT_NE(tree.log().find("Package installation failed: Exit code 1"), std::string::npos);
  EXPECT_NE(tree.log().find("Installer output: xxxxxxxx"), std::string::npos);
}

// The first way of restarting fails here, so the helper has to go on to the second and still
// report success.
TEST_F(Installer, RestartFallsBackToQuittingTheAudioServer) {
  tree.start_audio_host();
  tree.start_helper();
  const auto result = tree.probe({call({{"call", "restartCoreAudio"}})});
  EXPECT_EQ(result.out, "{\"id\":1,\"success\":true}\n");
  int status = 0;
  // Waiting for the host process itself proves that it ended. The log alone would only show that
  // the helper believed so.
  EXPECT_EQ(::waitpid(tree.host_pid, &status, 0), tree.host_pid);
  // The pid has been reaped and may be given to another process, so it must no longer be taken for
  // the host.
  tree.host_pid = 0;
  const std::string log = tree.log();
  // The three positions must rise. npos is the largest value of its type, so a missing later line
  // would still satisfy the less-than checks, which is why each position is also compared with
  // npos.
  const auto kick = log.find("launchctl kickstart failed: ");
  const auto fallback = log.find("Trying fallback: killall coreaudiod");
  const auto killed = log.find("coreaudiod killed successfully (fallback)");
  EXPECT_NE(kick, std::string::npos);
  EXPECT_LT(kick, fallback);
  EXPECT_NE(fallback, std::string::npos);
  EXPECT_LT(fallback, killed);
  EXPECT_NE(killed, std::string::npos);
}

// Two kinds of bad input are told apart. Well-formed JSON with bad content is answered under its
// own id and the connection goes on, as the ping with id 7 shows. Input that cannot be taken as a
// request line ends the connection, but not the helper.
TEST_F(Installer, BadInputIsAnsweredOrClosedAndTheHelperKeepsServing) {
  tree.start_helper();
  const auto answered =
      tree.probe({"--raw", R"({"id":5,"call":"formatDisk"})",
                  R"({"id":6,"call":"runPackage","packagePath":"/tmp/a\u0000.pkg"})", R"({"id":7,"call":"ping"})"});
  ASSERT_EQ(answered.status, 0) << answered.out;
  std::istringstream lines(answered.out);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  // Only the beginning is compared; the rest of the message is not part of what this test fixes.
  EXPECT_TRUE(first.starts_with(R"({"id":5,"success":false,"error":"Invalid request: unknown variant)")) << first;
  EXPECT_TRUE(second.starts_with(R"({"id":6,"success":false,"error":"Invalid request: path contains a NUL)")) << second;
  EXPECT_EQ(third, R"({"id":7,"success":true})");
  EXPECT_NE(tree.log().find("Invalid call from pid "), std::string::npos);

  // The second input is 70002 bytes long: 70000 spaces, which JSON allows, and "{}". It would
  // parse, so its length is what closes the connection.
  for (const std::string& bad : {std::string("{not json"), std::string(70000, ' ') + "{}"}) {
    const std::size_t before = tree.log().size();
    const auto closed = tree.probe({"--raw", bad});
    EXPECT_EQ(closed.status, 4) << closed.out;
    EXPECT_NE(tree.log().find("Closing connection from pid ", before), std::string::npos);
  }
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).out, "{\"id\":1,\"success\":true}\n");
}

}  // namespace
}  // namespace installer_test
