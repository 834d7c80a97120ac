/*
 * Builds a throwaway platform root under /tmp for installer tests and runs the real programs in it
 * as child processes. The constructor lays out the files and points PLATFORM_ROOT at them. A test
 * then calls start_helper(), which binds the socket if needed, and perhaps start_audio_host(), and
 * sends requests through probe(), whose exit status and output come back as a ProbeResult. The
 * environment variables belong to the whole test process and are cleared by the destructor, so two
 * trees must not be alive at once.
 */
#pragma once
// A private tree with the application bundle (installer-probe as the
// application, KestrellaInstaller beside it), a user database and the tools,
// and the helper started the way the supervisor starts it: with the bound
// service socket as descriptor 3.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/other_user.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/launch.h"
#include "platform_pkg/bundle.hpp"
#include "platform_pkg/package.hpp"

namespace installer_test {

namespace fs = std::filesystem;

// A missing file reads as an empty string, which lets log() be polled before the helper has
// written anything.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text, fs::perms mode = static_cast<fs::perms>(0644)) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // mode is changed.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts, and
  // a limit of zero still tests once.
  return done();
}

// The PackageInfo of the test packages: signed packages must name what they are.
inline const std::string kPackageInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>identifier</key>\n\t<string>io.kestrella.test</string>\n"
    "\t<key>version</key>\n\t<string>2.0</string>\n</dict>\n</plist>\n";

// `status` is the exit code, or 128 plus the signal number when a probe started as root was killed
// by a signal.
struct ProbeResult {
  int status = -1;
  std::string out;
  std::string err;
};

class InstallerTree {
 public:
  InstallerTree() {
    char tmpl[] = "/tmp/kinst-XXXXXX";
    root = ::mkdtemp(tmpl);
    // mkdtemp() makes the folder with mode 0700, which would keep probes running as another user
    // out of the tree.
    fs::permissions(root, static_cast<fs::perms>(0755));
    ::setenv("PLATFORM_ROOT", root.c_str(), 1);
    contents = root / "Applications/Kestrella.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file(kestrella_testing::build_tree_path(INSTALLER_HELPER), contents / "MacOS/KestrellaInstaller");
    fs::copy_file(kestrella_testing::build_tree_path(INSTALLER_PROBE), contents / "MacOS/Kestrella");
#ifdef MAKER_KEY_DIR
    // The build's maker key: the built plug-in bundle is signed with it.
    key.secret_key = read_text(kestrella_testing::build_tree_path(MAKER_KEY_DIR) + "/maker.key");
    key.public_key = read_text(kestrella_testing::build_tree_path(MAKER_KEY_DIR) + "/maker.pub");
    // Newlines at the end of the key files are cut, since the public key goes between the tags of
    // Info.plist.
    for (std::string* k : {&key.secret_key, &key.public_key}) {
      while (!k->empty() && k->back() == '\n') k->pop_back();
    }
#else
    key = platform_pkg::generate_key();
#endif
    // Carries the public half of the pair that sign() uses, so the bundle names the key the tests
    // sign with.
    write_text(contents / "Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>CFBundleIdentifier</key>\n\t<string>io.kestrella</string>\n"
               "\t<key>KestrellaPackageSigningKey</key>\n\t<string>" +
                   key.public_key + "</string>\n</dict>\n</plist>\n");
    fs::create_directories(root / "tmp");
    // Writable by everyone, with the sticky bit, as a system's /tmp is. probe() has its child
    // create the output files here, under that child's own user.
    fs::permissions(root / "tmp", static_cast<fs::perms>(01777));
    fs::create_directories(root / "Users");
    // The entries cover root, an ordinary user whose home lies under Users, and "nohome", whose
    // home field is empty. None of the homes is created here.
    write_text(root / "etc/passwd", "root:x:0:0:root:" + (root / "var/root").string() +
                                        ":/bin/sh\nnobody:x:65534:65534:nobody:" + (root / "Users/nobody").string() +
                                        ":/usr/sbin/nologin\nnohome:x:4242:4242:nohome::/bin/sh\n");
    const std::string bin = kestrella_testing::build_tree_path(PLATFORM_BIN);
    // The tools are linked, not copied, so they run from the build tree under the paths used
    // inside the platform root.
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"usr/sbin/installer", bin + "/installer"},
             {"usr/sbin/pkgbuild", bin + "/pkgbuild"},
             {"bin/launchctl", bin + "/launchctl"},
             {"usr/bin/audiohostctl", kestrella_testing::build_tree_path(AUDIOHOSTCTL)}}) {
      fs::create_directories((root / link).parent_path());
      fs::create_symlink(target, root / link);
    }
    log_path = root / "var/log/kestrella/installer.log";
  }

  ~InstallerTree() {
    // The children are ended before the tree they work in is deleted.
    stop_helper();
    if (host_pid > 0) {
      ::kill(host_pid, SIGKILL);
      ::waitpid(host_pid, nullptr, 0);
    }
    ::unsetenv("PLATFORM_ROOT");
    ::unsetenv("AUDIOHOST_SOCKET");
    // With an error code, remove_all() reports a failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Binds the service socket; callers that connect now wait in its backlog.
  void bind_service() {
    const std::string path = platform::mach_service_path("io.kestrella.installer");
    fs::create_directories(fs::path(path).parent_path());
    // Close-on-exec keeps the socket out of other programs the test starts; start_helper() hands
    // it on deliberately.
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its final zero must fit into sun_path, which is why the root's name is short.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::chmod(path.c_str(), 0666);
    ASSERT_EQ(::listen(listener, 64), 0);
  }

  // Signs a bundle folder with the tree's maker key.
  void sign(const fs::path& bundle) const {
    auto signed_bundle = platform_pkg::sign_bundle(bundle.string(), key.secret_key);
    ASSERT_TRUE(signed_bundle) << signed_bundle.error();
  }

  // `console_user`: the user whose session the machine serves (the
  // platform's PLATFORM_CONSOLE_USER); root when not given.
  void start_helper(std::optional<uid_t> console_user = std::nullopt) {
    // An existing listener is used again. It stays open across stop_helper(), so clients can
    // connect while no helper runs and are served by the next one.
    if (listener < 0) bind_service();
    const std::string exe = (contents / "MacOS/KestrellaInstaller").string();
    const std::string err = (root / "helper.err").string();
    helper_pid = ::fork();
    if (helper_pid == 0) {
      // The helper expects the socket as descriptor 3. dup2() onto a different number clears
      // close-on-exec by itself; everything from 4 up is closed afterwards.
      if (listener == 3) {
        ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would leave close-on-exec set
      } else {
        ::dup2(listener, 3);
      }
      // Appends, so that messages from earlier helpers of the same tree remain. The text is shown
      // when the start fails.
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(e, 2);
      ::close_range(4, ~0u, 0);
      if (console_user) {
        ::setenv("PLATFORM_CONSOLE_USER", std::to_string(*console_user).c_str(), 1);
      } else {
        ::unsetenv("PLATFORM_CONSOLE_USER");
      }
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The start is judged by this line in the log, with up to 20 seconds for it to appear.
    ASSERT_TRUE(wait_until([&] { return log().find("XPC listener active on") != std::string::npos; }))
        << read_text(root / "helper.err");
  }

  void stop_helper() {
    if (helper_pid > 0) {
      ::kill(helper_pid, SIGKILL);
      ::waitpid(helper_pid, nullptr, 0);
      // Makes a second call do nothing; the destructor calls this even after a test has stopped
      // the helper itself.
      helper_pid = 0;
    }
  }

  // `with_plugins`: the host loads the plug-ins of the tree's HAL folder.
  void start_audio_host(bool with_plugins = false) {
    // The variable is set before the fork, so the host and the control tool run below both inherit
    // the same socket path.
    const std::string socket = (root / "audio-host.sock").string();
    ::setenv("AUDIOHOST_SOCKET", socket.c_str(), 1);
    const std::string exe = kestrella_testing::build_tree_path(AUDIO_HOST);
    host_pid = ::fork();
    // With plug-ins the arguments are "--console-user" and "0". Without them the second one is
    // null and ends the list after "--no-plugins".
    if (host_pid == 0) {
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(exe.c_str(), exe.c_str(), with_plugins ? "--console-user" : "--no-plugins", with_plugins ? "0" : nullptr,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::array<std::string, 1> list{"list"};
    // The host is ready once the control tool can list through it, so the tool is run again and
    // again until it succeeds.
    ASSERT_TRUE(wait_until([&] {
      auto r = macos_process_info::run_child(kestrella_testing::build_tree_path(AUDIOHOSTCTL), list);
      return r && r->success();
    }));
  }

  std::string log() const { return read_text(log_path); }

  // Runs `probe` (the bundle's application by default) with `calls`, as root
  // or, with `as_user`, as that user.
  ProbeResult probe(const std::vector<std::string>& calls, std::optional<uid_t> as_user = std::nullopt,
                    std::optional<fs::path> program = std::nullopt) const {
    const std::string exe = (program ? *program : contents / "MacOS/Kestrella").string();
    // The counter gives each run its own output files. It is mutable because probe() is const.
    const std::string out = (root / "tmp" / ("probe-" + std::to_string(++probe_runs) + ".out")).string();
    // Has to run in a child process: it changes the environment, sets an alarm and redirects
    // output, then replaces the program. The alarm stays armed across execv().
    auto body = [&]() -> int {
      for (const std::string& e : probe_env) ::putenv(const_cast<char*>(e.c_str()));
      // A probe still waiting after this long ends (SIGALRM): a helper that
      // never answers shows as a failure, not as a hung test.
      if (probe_alarm > 0) ::alarm(static_cast<unsigned>(probe_alarm));
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(fd, 1);
      const int err = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      ::dup2(err, 2);
      // execv() wants a list of pointers that ends in null. They point into `exe` and `calls`,
      // which outlive the call.
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& c : calls) argv.push_back(const_cast<char*>(c.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      // Reached when execv() has failed, as it does not return on success.
      return 126;
    };
    int status = 0;
    if (as_user) {
      status = kestrella_testing::as_other_user(body, *as_user);
    } else {
      const pid_t pid = ::fork();
      // _exit() skips the exit handlers and stream buffers inherited from the test process, which
      // would otherwise run or be written twice.
      if (pid == 0) ::_exit(body());
      int ws = 0;
      ::waitpid(pid, &ws, 0);
      // A probe ended by SIGALRM, signal 14, gives 142 and so differs from an ordinary failure.
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    return {status, read_text(out), read_text(out + ".err")};
  }

  fs::path root;
  fs::path contents;
  fs::path log_path;
  platform_pkg::KeyPair key;
  // Negative until bind_service() has run; start_helper() goes by this.
  int listener = -1;
  // Zero means that no such process is running, here and in `host_pid`.
  pid_t helper_pid = 0;
  pid_t host_pid = 0;
  mutable int probe_runs = 0;
  // Added to the probe's environment ("NAME=value").
  std::vector<std::string> probe_env;
  // Seconds a probe may wait before it is ended; 0: no limit.
  int probe_alarm = 60;
};

}  // namespace installer_test
