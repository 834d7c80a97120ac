// The helper against another local user (uid 65534) who runs our genuine
// application, preloads code into it or connects and then executes it: the
// program behind a connection proves nothing, so every call must be safe
// whoever sends it. What is installed as root is only what the maker
// signed; nothing installed is lost; refusals are answered and hardly grow
// the log; the helper never hangs or ends.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "installer_fixture.hpp"
#include "installer_tool.hpp"
#include "kestrella_testing/tar.hpp"

namespace installer_test {
namespace safe_calls {
namespace {

using kestrella_testing::kOtherUser;
using nlohmann::json;

std::string call(const json& j) { return j.dump(); }

// The error text of a reply line; "" for a success.
std::string reply_error(const std::string& line) {
  // Parsing without exceptions keeps a broken reply as a comparable string, so the failed check
  // shows the line that was received.
  auto j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.contains("success")) return "unparsable: " + line;
  if (j["success"].get<bool>()) return "";
  return j.value("error", std::string("(no text)"));
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. Empty text gives an empty list,
// which the callers below treat as a missing greeting.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every entry below `dir`: its kind and, for a file, its size and the hash
// of its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // The map is keyed by relative path, so two snapshots compare equal whatever order the folder
  // was read in. Any added, removed or changed entry makes them differ.
  std::map<std::string, std::string> out;
  // symlink_status also finds a link with no target. A missing folder gives an empty map, so a
  // test that compares snapshots first has to make sure that the earlier one is not empty.
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // Links are recorded as links and are not followed, so replacing a file with a link to the
    // same bytes still shows as a change.
    const auto st = it->symlink_status();
    const std::string rel = fs::relative(it->path(), dir).string();
    if (fs::is_symlink(st)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      out[rel] = "folder";
    } else {
      const std::string bytes = read_text(it->path());
      // std::hash promises equal results only within one run of the program, which is enough
      // because both snapshots are taken in the same test.
      out[rel] =
          "file of " + std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

// Files a test writes belong to root, so this is called after a tree is complete to make it the
// other user's. lchown changes a link itself and leaves its target alone. The uid serves as the
// group id too. A failed ASSERT leaves this function but not the calling test.
void chown_tree(const fs::path& top, uid_t uid) {
  // The top is handled separately because the recursive iterator lists only what lies below it.
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0);
  if (!fs::is_directory(fs::symlink_status(top))) return;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
}

using kestrella_testing::tar_end;
using kestrella_testing::tar_header;
using kestrella_testing::tar_member;

// A copy of a package file with one text of its PackageInfo replaced by
// another of the same length: the other members, the signature included,
// stay byte for byte as the maker made them.
void relabel(const fs::path& from, const fs::path& to, const std::string& was, const std::string& now) {
  // The file is read whole before anything is written, so `from` and `to` may be the same path.
  std::string bytes = read_text(from);
  const auto at = bytes.find(was);
  ASSERT_NE(at, std::string::npos);
  // A tar header records the size of its member, and the next header follows at a fixed block. A
  // text of another length would break the archive, and the package would be refused for its form
  // instead of its signature.
  ASSERT_EQ(was.size(), now.size());
  bytes.replace(at, was.size(), now);
  write_text(to, bytes);
}

// Three ways of reaching the helper as the other user, each returning one reply line per call in
// the order of the calls. A test can send the same list through each of them and compare the
// answers by index.
class SafeCalls : public ::testing::Test {
 protected:
  InstallerTree tree;

  fs::path hal() const { return tree.root / "Library/Audio/Plug-Ins/HAL"; }

  // The built plug-in bundle (signed with the build's maker key) at `to`.
  void copy_plugin(const fs::path& to, uid_t owner) {
    // fs::copy does not create missing parent folders.
    fs::create_directories(to.parent_path());
    fs::copy(kestrella_testing::build_tree_path(PLUGIN_BUNDLE), to, fs::copy_options::recursive);
    chown_tree(to, owner);
  }

  // A folder of the other user's in the tree's tmp.
  fs::path users_folder() {
    // Safe to call again for the same folder. What the test writes into it afterwards belongs to
    // root again, so tests hand the folder over once more with chown_tree before they ask.
    const fs::path dir = tree.root / "tmp/nobody";
    fs::create_directories(dir);
    chown_tree(dir, kOtherUser);
    return dir;
  }

  std::vector<std::string> all_names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator gives names in no fixed order, so they are sorted before being
    // compared.
    std::ranges::sort(names);
    return names;
  }

  // The calls as the other user through the genuine application.
  std::vector<std::string> as_genuine(const std::vector<json>& calls) {
    std::vector<std::string> args;
    for (const json& c : calls) args.push_back(call(c));
    const auto result = tree.probe(args, kOtherUser);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The probe prints the replies and no greeting, so unlike in the other two routes no first
    // line is dropped here.
    return lines_of(result.out);
  }

  // The calls from code the other user preloads into the genuine
  // application: the replies, after the greeting.
  // `extra`: further environment for the preloaded code.
  std::vector<std::string> as_preloaded(const std::vector<json>& calls, const std::vector<std::string>& extra = {}) {
    // The preloaded code sends its lines as they are, so the ids that the probe would supply are
    // added here, counted from 1. Each call is copied in the loop and the caller's list stays
    // unchanged.
    std::string lines;
    int id = 0;
    for (json c : calls) {
      c["id"] = ++id;
      lines += c.dump() + "\n";
    }
    // A number of its own for each run keeps the output of an earlier run from being read as this
    // one's.
    const fs::path out = tree.root / "tmp" / ("preload-" + std::to_string(++runs_) + ".out");
    tree.probe_env = {"LD_PRELOAD=" + kestrella_testing::build_tree_path(PRELOAD_CALLER),
                      "KESTRELLA_PRELOAD_CALLS=" + lines, "KESTRELLA_PRELOAD_OUT=" + out.string(),
                      "KESTRELLA_PRELOAD_SOCKET=" + platform::mach_service_path("io.kestrella.installer"),
                      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    tree.probe_env.insert(tree.probe_env.end(), extra.begin(), extra.end());
    // No calls are passed to the program itself: the library's constructor does the talking and
    // ends the process before main runs.
    const auto result = tree.probe({}, kOtherUser);
    // Cleared at once, so that later probes in the same test run without the library.
    tree.probe_env.clear();
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto replies = lines_of(read_text(out));
    EXPECT_FALSE(replies.empty()) << "no greeting: the genuine program was not admitted";
    // The first line is the greeting. The check for an empty list is needed because erasing from
    // one is undefined.
    if (!replies.empty()) replies.erase(replies.begin());
    return replies;
  }

  // The other user connects, then executes the genuine application in the
  // same process (the pid the helper checks stays), while a child it keeps
  // talks on the connection. The helper is started only after the connect
  // and the exec, so the check always sees the genuine program.
  std::vector<std::string> as_connected_then_executed(const std::vector<json>& calls,
                                                      std::optional<uid_t> console_user) {
    // With no helper running, the connection made below stays in the listen queue until
    // start_helper is called near the end. The listener is bound only if the test has none yet, so
    // the route can be used again in one test.
    tree.stop_helper();
    if (tree.listener < 0) tree.bind_service();
    std::string lines;
    int id = 0;
    for (json c : calls) {
      c["id"] = ++id;
      lines += c.dump() + "\n";
    }
    const fs::path out = tree.root / "tmp" / ("exec-" + std::to_string(++runs_) + ".out");
    // The child creates this file after its last write to `out`, so once it exists the replies are
    // complete.
    const fs::path done = out.string() + ".done";
    const std::string socket_path = platform::mach_service_path("io.kestrella.installer");
    const std::string genuine = (tree.contents / "MacOS/Kestrella").string();
    const std::string ping = call({{"call", "ping"}});
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The order matters: after setuid the process is no longer root and could change neither its
      // groups nor its gid.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(125);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
      // The descriptor is made without SOCK_CLOEXEC, so the connection also stays open in this
      // process across the exec.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(124);
      // The second fork splits the roles: the child keeps the connection and speaks on it, while
      // the process that connected becomes the genuine program under the same pid.
      if (::fork() == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The calls are sent before any helper has accepted the connection; they wait in the
        // socket's buffer.
        [[maybe_unused]] auto s = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        std::size_t seen = 0;
        char buffer[4096];
        // One line for the greeting and one for each call. A read can end in the middle of a line,
        // so newlines are counted and not reads.
        while (seen < calls.size() + 1) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) seen += buffer[i] == '\n' ? 1 : 0;
          [[maybe_unused]] auto w = ::write(o, buffer, static_cast<std::size_t>(n));
        }
        ::close(::open(done.c_str(), O_WRONLY | O_CREAT, 0644));
        ::_exit(0);
      }
      // The genuine program stays alive: its output goes to a full pipe.
      int p[2];
      // The pipe starts non-blocking so that the loop below can fill it and stop at the first
      // write that fails. The flag is then cleared, and the genuine program blocks as soon as it
      // writes its output. The read end stays open in the process, so the write waits instead of
      // failing.
      if (::pipe2(p, O_NONBLOCK) != 0) ::_exit(123);
      const std::string fill(4096, 'x');
      while (::write(p[1], fill.data(), fill.size()) > 0) {
      }
      ::fcntl(p[1], F_SETFL, 0);
      ::dup2(p[1], 1);
      ::execl(genuine.c_str(), genuine.c_str(), ping.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The exec has happened once the process runs the genuine program.
    EXPECT_TRUE(wait_until([&] {
      // Until the exec, /proc/<pid>/exe leads to the test program, because the child is a copy of
      // it. The inode matches the genuine file only once the exec has happened.
      struct stat exe {
      }, reference{};
      return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) == 0 &&
             ::stat(genuine.c_str(), &reference) == 0 && exe.st_ino == reference.st_ino;
    }));
    // Started only now, so the first thing this helper can find out about the pid is the genuine
    // program.
    tree.start_helper(console_user);
    EXPECT_TRUE(wait_until([&] { return fs::exists(done); }));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // `out` is read after the wait for `done`, and the greeting is dropped as in as_preloaded.
    auto replies = lines_of(read_text(out));
    EXPECT_FALSE(replies.empty()) << "no greeting: the genuine program was not admitted";
    if (!replies.empty()) replies.erase(replies.begin());
    return replies;
  }

  int runs_ = 0;
};

// Root first installs the build's plug-in as the thing to be protected. Five spoiled bundles are
// then offered over three routes, and after each route the plug-in folder has to match the first
// snapshot exactly. Last, the audio server's own list and a fresh signature check confirm what is
// in place.
TEST_F(SafeCalls, AnotherUsersPluginIsNeverInstalledUnlessTheMakerSignedItWhoeverAsks) {
  // The other user is at the console: the refusals below come from what is
  // asked, not from who asks.
  tree.start_helper(kOtherUser);
  // The build's plug-in, installed by root.
  copy_plugin(tree.root / "tmp/root/KestrellaAudioDevice.driver", 0);
  const auto installed = tree.probe({call(
      {{"call", "installDriver"}, {"driverPath", (tree.root / "tmp/root/KestrellaAudioDevice.driver").string()}})});
  ASSERT_EQ(installed.out, "{\"id\":1,\"success\":true}\n") << tree.log();
  const auto before = snapshot(hal());
  // Two empty snapshots would be equal as well, so the comparisons below mean something only if
  // this one holds entries.
  ASSERT_FALSE(before.empty());

  // The other user's bundles: none is the maker's as it stands.
  const fs::path mine = users_folder();
  const fs::path evil = mine / "evil.so";
  write_text(evil, "the other user's library");
  const fs::path unsigned_bundle = mine / "unsigned/KestrellaAudioDevice.driver";
  copy_plugin(unsigned_bundle, kOtherUser);
  // The files are still the maker's; the missing signature is the sole difference.
  fs::remove_all(unsigned_bundle / "Contents/_CodeSignature");
  const fs::path changed = mine / "changed/KestrellaAudioDevice.driver";
  copy_plugin(changed, kOtherUser);
  // The file is removed first because copy_file without an overwrite option fails when the target
  // exists.
  fs::remove(changed / "Contents/MacOS/KestrellaAudioDevice");
  fs::copy_file(evil, changed / "Contents/MacOS/KestrellaAudioDevice");
  const fs::path linked = mine / "linked/KestrellaAudioDevice.driver";
  copy_plugin(linked, kOtherUser);
  fs::remove(linked / "Contents/MacOS/KestrellaAudioDevice");
  fs::create_symlink(evil, linked / "Contents/MacOS/KestrellaAudioDevice");
  const fs::path hard = mine / "hard/KestrellaAudioDevice.driver";
  copy_plugin(hard, kOtherUser);
  // No byte of this bundle is changed. The plist has a second name outside the bundle, though,
  // through which its content could be altered after a check, so the link count alone has to be a
  // reason to refuse.
  fs::create_hard_link(hard / "Contents/Info.plist", mine / "hard/kept-info");
  const fs::path fifo = mine / "fifo/KestrellaAudioDevice.driver";
  copy_plugin(fifo, kOtherUser);
  // Opening a FIFO for reading waits for a writer, so the helper has to recognise the kind of the
  // entry before it tries to read it.
  ASSERT_EQ(::mkfifo((fifo / "Contents/Resources.fifo").c_str(), 0644), 0);
  // Done last, since the files and links added above were made by root.
  chown_tree(mine, kOtherUser);

  struct Row {
    fs::path bundle;
    std::string reply;
  };
  const std::vector<Row> rows = {
      {unsigned_bundle, "Driver signature is not valid"},
      {changed, "Driver signature is not valid"},
      {linked, "Source holds a link, FIFO, device or hard-linked file"},
      {hard, "Source holds a link, FIFO, device or hard-linked file"},
      {fifo, "Source holds a link, FIFO, device or hard-linked file"},
  };
  std::vector<json> calls;
  for (const Row& row : rows) calls.push_back({{"call", "installDriver"}, {"driverPath", row.bundle.string()}});
  // `run` is called in the loop below and not while the table is built, so each route acts on the
  // folder as the one before it left it.
  struct Route {
    const char* what;
    std::function<std::vector<std::string>()> run;
  };
  const std::vector<Route> routes = {
      {"the genuine application", [&] { return as_genuine(calls); }},
      {"code preloaded into it", [&] { return as_preloaded(calls); }},
      {"a connection it inherited by exec", [&] { return as_connected_then_executed(calls, kOtherUser); }},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.what);
    const auto replies = route.run();
    // ASSERT, because the loop below uses the index of a row for the replies too.
    ASSERT_EQ(replies.size(), calls.size()) << tree.log();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(reply_error(replies[i]), rows[i].reply) << rows[i].bundle;
    }
    EXPECT_EQ(snapshot(hal()), before);
    EXPECT_EQ(all_names(hal()), std::vector<std::string>{"KestrellaAudioDevice.driver"});
  }
  // The audio server loads what the maker signed, and nothing else.
  tree.start_audio_host(true);
  const std::array<std::string, 2> status{"--json", "status"};
  // Filled by the polling below, which ends at the first answer that lists a plug-in. The checks
  // after it look at that answer.
  json plugins;
  ASSERT_TRUE(wait_until([&] {
    auto r = macos_process_info::run_child(kestrella_testing::build_tree_path(AUDIOHOSTCTL), status);
    if (!r || !r->success()) return false;
    plugins = json::parse(r->out, nullptr, false).value("plugins", json::array());
    return !plugins.empty();
  }));
  ASSERT_EQ(plugins.size(), 1u) << plugins.dump();
  EXPECT_NE(plugins.dump().find("KestrellaAudioDevice.driver"), std::string::npos) << plugins.dump();
  const int dir = ::open((hal() / "KestrellaAudioDevice.driver").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The installed copy is verified through an open folder with the tree's public key, which shows
  // that the signature files were installed along with the rest.
  auto verified = platform_pkg::verify_bundle(dir, tree.key.public_key);
  ::close(dir);
  EXPECT_TRUE(verified) << verified.error();
}

TEST_F(SafeCalls, TheAudioServerIsRestartedAtMostOnceInTenSeconds) {
  tree.start_audio_host();
  tree.start_helper();
  // Taken before the first request, so the measured time is never shorter than the time since the
  // restart it caused.
  const auto first_asked = std::chrono::steady_clock::now();
  // Both calls go through one probe run. The first has to succeed and the second to be refused
  // with the reason.
  const auto twice = tree.probe({call({{"call", "restartCoreAudio"}}), call({{"call", "restartCoreAudio"}})});
  const auto replies = lines_of(twice.out);
  ASSERT_EQ(replies.size(), 2u) << twice.out;
  EXPECT_EQ(reply_error(replies[0]), "");
  EXPECT_NE(reply_error(replies[1]).find("coreaudiod was restarted less than 10 seconds ago"), std::string::npos)
      << replies[1];
  // The first quit the host (no supervisor here to start another).
  EXPECT_EQ(::waitpid(tree.host_pid, nullptr, 0), tree.host_pid);
  tree.host_pid = 0;
  // A new host and a new helper process: the limit is the machine's.
  tree.start_audio_host();
  // Replacing the helper process shows that the time of the last restart is kept somewhere that
  // outlives it.
  tree.stop_helper();
  tree.start_helper();
  const auto again = tree.probe({call({{"call", "restartCoreAudio"}})});
  // The limit is a time window: on a machine so busy that the new host and
  // helper took most of it to start, the third call may rightly restart.
  if (std::chrono::steady_clock::now() - first_asked > std::chrono::seconds(8)) {
    // Eight seconds leave two of the ten as a margin. The clock is read after the third reply, so
    // time spent in that call counts as well.
    GTEST_SKIP() << "the machine took too long to start the new host and helper for the window to be seen";
  }
  EXPECT_NE(reply_error(again.out).find("less than 10 seconds ago"), std::string::npos) << again.out;
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
  // ended.
  EXPECT_EQ(::waitpid(tree.host_pid, nullptr, WNOHANG), 0) << "the host was restarted a second time";
  const std::string log = tree.log();
  std::size_t killed = 0;
  // Counts the occurrences by searching on from one character past the last hit. Three requests
  // must have led to exactly one kill.
  for (auto at = log.find("coreaudiod killed successfully"); at != std::string::npos;
       at = log.find("coreaudiod killed successfully", at + 1)) {
    ++killed;
  }
  EXPECT_EQ(killed, 1u) << log;
}

// The version file in the payload shows which package was really installed, beside what the reply
// says. The same helper process then has to get through packages with false sizes and FIFOs
// without ending or leaving folders in its work place.
TEST_F(SafeCalls, PackagesNeverGoBackAVersionAndBadOnesLeaveNothingBehind) {
  tree.start_helper();
  const pid_t helper = tree.helper_pid;
  auto make = [&](const std::string& name, const std::string& version) {
    // Each package has a payload folder named after it, so the two versions do not mix their
    // files.
    write_text(tree.root / "tmp/payload" / name / "Library/Kestrella/version.txt", version + "\n");
    auto files = platform_pkg::read_tree((tree.root / "tmp/payload" / name).string());
    EXPECT_TRUE(files);
    const fs::path out = tree.root / "tmp" / name;
    const std::string info =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>identifier</key><string>io.kestrella.app"
        "</string><key>version</key><string>" +
        version + "</string></dict></plist>";
    EXPECT_TRUE(platform_pkg::write_package(out.string(), info, *files, tree.key.secret_key));
    return out;
  };
  auto run = [&](const fs::path& pkg) {
    const auto result = tree.probe({call({{"call", "runPackage"}, {"packagePath", pkg.string()}})});
    EXPECT_EQ(result.status, 0) << result.out;
    return reply_error(result.out.substr(0, result.out.find('\n')));
  };
  const fs::path v2 = make("Kestrella-2.0.pkg", "2.0");
  const fs::path v1 = make("Kestrella-1.0.pkg", "1.0");
  EXPECT_EQ(run(v2), "");
  EXPECT_EQ(read_text(tree.root / "Library/Kestrella/version.txt"), "2.0\n");
  // The refusal names the installed version, and the file read next shows that the refused 1.0
  // wrote nothing over 2.0.
  EXPECT_EQ(run(v1), "A newer version (2.0) is already installed");
  EXPECT_EQ(read_text(tree.root / "Library/Kestrella/version.txt"), "2.0\n");
  EXPECT_EQ(run(v2), "");  // the same version again is a repair

  // A small unsigned package whose header claims a member of 1 TiB.
  const fs::path huge = tree.root / "tmp/huge.pkg";
  // The header announces 2^40 bytes, but 1024 follow. A reader that reserved memory or waited for
  // the announced size would fail here instead of answering.
  std::ofstream(huge, std::ios::binary) << tar_member("PackageInfo", "<plist/>") + tar_member("Bom", "644 - x\n") +
                                               tar_header("Payload/huge", 1ull << 40) + std::string(1024, 'x');
  EXPECT_EQ(run(huge), "Package signature is not valid");
  // The same claim inside a package folder.
  const fs::path folder = tree.root / "tmp/huge.mpkg";
  // This folder has a Bom, a Signature and a Payload but no PackageInfo, and the text in Signature
  // was not made with the maker's key.
  write_text(folder / "Bom", "644 - x\n");
  write_text(folder / "Signature", "bm90IGEgc2lnbmF0dXJl\n");
  write_text(folder / "Payload/x", "x");
  EXPECT_EQ(run(folder), "Package signature is not valid");

  // A FIFO where a package or the daemon should be is answered at once.
  tree.probe_alarm = 5;
  // A FIFO has an acceptable name and exists, but opening it for reading would wait for a writer
  // that never comes. It therefore has to be reported as not found without being opened that way.
  ASSERT_EQ(::mkfifo((tree.root / "tmp/fifo.pkg").c_str(), 0644), 0);
  EXPECT_EQ(run(tree.root / "tmp/fifo.pkg"), "Package file not found");
  const auto daemon = tree.probe(
      {call({{"call", "installDaemon"}, {"daemonPath", (tree.root / "tmp/fifo.pkg").string()}, {"targetUserID", 0}})});
  EXPECT_EQ(reply_error(daemon.out.substr(0, daemon.out.find('\n'))), "Daemon binary not found at path")
      << daemon.status;

  // Still the same helper, serving; nothing left in its work folder.
  EXPECT_EQ(::kill(helper, 0), 0);
  // The kill with signal 0 also succeeds for a process that has ended but not been reaped. A
  // result of 0 from waitpid shows that the helper is really still running.
  EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), 0);
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).out, "{\"id\":1,\"success\":true}\n");
  const fs::path work = tree.root / "var/run/kestrella-installer";
  for (const auto& e : fs::directory_iterator(work)) {
    // Plain files may stay in the work folder. A folder there would be staging from a package that
    // was not cleaned up.
    EXPECT_FALSE(fs::is_directory(e.symlink_status())) << "left behind: " << e.path();
  }
}

// The identifier and version a package claims are what the maker signed:
// a signed package whose PackageInfo was rewritten afterwards, or one that
// names no identifier, is refused by the signature check and by the
// helper, so nobody can plant a receipt that holds back later updates.
TEST_F(SafeCalls, TheVersionAPackageClaimsCountsOnlyAsTheMakerSignedIt) {
  tree.start_helper(kOtherUser);  // the other user is at the console and asks
  const fs::path mine = users_folder();
  // The platform's own pkgbuild and pkgutil are used here, so the tools and the helper are held to
  // the same verdict on the same files.
  const std::string bin = kestrella_testing::build_tree_path(PLATFORM_BIN);
  const std::string key_file = kestrella_testing::build_tree_path(MAKER_KEY_DIR) + "/maker.key";
  // The file is built by root inside the user's folder and handed over later, together with the
  // rest of `mine`.
  auto build = [&](const std::string& name, const std::string& version) {
    const fs::path payload = tree.root / "tmp/payload" / name;
    write_text(payload / "Library/Kestrella/version.txt", version + "\n");
    const fs::path out = mine / name;
    const std::vector<std::string> args{"--root", payload.string(), "--identifier", "io.kestrella.pkg", "--version",
                                        version,  "--sign",         key_file,       out.string()};
    auto made = macos_process_info::run_child(bin + "/pkgbuild", args);
    EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error().to_string());
    return out;
  };
  // The version is written "01.0" so that it is as long as "99.0": relabel can then exchange the
  // two without moving a byte of what follows. It still counts as older than 2.0 further down.
  const fs::path v1 = build("Kestrella-1.0.pkg", "01.0");
  const fs::path v2 = build("Kestrella-2.0.pkg", "2.0");
  const fs::path relabelled = mine / "Kestrella-99.0.pkg";
  // The claimed version changes while the signature stays as it was, so the signature has to cover
  // PackageInfo for this to be noticed.
  relabel(v1, relabelled, "<string>01.0</string>", "<string>99.0</string>");
  // The same rewrite in an expanded package.
  const fs::path folder = mine / "Kestrella-99.0.mpkg";
  const std::array<std::string, 3> expand{"--expand-full", v1.string(), folder.string()};
  ASSERT_TRUE(macos_process_info::run_child(bin + "/pkgutil", expand)->success());
  relabel(folder / "PackageInfo", folder / "PackageInfo", "<string>01.0</string>", "<string>99.0</string>");
  // Signed by the maker, naming no identifier.
  const fs::path unnamed = mine / "Kestrella-unnamed.pkg";
  auto files = platform_pkg::read_tree((tree.root / "tmp/payload/Kestrella-1.0.pkg").string());
  ASSERT_TRUE(files);
  // The signature here is made with the maker's key over this very text, so the missing identifier
  // is what has to cause the refusal.
  ASSERT_TRUE(platform_pkg::write_package(
      unnamed.string(), "<plist version=\"1.0\"><dict><key>version</key><string>99.0</string></dict></plist>", *files,
      tree.key.secret_key));
  chown_tree(mine, kOtherUser);

  struct Checked {
    fs::path pkg;
    int status;
  };
  // The expected exit status of pkgutil is 0 for the two untouched packages and 1 for the other
  // two, which the helper has to refuse as well.
  for (const Checked& row : {Checked{v1, 0}, Checked{v2, 0}, Checked{relabelled, 1}, Checked{unnamed, 1}}) {
    const std::array<std::string, 3> check{"--check-signature", row.pkg.string(), tree.key.public_key};
    auto checked = macos_process_info::run_child(bin + "/pkgutil", check);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exit_code, row.status) << row.pkg << "\n" << checked->out << checked->err;
  }

  auto run = [&](const fs::path& pkg) {
    const auto replies = as_genuine({{{"call", "runPackage"}, {"packagePath", pkg.string()}}});
    return replies.empty() ? std::string("no reply") : reply_error(replies[0]);
  };
  const fs::path receipt = tree.root / "var/db/receipts/io.kestrella.pkg.plist";
  const fs::path installed = tree.root / "Library/Kestrella/version.txt";
  // These run before any genuine installation, so the absence of the receipt and of the version
  // file shows that none of them wrote anything.
  for (const fs::path& pkg : {relabelled, folder, unnamed}) {
    EXPECT_EQ(run(pkg), "Package signature is not valid") << pkg;
    // A receipt that claimed 99.0 would make each later genuine version look older and block it.
    EXPECT_FALSE(fs::exists(receipt)) << pkg;
    EXPECT_FALSE(fs::exists(installed)) << pkg;
  }
  EXPECT_NE(tree.log().find("Package signature check failed: no valid signature by the maker's key"), std::string::npos)
      << tree.log();
  EXPECT_NE(tree.log().find("Package signature check failed: the signed PackageInfo names no package identifier"),
            std::string::npos)
      << tree.log();
  // The genuine updates: never back, the same version again is a repair.
  EXPECT_EQ(run(v2), "");
  EXPECT_EQ(read_text(installed), "2.0\n");
  EXPECT_EQ(run(v1), "A newer version (2.0) is already installed");
  // The claim of 99.0 is higher than the installed 2.0, so it would pass the version rule; the
  // signature has to stop it.
  EXPECT_EQ(run(relabelled), "Package signature is not valid");
  EXPECT_EQ(run(v2), "");
  EXPECT_EQ(read_text(installed), "2.0\n");
  // The receipt has to hold the version of the last accepted package after the refused ones in
  // between.
  EXPECT_EQ(platform_pkg::installed_version("io.kestrella.pkg"), "2.0");
}

// The plug-in is never replaced by an older one the maker signed; the same
// version may be installed again (a repair), a newer one replaces it.
TEST_F(SafeCalls, AnOlderPluginIsRefusedAndTheSameVersionReinstalled) {
  // The other user is at the console and may ask for an installation, so the refusals below are
  // about the version and not about the caller.
  tree.start_helper(kOtherUser);
  const fs::path genuine = tree.root / "tmp/root/KestrellaAudioDevice.driver";
  copy_plugin(genuine, 0);
  const std::string info = read_text(genuine / "Contents/Info.plist");
  const std::string key = "<key>CFBundleVersion</key>";
  const auto key_at = info.find(key);
  ASSERT_NE(key_at, std::string::npos) << info;
  // value_at is the position just after the first "<string>" that follows the key, and the version
  // runs from there to the next "</string>". The lambda below uses the same positions again.
  const auto value_at = info.find("<string>", key_at) + std::string("<string>").size();
  const std::string version = info.substr(value_at, info.find("</string>", value_at) - value_at);
  ASSERT_FALSE(version.empty());
  const auto installed = tree.probe({call({{"call", "installDriver"}, {"driverPath", genuine.string()}})});
  ASSERT_EQ(installed.out, "{\"id\":1,\"success\":true}\n") << tree.log();

  // The build's bundle at another version, signed again by the maker.
  const fs::path mine = users_folder();
  // Makes a copy of the build's bundle with another version, or with none when `v` is empty. It is
  // signed again after the change, so the signature is good and the version is the thing being
  // judged.
  auto at_version = [&](const std::string& name, std::optional<std::string> v) {
    const fs::path bundle = mine / name / "KestrellaAudioDevice.driver";
    copy_plugin(bundle, 0);
    // A fresh copy of the original text each time, since the positions found above hold only for
    // that text.
    std::string text = info;
    if (v) {
      text.replace(value_at, version.size(), *v);
    } else {
      // Removes the key and its value together, from "<key>" to the end of "</string>", so that
      // the plist stays well formed.
      text.erase(key_at, info.find("</string>", value_at) + std::string("</string>").size() - key_at);
    }
    write_text(bundle / "Contents/Info.plist", text);
    tree.sign(bundle);
    return bundle;
  };
  const fs::path older = at_version("older", "0.0.1");
  const fs::path unversioned = at_version("unversioned", std::nullopt);
  const fs::path same = at_version("same", version);
  const fs::path newer = at_version("newer", "999.0");
  chown_tree(mine, kOtherUser);
  struct Row {
    fs::path bundle;
    std::string reply;
    std::string installed;  // the version in place afterwards
  };
  // The order of the rows matters, as each starts from the version the row before left in place.
  // The build's own version is accepted while it is installed and refused once 999.0 has replaced
  // it. A bundle without a version is reported as "none" and counts as older.
  const std::vector<Row> rows = {
      {older, "An older plug-in version (0.0.1) than the installed one (" + version + ") was refused", version},
      {unversioned, "An older plug-in version (none) than the installed one (" + version + ") was refused", version},
      {same, "", version},
      {newer, "", "999.0"},
      {same, "An older plug-in version (" + version + ") than the installed one (999.0) was refused", "999.0"},
      {newer, "", "999.0"},
  };
  for (const Row& row : rows) {
    const auto before = snapshot(hal());
    const auto replies = as_genuine({{{"call", "installDriver"}, {"driverPath", row.bundle.string()}}});
    ASSERT_EQ(replies.size(), 1u) << tree.log();
    EXPECT_EQ(reply_error(replies[0]), row.reply) << row.bundle;
    // A refusal must leave the folder as it was. After an accepted call the snapshot may rightly
    // differ, so it is not compared.
    if (!row.reply.empty()) {
      EXPECT_EQ(snapshot(hal()), before) << row.bundle;
    }
    EXPECT_EQ(all_names(hal()), std::vector<std::string>{"KestrellaAudioDevice.driver"});
    const std::string now = read_text(hal() / "KestrellaAudioDevice.driver/Contents/Info.plist");
    // The key and its value are searched for together, with the newline and tab the plist has
    // between them, so another entry with the same text cannot match.
    EXPECT_NE(now.find(key + "\n\t<string>" + row.installed + "</string>"), std::string::npos) << now;
  }
}

// Packages built wrong in every way a tar archive allows: each is refused
// with the reason in the log, nothing is installed, no receipt is written,
// nothing stays in the helper's staging, and the helper keeps serving.
TEST_F(SafeCalls, MalformedPackagesAreRefusedAndLeaveNothingBehind) {
  // A correct package is taken apart into its members, and each row puts them together again with
  // one thing wrong. All the calls go out in one run, so a package that upset the helper would
  // also spoil the answers after it.
  tree.start_helper(kOtherUser);
  const pid_t helper = tree.helper_pid;
  const fs::path mine = users_folder();
  const std::string info =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>identifier</key><string>io.kestrella.pkg"
      "</string><key>version</key><string>1.0</string></dict></plist>";
  const std::vector<platform_pkg::Member> payload{{true, "Library", 0755, {}},
                                                  {true, "Library/Kestrella", 0755, {}},
                                                  {false, "Library/Kestrella/version.txt", 0644, "1.0\n"}};
  // The members of a package the maker signed with `with_info`.
  auto signed_members = [&](const std::string& with_info) {
    const fs::path made = tree.root / "tmp/made.pkg";
    EXPECT_TRUE(platform_pkg::write_package(made.string(), with_info, payload, tree.key.secret_key));
    auto package = platform_pkg::read_package(made.string());
    EXPECT_TRUE(package) << package.error();
    fs::remove(made);
    return *package;
  };
  // Writes the payload members as tar entries, type '5' for a folder and '0' for a file.
  auto body_of = [](const platform_pkg::Package& p) {
    std::string out;
    for (const auto& m : p.payload) {
      out += tar_member("Payload/" + m.path, m.data, m.folder ? '5' : '0', m.mode);
    }
    return out;
  };
  const auto genuine = signed_members(info);
  // PackageInfo is left out of `head`, so a row can omit it, put it in front or add it twice.
  const std::string head = tar_member("Bom", genuine.bom) + tar_member("Signature", *genuine.signature);
  const std::string body = body_of(genuine);
  const std::string named = tar_member("PackageInfo", genuine.info);
  std::string relabelled = info;
  // Both texts are 20 characters long. In the row with two PackageInfo members the first is the
  // signed one and this is the second. A reader that checked one and used the other would install
  // under the claimed 9.9.
  relabelled.replace(relabelled.find("<string>1.0</string>"), 20, "<string>9.9</string>");
  // A whole package as the maker's tools write it, without its end blocks.
  auto whole = [&](const std::string& with_info) {
    const fs::path made = tree.root / "tmp/whole.pkg";
    EXPECT_TRUE(platform_pkg::write_package(made.string(), with_info, payload, tree.key.secret_key));
    std::string bytes = read_text(made);
    fs::remove(made);
    // Cuts 512-byte blocks from the end while the last one is all zeros. The loop that writes the
    // rows adds the end blocks again for each package.
    while (bytes.size() >= 512 && bytes.find_first_not_of('\0', bytes.size() - 512) == std::string::npos) {
      bytes.resize(bytes.size() - 512);
    }
    return bytes;
  };
  const std::string enormous =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>identifier</key><string>io.kestrella.pkg"
      "</string><key>version</key><string>99.0</string><key>pad</key><string>" +
      std::string(1u << 20, 'x') + "</string></dict></plist>";
  // A row is either a tar text or, when `expanded` is set, a change made to a good package that
  // was expanded into a folder. `log` is the part of the reason that must appear; the caller gets
  // the same general answer for each row.
  struct Row {
    const char* what;
    std::string tar;  // a package file; or, when empty, an expanded package
    std::string log;
    std::function<void(const fs::path&)> expanded = {};  // changes the maker's expanded package
  };
  const std::string not_signed = "no valid signature by the maker's key";
  const std::vector<Row> rows = {
      {"no PackageInfo", head + body, "the package has no PackageInfo"},
      {"PackageInfo twice", named + head + tar_member("PackageInfo", relabelled) + body, "PackageInfo: appears twice"},
      {"Bom twice", named + head + tar_member("Bom", genuine.bom) + body, "Bom: appears twice"},
      {"an enormous PackageInfo", whole(enormous), "PackageInfo: holds"},
      {"a PackageInfo that is not XML", whole("identifier=io.kestrella.pkg version=99.0"),
       "names no package identifier"},
      {"PackageInfo a link", tar_member("PackageInfo", "", '2', 0777, "/etc/passwd") + head + body,
       "PackageInfo: not a plain file"},
      {"PackageInfo a folder", tar_member("PackageInfo", "", '5', 0755) + head + body, "PackageInfo: not a plain file"},
      {"a link in the payload", named + head + body + tar_member("Payload/Library/link", "", '2', 0777, "/etc"),
       "not a file or folder inside the payload"},
      {"a hard link in the payload",
       named + head + body + tar_member("Payload/Library/hard", "", '1', 0644, "Payload/Library/Kestrella/version.txt"),
       "not a file or folder inside the payload"},
      {"a FIFO in the payload", named + head + body + tar_member("Payload/Library/fifo", "", '6'),
       "not a file or folder inside the payload"},
      {"a device in the payload", named + head + body + tar_member("Payload/Library/tty", "", '3'),
       "not a file or folder inside the payload"},
      {"a member beside the payload", named + head + body + tar_member("Library/x", "x"), "not a package member"},
      {"an expanded package without PackageInfo", "", not_signed,
       [](const fs::path& dir) { fs::remove(dir / "PackageInfo"); }},
      {"an expanded package whose PackageInfo is a link", "", not_signed,
       [&](const fs::path& dir) {
         // The link leads to the very bytes the maker signed, so the content would pass; it is the
         // link that has to be refused.
         write_text(mine / "elsewhere/PackageInfo", genuine.info);
         fs::remove(dir / "PackageInfo");
         fs::create_symlink(mine / "elsewhere/PackageInfo", dir / "PackageInfo");
       }},
      {"an expanded package with an enormous PackageInfo", "", not_signed,
       [&](const fs::path& dir) {
         write_text(dir / "PackageInfo", enormous);
         // Signed again over the padded text, so the size is wrong but the signature would match.
         write_text(dir / "Signature", *platform_pkg::sign(enormous, genuine.bom, tree.key.secret_key));
       }},
  };
  std::vector<json> calls;
  for (const Row& row : rows) {
    // The file is named after the row, which lets the log lines of this call be found again
    // further down.
    fs::path pkg = mine / (std::string(row.what) + ".pkg");
    if (row.expanded) {
      pkg.replace_extension(".mpkg");
      ASSERT_TRUE(platform_pkg::expand(genuine, pkg.string()));
      row.expanded(pkg);
    } else {
      write_text(pkg, row.tar + tar_end());
    }
    // The call is recorded here and sent after the loop, once the finished files belong to the
    // other user.
    calls.push_back({{"call", "runPackage"}, {"packagePath", pkg.string()}});
  }
  chown_tree(mine, kOtherUser);
  const auto replies = as_genuine(calls);
  ASSERT_EQ(replies.size(), rows.size()) << tree.log();
  const std::string log = tree.log();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(reply_error(replies[i]), "Package signature is not valid") << rows[i].what;
    // The reason, on the line that answers this call.
    const auto called = log.find(std::string("runPackage called with path: ") + (mine / rows[i].what).string());
    ASSERT_NE(called, std::string::npos) << log;
    // The search starts at the line that announces this call, so the failure found is the first
    // one after it and not that of an earlier row.
    const auto failed = log.find("Package signature check failed: ", called);
    ASSERT_NE(failed, std::string::npos) << log;
    // Cut at the end of the line; otherwise the reason of a later row could satisfy this one.
    const std::string line = log.substr(failed, log.find('\n', failed) - failed);
    EXPECT_NE(line.find(rows[i].log), std::string::npos) << rows[i].what << ": " << line;
  }
  // Not only the version file but the folder above it must be missing, so that no part of the
  // payload was written before the refusal.
  EXPECT_FALSE(fs::exists(tree.root / "Library/Kestrella"));
  EXPECT_FALSE(fs::exists(tree.root / "var/db/receipts"));
  EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), 0);
  EXPECT_EQ(as_genuine({{{"call", "ping"}}}), std::vector<std::string>{"{\"id\":1,\"success\":true}"});
  for (const auto& e : fs::directory_iterator(tree.root / "var/run/kestrella-installer")) {
    EXPECT_FALSE(fs::is_directory(e.symlink_status())) << "left behind: " << e.path();
  }
}

// The same user is first neither at the console nor an administrator, then made an administrator.
// The first part checks that the refusal comes before anything is looked at, the second that the
// membership is enough.
TEST_F(SafeCalls, PrivilegedCallsAreForTheConsoleUserAndAdministratorsOnly) {
  tree.start_helper();  // root is at the console
  const fs::path mine = users_folder() / "kestrella-daemon";
  write_text(mine, "#!/bin/sh\n", static_cast<fs::perms>(0755));
  chown_tree(mine, kOtherUser);
  // Two of the paths name files that do not exist. The answer still has to be "Not authorized",
  // since "not found" would mean that the path was examined for a caller without the right to ask.
  const std::vector<json> privileged = {
      {{"call", "installDriver"}, {"driverPath", (tree.root / "tmp/nobody/x.driver").string()}},
      {{"call", "installDaemon"}, {"daemonPath", mine.string()}, {"targetUserID", kOtherUser}},
      {{"call", "restartCoreAudio"}},
      {{"call", "runPackage"}, {"packagePath", (tree.root / "tmp/nobody/x.pkg").string()}},
  };
  std::vector<json> calls = privileged;
  // A ping is not privileged, so it has to be answered on the same connection after four refusals.
  calls.push_back({{"call", "ping"}});
  const std::size_t log_before = tree.log().size();
  const auto replies = as_genuine(calls);
  ASSERT_EQ(replies.size(), calls.size());
  for (std::size_t i = 0; i < privileged.size(); ++i) EXPECT_EQ(reply_error(replies[i]), "Not authorized") << i;
  EXPECT_EQ(reply_error(replies.back()), "");
  // Cut at the earlier size, so only what these calls added is searched.
  const std::string added = tree.log().substr(log_before);
  EXPECT_NE(added.find("Not authorized: installDriver from pid "), std::string::npos) << added;
  EXPECT_EQ(added.find("tmp/nobody"), std::string::npos) << "an unauthorized caller's paths reach the log";
  EXPECT_FALSE(fs::exists(tree.root / "Users/nobody/Library"));

  // An administrator (the admin group of the user database) may.
  write_text(tree.root / "etc/group", "root:x:0:\nadmin:x:80:nobody\nnogroup:x:65534:\n");
  // The helper was not restarted after the group file changed, so it has to read the membership
  // anew. Call 1, the daemon, is used because its file exists and belongs to the caller.
  const auto admin = as_genuine({privileged[1]});
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(reply_error(admin[0]), "");
  EXPECT_TRUE(fs::exists(tree.root / "Users/nobody/Library/Application Support/Kestrella/bin/kestrella-daemon"));
}

// The log is written by root on behalf of callers who may connect as often as they like, so its
// growth must not follow their number. Both kinds of refusal are tried: connections turned away
// and calls denied.
TEST_F(SafeCalls, TenThousandRefusedConnectionsHardlyGrowTheLog) {
  tree.start_helper();
  const pid_t helper = tree.helper_pid;
  const std::size_t before = tree.log().size();
  const std::string path = platform::mach_service_path("io.kestrella.installer");
  // Not the genuine program: every one is refused.
  const int status = kestrella_testing::as_other_user([&] {
    for (int i = 0; i < 10000; ++i) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;
      char c = 0;
      // Reads until the helper closes the connection, so each refusal is complete before the next
      // connect and the queue does not fill up.
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    }
    return 0;
  });
  ASSERT_EQ(status, 0);
  // The genuine program as a user without the privileged calls, asking for
  // them again and again.
  for (int i = 0; i < 20; ++i) {
    // The path contains a newline, so the refused calls would also add lines of their own choosing
    // if paths were logged as they are.
    as_genuine({{{"call", "installDriver"}, {"driverPath", (tree.root / "tmp/x\n[forged] line.driver").string()}},
                {{"call", "runPackage"}, {"packagePath", (tree.root / "tmp/x.pkg").string()}}});
  }
  const std::size_t grown = tree.log().size() - before;
  // 100 KiB shared among 10000 connections is about 10 bytes each, less than a single refusal
  // line. The limit can therefore be met only if most refusals are not written one by one.
  EXPECT_LT(grown, 100u * 1024u) << "the log grew by " << grown << " bytes";
  EXPECT_LT(fs::file_size(tree.root / "helper.err"), 200u * 1024u);
  // Limiting must not mean silence: at least one refusal has to be on record.
  EXPECT_NE(tree.log().find("Rejected connection: code signature validation failed", before), std::string::npos);
  EXPECT_EQ(::waitpid(helper, nullptr, WNOHANG), 0);
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).out, "{\"id\":1,\"success\":true}\n");
}

// One user cannot take every connection the helper serves: past its share
// the user's further connections are closed at once, and root is served.
TEST_F(SafeCalls, OneUserHoldsAtMostItsShareOfConnections) {
  // With root at the console the other user may make no privileged call, which is why the smaller,
  // unauthorized share is expected below.
  tree.start_helper();
  const fs::path out = tree.root / "tmp/hold.out";
  // KESTRELLA_PRELOAD_CALLS is empty but has to be set, since the preloaded code does nothing when
  // it is missing. HOLD makes it open 20 connections and count those on which a greeting arrives;
  // one the helper closes at once is not counted.
  tree.probe_env = {"LD_PRELOAD=" + kestrella_testing::build_tree_path(PRELOAD_CALLER),
                    "KESTRELLA_PRELOAD_CALLS=",
                    "KESTRELLA_PRELOAD_HOLD=20",
                    "KESTRELLA_PRELOAD_OUT=" + out.string(),
                    "KESTRELLA_PRELOAD_SOCKET=" + platform::mach_service_path("io.kestrella.installer"),
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  const auto held = tree.probe({}, kOtherUser);
  tree.probe_env.clear();
  EXPECT_EQ(held.status, 0) << held.err;
  // An exact comparison: fewer greetings would mean that the user is denied its share, more that
  // the limit does not hold.
  EXPECT_EQ(read_text(out), "greeted " + std::to_string(kestrella_installer::kMaxUnauthorizedPerUser) + "\n");
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).out, "{\"id\":1,\"success\":true}\n");
}

// Users who may call nothing privileged, each holding every connection it
// can: together they get a small share, each only a few, and root and the
// user at the console are served whatever they hold. Such a user's
// connection ends once its calls are answered.
TEST_F(SafeCalls, OthersHoldingConnectionsNeverKeepOutRootOrTheConsoleUser) {
  // This uid is not among the holders, so none of the connections they hold counts against it.
  const uid_t console = 4243;
  tree.start_helper(console);
  const fs::path release = tree.root / "tmp/release";
  // Six users, so that the limit on all unauthorized connections together is tested as well as the
  // one for each user.
  const std::vector<uid_t> holders = {kOtherUser, 4242, 4244, 4245, 4246, 4247};
  std::vector<pid_t> pids;
  std::vector<fs::path> outs;
  const std::string genuine = (tree.contents / "MacOS/Kestrella").string();
  for (const uid_t uid : holders) {
    const fs::path out = tree.root / "tmp" / ("hold-" + std::to_string(uid) + ".out");
    outs.push_back(out);
    // This is the whole environment of the child, since execve passes on nothing else.
    // PLATFORM_ROOT therefore has to be named again. Each holder tries for the full share of an
    // authorized user and should get less.
    const std::vector<std::string> env = {
        "LD_PRELOAD=" + kestrella_testing::build_tree_path(PRELOAD_CALLER),
        "KESTRELLA_PRELOAD_CALLS=",
        "KESTRELLA_PRELOAD_HOLD=" + std::to_string(kestrella_installer::kMaxConnectionsPerUser),
        "KESTRELLA_PRELOAD_OUT=" + out.string(),
        "KESTRELLA_PRELOAD_RELEASE=" + release.string(),
        "KESTRELLA_PRELOAD_SOCKET=" + platform::mach_service_path("io.kestrella.installer"),
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
        "PLATFORM_ROOT=" + tree.root.string()};
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Groups and gid are set while the process is still root, the uid last.
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
      std::vector<char*> envp;
      // The pointers refer to the strings in `env`, which stay alive until the exec. The null
      // pointer added after the loop marks the end of the list for execve.
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(genuine.c_str()), nullptr};
      ::execve(genuine.c_str(), argv, envp.data());
      ::_exit(127);
    }
    pids.push_back(pid);
  }
  // Every holder has counted its greetings and holds what it got.
  ASSERT_TRUE(wait_until([&] {
    // A holder writes its count after trying all its connections, so once each file begins this
    // way the connections are all held at the same time.
    return std::ranges::all_of(outs, [](const fs::path& out) { return read_text(out).starts_with("greeted "); });
  }));
  int held = 0;
  for (const fs::path& out : outs) {
    // "greeted " has 8 characters, so the number starts at offset 8: "greeted 3\n" gives 3.
    const int greeted = std::atoi(read_text(out).c_str() + 8);
    EXPECT_LE(greeted, kestrella_installer::kMaxUnauthorizedPerUser) << out;
    held += greeted;
  }
  // Without this the upper limits would also be met by a helper that greeted nobody.
  EXPECT_GT(held, 0);
  EXPECT_LE(held, kestrella_installer::kMaxUnauthorizedConnections);
  // The release file does not exist yet, so the holders still have their connections while root
  // and the console user are served.
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}).out, "{\"id\":1,\"success\":true}\n");
  EXPECT_EQ(tree.probe({call({{"call", "ping"}})}, console).out, "{\"id\":1,\"success\":true}\n");
  // The appearance of this file ends the waiting loop in each holder, after which they can be
  // reaped.
  write_text(release, "");
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);

  // Answered, then let go.
  const auto replies = as_preloaded({{{"call", "ping"}}, {{"call", "getVersion"}}}, {"KESTRELLA_PRELOAD_AWAIT_END=1"});
  // Two replies and the line the preloaded code adds about the end of the connection; the greeting
  // has already been dropped.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(reply_error(replies[0]), "");
  EXPECT_EQ(reply_error(replies[1]), "");
  // The preloaded code never closed its side, so "ended" means that the helper let go by itself
  // after answering.
  EXPECT_EQ(replies[2], "ended");
}

// The old log holds 8 MiB and one newline, is readable by everyone and has to be set aside when
// the helper starts writing. The two calls then try to put a false line and a very long one into
// the new log.
TEST_F(SafeCalls, TheLogIsRootsOwnEscapedCutAndRotated) {
  // A log from before: world-readable and at its size limit.
  write_text(tree.log_path, std::string(8u << 20, 'o') + "\n", static_cast<fs::perms>(0644));
  tree.start_helper();
  // The newline is a real one. Logged as it is, the rest of the path would start a line that looks
  // like one of the helper's own.
  const std::string forged = tree.root.string() + "/tmp/x.driver\n[2026-01-01T00:00:00Z] [Installer] FORGED";
  const std::string long_path = tree.root.string() + "/tmp/" + std::string(5000, 'a') + ".pkg";
  tree.probe({call({{"call", "installDriver"}, {"driverPath", forged}}),
              call({{"call", "runPackage"}, {"packagePath", long_path}})});
  EXPECT_TRUE(fs::exists(tree.root / "var/log/kestrella/installer.log.1"));
  const std::string log = tree.log();
  // The old file alone was over 8 MiB, so a size this small shows that a new file was begun and
  // nothing was appended to the old one.
  EXPECT_LT(log.size(), 64u * 1024u);
  for (const std::string& line : lines_of(log)) {
    EXPECT_FALSE(line.starts_with("[2026-01-01T00:00:00Z]")) << line;
    // The path has a name of 5000 characters, so a line below 1024 shows that it was cut.
    EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
  // In the log the newline has become a backslash and an "n", which keeps the text visible but on
  // the line of the call it belongs to.
  EXPECT_NE(log.find("x.driver\\n[2026-01-01T00:00:00Z] [Installer] FORGED"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(tree.log_path.c_str(), &st), 0);
  // The old file was 0644, so the new one must not have taken over its mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

// The helper can see files that the caller cannot. If its answers differed between a path that
// exists and one that does not, a caller could use it to explore closed folders, so each pair of
// questions has to get the same text.
TEST_F(SafeCalls, RepliesSayNothingOfPathsTheCallerCannotLookAt) {
  tree.start_helper(kOtherUser);
  const fs::path secret = tree.root / "tmp/private";
  write_text(secret / "secret.pkg", "x");
  write_text(secret / "secret-daemon", "x");
  fs::create_directories(secret / "secret.driver/Contents");
  // Set after the files are in place. The folder belongs to root, so with 0700 the other user
  // cannot even look up names in it.
  fs::permissions(secret, static_cast<fs::perms>(0700));
  struct Row {
    const char* key;
    const char* call;
    std::string there;
    std::string absent;
  };
  const Row rows[] = {
      {"packagePath", "runPackage", "secret.pkg", "none.pkg"},
      {"driverPath", "installDriver", "secret.driver", "none.driver"},
      {"daemonPath", "installDaemon", "secret-daemon", "none-daemon"},
  };
  for (const Row& row : rows) {
    auto ask = [&](const std::string& name) {
      json c = {{"call", row.call}, {row.key, (secret / name).string()}};
      // The caller's own uid is given, so that the refusal is not about a target user who does not
      // match.
      if (std::string_view(row.call) == "installDaemon") c["targetUserID"] = kOtherUser;
      const auto replies = as_genuine({c});
      return replies.empty() ? std::string("no reply") : reply_error(replies[0]);
    };
    const std::string there = ask(row.there);
    // The texts are compared with each other and not with a fixed wording. The check after this
    // one makes sure that both are refusals, as two successes would be equal too.
    EXPECT_EQ(there, ask(row.absent)) << row.call;
    EXPECT_FALSE(there.empty()) << row.call;
  }
}

TEST_F(SafeCalls, TheCallersHomeIsWhereTheUserDatabaseSays) {
  // A Linux home, outside the fixed prefixes.
  const fs::path home = tree.root / "home/nobody";
  write_text(tree.root / "etc/passwd", "root:x:0:0:root:" + (tree.root / "var/root").string() +
                                           ":/bin/sh\nnobody:x:65534:65534:nobody:" + home.string() +
                                           ":/usr/sbin/nologin\n");
  // Started after the user database was rewritten, with the other user at the console so that the
  // call is authorized.
  tree.start_helper(kOtherUser);
  const fs::path bundle = home / "Downloads/KestrellaAudioDevice.driver";
  write_text(bundle / "Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  // Signed before the hand-over below. The plist names no version, which is accepted here because
  // no plug-in is installed yet.
  tree.sign(bundle);
  // The whole home goes to the user, since root made it while writing the bundle.
  chown_tree(home, kOtherUser);
  const auto replies = as_genuine({{{"call", "installDriver"}, {"driverPath", bundle.string()}}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(reply_error(replies[0]), "");
  EXPECT_TRUE(fs::exists(hal() / "KestrellaAudioDevice.driver/Contents/Info.plist"));
}

}  // namespace
}  // namespace safe_calls
}  // namespace installer_test
