// The system supervisor as the application meets it: registering its
// service, an administrator approving it, and the service started on demand
// by its first caller, with the listening socket handed over.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/other_user.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/launch.h"
#include "platform_service_management/app_service.hpp"
#include "service_manager/client.hpp"
#include "service_manager/paths.hpp"
#include "service_manager/protocol.hpp"

namespace fs = std::filesystem;
using platform_service_management::AppService;
using platform_service_management::Status;

namespace {

const std::string BIN = kestrella_testing::build_tree_path(PLATFORM_BIN_DIR);

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, const std::string& text, fs::perms mode = static_cast<fs::perms>(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// A connection to the Unix socket at `path`; -1 when nobody listens there.
int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Connects to a service socket and returns the first line it is sent.
std::string greet(const std::string& service) {
  const int fd = connect_to(platform::mach_service_path(service));
  std::string line;
  if (fd < 0) return line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ::close(fd);
  return line;
}

// A registration record as the supervisor keeps it.
std::string fmt_record(const std::string& plist, uid_t owner) {
  return plist + "\napproved\n" + std::to_string(owner) + "\n";
}

class SystemSupervisor : public ::testing::Test {
 protected:
  fs::path root;
  fs::path bundle;
  pid_t supervisor = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/ksys-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::permissions(root, static_cast<fs::perms>(0755));
    ::setenv("PLATFORM_ROOT", root.c_str(), 1);
    bundle = root / "Applications/Kestrella.app";
    write_text(bundle / "Contents/MacOS/service.py",
               "#!/usr/bin/env python3\n"
               "import os, socket\n"
               "s = socket.socket(fileno=3)\n"
               "while True:\n"
               "    c, _ = s.accept()\n"
               "    c.sendall(('hello %d\\n' % os.getpid()).encode())\n"
               "    c.close()\n",
               static_cast<fs::perms>(0755));
  }

  void TearDown() override {
    if (supervisor > 0) {
      ::kill(supervisor, SIGTERM);
      ::waitpid(supervisor, nullptr, 0);
    }
    ::unsetenv("PLATFORM_ROOT");
    ::unsetenv("PLATFORM_CONSOLE_USER");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void write_plist() {
    write_text(bundle / "Contents/Library/LaunchDaemons/io.kestrella.test.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>Label</key>\n\t<string>io.kestrella.test</string>\n"
               "\t<key>BundleProgram</key>\n\t<string>Contents/MacOS/service.py</string>\n"
               "\t<key>MachServices</key>\n\t<dict>\n\t\t<key>io.kestrella.test</key>\n\t\t<true/>\n\t</dict>\n"
               "</dict>\n</plist>\n");
  }

  // A bundle's helper property list under `label`, its program the test service.
  void write_service(const fs::path& app, const std::string& label) {
    write_text(app / "Contents/MacOS/service.py", read_text(bundle / "Contents/MacOS/service.py"),
               static_cast<fs::perms>(0755));
    write_text(app / ("Contents/Library/LaunchDaemons/" + label + ".plist"),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>Label</key>\n\t<string>" +
                   label +
                   "</string>\n"
                   "\t<key>BundleProgram</key>\n\t<string>Contents/MacOS/service.py</string>\n"
                   "\t<key>MachServices</key>\n\t<dict>\n\t\t<key>" +
                   label + "</key>\n\t\t<true/>\n\t</dict>\n</dict>\n</plist>\n");
  }

  // `mask`: the supervisor's umask; `files`: its limit of open descriptors
  // (0: as inherited).
  void start_supervisor(mode_t mask = 022, rlim_t files = 0) {
    const std::string exe = BIN + "/launchd-agent";
    supervisor = ::fork();
    if (supervisor == 0) {
      ::umask(mask);
      if (files > 0) {
        const rlimit limit{files, files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execl(exe.c_str(), exe.c_str(), "--system", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Until it answers: a supervisor stopped just before may have left its
    // socket file behind.
    ASSERT_TRUE(wait_until([] {
      const int fd = connect_to(service_manager::system_control_socket_path());
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }));
  }

  // What root's launchctl prints on standard output.
  std::string launchctl_output(std::vector<std::string> args) {
    const std::string exe = BIN + "/launchctl";
    const fs::path out = root / "launchctl.out";
    const int status = kestrella_testing::as_other_user(
        [&] {
          std::vector<char*> argv{const_cast<char*>(exe.c_str())};
          for (auto& a : args) argv.push_back(a.data());
          argv.push_back(nullptr);
          const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          ::dup2(fd, 1);
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 2);
          // A supervisor that never answers shows as a failure, not a hung test.
          ::alarm(120);
          ::execv(exe.c_str(), argv.data());
          return 127;
        },
        0);
    return status == 0 ? read_text(out) : std::string();
  }

  // launchctl's exit status, as root or as another user.
  int launchctl(std::vector<std::string> args, bool other_user = false) {
    const std::string exe = BIN + "/launchctl";
    auto body = [&]() -> int {
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // A supervisor that never answers shows as a failure, not a hung test.
      ::alarm(120);
      ::execv(exe.c_str(), argv.data());
      return 127;
    };
    if (other_user) return kestrella_testing::as_other_user(body);
    return kestrella_testing::as_other_user(body, 0);
  }
};

TEST_F(SystemSupervisor, RegistrationNeedsApprovalThenTheServiceStartsOnDemand) {
  const AppService service = AppService::daemon("io.kestrella.test.plist", bundle.string());
  EXPECT_EQ(service.status(), Status::notFound);
  EXPECT_FALSE(service.register_service());
  write_plist();
  EXPECT_EQ(service.status(), Status::unknown);  // no supervisor answers
  EXPECT_FALSE(service.register_service());

  start_supervisor();
  EXPECT_EQ(service.status(), Status::notRegistered);
  ASSERT_TRUE(service.register_service());
  EXPECT_EQ(service.status(), Status::requiresApproval);
  EXPECT_FALSE(fs::exists(platform::mach_service_path("io.kestrella.test")));

  // Only root approves; everyone may look.
  EXPECT_EQ(launchctl({"approve", "system/io.kestrella.test"}, true), 1);
  EXPECT_EQ(service.status(), Status::requiresApproval);
  EXPECT_EQ(launchctl({"approve", "system/io.kestrella.test"}), 0);
  EXPECT_EQ(service.status(), Status::enabled);
  EXPECT_EQ(launchctl({"print", "system/io.kestrella.test"}, true), 0);
  EXPECT_EQ(launchctl({"kickstart", "-k", "system/io.kestrella.test"}, true), 1);

  // Not running until called; the first caller starts it.
  const std::string first = greet("io.kestrella.test");
  ASSERT_TRUE(first.starts_with("hello ")) << first;
  const pid_t pid = std::stoi(first.substr(6));
  EXPECT_EQ(greet("io.kestrella.test"), first);  // the same instance serves on
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  const std::string again = greet("io.kestrella.test");
  ASSERT_TRUE(again.starts_with("hello ")) << again;
  EXPECT_NE(again, first);

  // A restarted supervisor keeps the approval.
  ::kill(supervisor, SIGTERM);
  ::waitpid(supervisor, nullptr, 0);
  supervisor = 0;
  start_supervisor();
  EXPECT_EQ(service.status(), Status::enabled);
  EXPECT_TRUE(greet("io.kestrella.test").starts_with("hello "));
  ASSERT_TRUE(service.unregister_service());
  EXPECT_EQ(service.status(), Status::notRegistered);
}

// A job of the system domain runs as root: another user may neither put a
// program of theirs under the helper's label nor take the helper away; the
// application's own registration, by root or by the user at the console
// from a bundle only root can change, goes on working.
TEST_F(SystemSupervisor, AnotherUserCanNeitherTakeNorDropTheInstallerService) {
  const std::string label = "io.kestrella.installer";
  const std::string plist = label + ".plist";
  write_service(bundle, label);
  // The other user's own copy, and a root-owned copy in a folder of theirs
  // (which they could swap after its registration).
  const fs::path theirs = root / "Users/nobody/Kestrella.app";
  const fs::path loose = root / "Users/nobody/Shared/Kestrella.app";
  write_service(theirs, label);
  write_service(loose, label);
  for (const auto& entry : fs::recursive_directory_iterator(theirs)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  }
  for (const fs::path& folder : {theirs, root / "Users/nobody/Shared", root / "Users/nobody"}) {
    ASSERT_EQ(::chown(folder.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  }
  const AppService genuine = AppService::daemon(plist, bundle.string());
  start_supervisor();

  // 0 when the other user's call went through, 1 when it was refused.
  auto as_other = [](const AppService& service, bool registering) {
    return kestrella_testing::as_other_user([&] {
      const auto done = registering ? service.register_service() : service.unregister_service();
      return done ? 0 : 1;
    });
  };
  struct Step {
    const char* what;
    AppService service;
    bool registering;
  };
  const Step before[] = {
      {"their own bundle under the helper's label", AppService::daemon(plist, theirs.string()), true},
      {"a root-owned bundle in a folder of theirs", AppService::daemon(plist, loose.string()), true},
  };
  for (const Step& step : before) EXPECT_EQ(as_other(step.service, step.registering), 1) << step.what;
  EXPECT_EQ(genuine.status(), Status::notRegistered);

  // The application's registration, approved by an administrator.
  ASSERT_TRUE(genuine.register_service());
  EXPECT_EQ(launchctl({"approve", "system/" + label}), 0);
  ASSERT_EQ(genuine.status(), Status::enabled);
  const std::string serving = greet(label);
  ASSERT_TRUE(serving.starts_with("hello ")) << serving;

  // Registering the genuine bundle again and taking it away are not
  // theirs to do, and their own bundle cannot have the label.
  struct After {
    const char* what;
    AppService service;
    bool registering;
    int expected;
  };
  const After after[] = {
      {"unregistering the helper", genuine, false, 1},
      {"registering the helper again", genuine, true, 1},
      {"their own bundle while the helper holds the label", AppService::daemon(plist, theirs.string()), true, 1},
  };
  for (const After& step : after) {
    EXPECT_EQ(as_other(step.service, step.registering), step.expected) << step.what;
    EXPECT_EQ(genuine.status(), Status::enabled) << step.what;
    EXPECT_EQ(greet(label), serving) << step.what;
  }
}

// However the path to the genuine bundle is spelt, and whoever asks first
// (the user at the console or root), there is one registration of the
// helper: the application sees it, its approval holds for it, and it
// survives a restart of the supervisor.
TEST_F(SystemSupervisor, OneRegistrationPerBundleHoweverItsPathIsSpelt) {
  ::setenv("PLATFORM_CONSOLE_USER", std::to_string(kestrella_testing::kOtherUser).c_str(), 1);
  const std::string label = "io.kestrella.installer";
  const std::string plist = label + ".plist";
  write_service(bundle, label);
  const fs::path link = root / "Users/nobody/Kestrella.app";
  fs::create_directories(link.parent_path());
  fs::create_symlink(bundle, link);
  ASSERT_EQ(::chown(link.parent_path().c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  const AppService genuine = AppService::daemon(plist, bundle.string());
  const std::vector<std::pair<const char*, std::string>> spellings = {
      {"a doubled slash", (root / "Applications//Kestrella.app").string()},
      {"a dot", (root / "Applications/./Kestrella.app").string()},
      {"a step out and back", (root / "Applications/../Applications/Kestrella.app").string()},
      {"a link in the other user's folder", link.string()},
  };
  start_supervisor();
  for (const auto& [what, path] : spellings) {
    SCOPED_TRACE(what);
    const AppService other = AppService::daemon(plist, path);
    ASSERT_EQ(kestrella_testing::as_other_user([&] { return other.register_service() ? 0 : 1; }), 0);
    EXPECT_EQ(genuine.status(), Status::requiresApproval);
    // The application's own registration is the same one.
    EXPECT_TRUE(genuine.register_service());
    EXPECT_EQ(other.status(), Status::requiresApproval);
  }
  EXPECT_EQ(launchctl({"approve", "system/" + label}), 0);
  EXPECT_EQ(genuine.status(), Status::enabled);
  ::kill(supervisor, SIGTERM);
  ::waitpid(supervisor, nullptr, 0);
  supervisor = 0;
  start_supervisor();
  EXPECT_EQ(genuine.status(), Status::enabled);
  for (const auto& [what, path] : spellings)
    EXPECT_EQ(AppService::daemon(plist, path).status(), Status::enabled) << what;
  EXPECT_TRUE(greet(label).starts_with("hello "));
}

// Taking the helper away is for root, the user at the console and
// administrators, whoever registered it.
TEST_F(SystemSupervisor, OnlyRootTheConsoleUserOrAnAdministratorUnregisters) {
  const std::string label = "io.kestrella.installer";
  write_service(bundle, label);
  const uid_t console = 4243;
  const uid_t administrator = 4242;
  write_text(root / "etc/passwd", "root:x:0:0:root:/var/root:/bin/sh\nadmin1:x:4242:4242::/nonexistent:/bin/sh\n");
  write_text(root / "etc/group", "root:x:0:\nadmin:x:80:admin1\n");
  ::setenv("PLATFORM_CONSOLE_USER", std::to_string(console).c_str(), 1);
  start_supervisor();
  ::unsetenv("PLATFORM_CONSOLE_USER");
  const AppService genuine = AppService::daemon(label + ".plist", bundle.string());
  struct Row {
    const char* who;
    uid_t uid;
    bool may;
  };
  const Row rows[] = {
      {"another user", kestrella_testing::kOtherUser, false},
      {"the console user", console, true},
      {"an administrator", administrator, true},
      {"root", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who);
    // Registered by the console user, as the application run by them would.
    ASSERT_EQ(kestrella_testing::as_other_user([&] { return genuine.register_service() ? 0 : 1; }, console), 0);
    ASSERT_EQ(genuine.status(), Status::requiresApproval);
    const int status = kestrella_testing::as_other_user([&] { return genuine.unregister_service() ? 0 : 1; }, row.uid);
    EXPECT_EQ(status, row.may ? 0 : 1);
    EXPECT_EQ(genuine.status(), row.may ? Status::notRegistered : Status::requiresApproval);
  }
}

// A registration counts only as root recorded it, for a bundle its
// registrant could have registered: whatever else lies among the records
// when the supervisor starts (planted through a folder an older supervisor
// made with the umask's mode, or by any other way) runs nothing as root.
TEST_F(SystemSupervisor, ARegistrationPlantedAmongTheRecordsIsRefusedAtStart) {
  const std::string label = "io.kestrella.installer";
  write_service(bundle, label);
  // The other user's own service, which would run as root.
  const fs::path theirs = root / "Users/nobody/Evil.app";
  write_service(theirs, "io.kestrella.evil");
  for (const auto& entry : fs::recursive_directory_iterator(theirs.parent_path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  }
  const fs::path evil_plist = theirs / "Contents/Library/LaunchDaemons/io.kestrella.evil.plist";
  const fs::path records = root / "var/db/launchd-system/registrations";

  start_supervisor(0);  // umask 000
  const AppService genuine = AppService::daemon(label + ".plist", bundle.string());
  ASSERT_TRUE(genuine.register_service());
  for (const fs::path& folder : {records.parent_path(), records}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << folder << " lets others write in it";
  }
  // The other user cannot add a record.
  const std::string record = fmt_record(evil_plist.string(), kestrella_testing::kOtherUser);
  EXPECT_EQ(kestrella_testing::as_other_user([&] {
              const int fd = ::open((records / "io.kestrella.evil").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
              if (fd < 0) return 1;
              const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
              ::close(fd);
              return written ? 0 : 2;
            }),
            1);

  // Records that got there some other way.
  ::kill(supervisor, SIGTERM);
  ::waitpid(supervisor, nullptr, 0);
  supervisor = 0;
  struct Planted {
    const char* what;
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Planted> planted = {
      {"a record the other user owns", "io.kestrella.evil",
       [&](const fs::path& at) {
         write_text(at, record, static_cast<fs::perms>(0600));
         ASSERT_EQ(::chown(at.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
       }},
      {"root's record of the other user's bundle in their name", "io.kestrella.evil",
       [&](const fs::path& at) { write_text(at, record, static_cast<fs::perms>(0600)); }},
      {"a link to a record", "io.kestrella.evil",
       [&](const fs::path& at) {
         const fs::path elsewhere = root / "Users/nobody/record";
         write_text(elsewhere, record);
         fs::create_symlink(elsewhere, at);
       }},
      {"a record of the genuine property list under another label", "io.kestrella.other",
       [&](const fs::path& at) {
         write_text(at,
                    fmt_record((bundle / "Contents/Library/LaunchDaemons/io.kestrella.installer.plist").string(), 0),
                    static_cast<fs::perms>(0600));
       }},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.what);
    std::error_code ec;
    fs::remove(records / p.name, ec);
    p.make(records / p.name);
    start_supervisor();
    EXPECT_EQ(launchctl({"print", "system/" + p.name}), 113);
    EXPECT_FALSE(fs::exists(platform::mach_service_path(p.name)));
    // The genuine registration is loaded as before.
    EXPECT_EQ(genuine.status(), Status::requiresApproval);
    ::kill(supervisor, SIGTERM);
    ::waitpid(supervisor, nullptr, 0);
    supervisor = 0;
    fs::remove(records / p.name, ec);
  }
}

// Another user's flood of idle connections to the machine's supervisor:
// its connections past a small share are closed at once, the rest once
// they have sent nothing for a few seconds, and meanwhile root is answered
// and a kept-alive daemon that dies is started again.
TEST_F(SystemSupervisor, AnotherUsersIdleConnectionsNeitherSilenceRootNorStopJobs) {
  write_text(root / "Library/LaunchDaemons/io.kestrella.keeper.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>Label</key><string>io.kestrella.keeper</string>\n"
             "\t<key>ProgramArguments</key><array><string>/bin/sleep</string><string>600</string></array>\n"
             "\t<key>KeepAlive</key><true/>\n\t<key>ThrottleInterval</key><integer>1</integer>\n"
             "</dict>\n</plist>\n");
  // Far fewer descriptors than the flood's connections.
  start_supervisor(022, 256);
  auto keeper_pid = [&] {
    const std::string out = launchctl_output({"print", "system/io.kestrella.keeper"});
    const auto at = out.find("pid = ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 6);
  };
  ASSERT_TRUE(wait_until([&] { return keeper_pid() > 0; }));
  const pid_t first = keeper_pid();

  // The other user opens 1,500 connections and holds them; it reports how
  // many it made, then once every one of them was closed by the supervisor.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::string control = service_manager::system_control_socket_path();
  const pid_t flood = ::fork();
  if (flood == 0) {
    ::close(report[0]);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kestrella_testing::kOtherUser) != 0 ||
        ::setuid(kestrella_testing::kOtherUser) != 0) {
      ::_exit(255);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, control.c_str(), control.size() + 1);
    std::vector<pollfd> held;
    for (int i = 0; i < 1500; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        continue;
      }
      held.push_back(pollfd{fd, POLLIN, 0});
    }
    const std::string made = std::to_string(held.size()) + "\n";
    [[maybe_unused]] auto w = ::write(report[1], made.data(), made.size());
    // Each is closed when reading it gives its end.
    std::size_t open = held.size();
    while (open > 0) {
      if (::poll(held.data(), held.size(), -1) <= 0) continue;
      for (pollfd& p : held) {
        if (p.fd < 0 || p.revents == 0) continue;
        char c = 0;
        if (::read(p.fd, &c, 1) <= 0) {
          ::close(p.fd);
          p.fd = -1;
          --open;
        }
      }
    }
    [[maybe_unused]] auto d = ::write(report[1], "closed\n", 7);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string reported;
  auto read_report = [&](std::size_t lines) {
    return wait_until([&] {
      pollfd p{report[0], POLLIN, 0};
      char buffer[64];
      while (::poll(&p, 1, 0) == 1) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n <= 0) break;
        reported.append(buffer, static_cast<std::size_t>(n));
      }
      return static_cast<std::size_t>(std::count(reported.begin(), reported.end(), '\n')) >= lines;
    });
  };
  ASSERT_TRUE(read_report(1));
  EXPECT_GT(std::atoi(reported.c_str()), 1000) << reported;

  // Root is answered, and a daemon that dies comes back.
  EXPECT_EQ(launchctl({"print", "system"}), 0);
  ::kill(first, SIGKILL);
  EXPECT_TRUE(wait_until([&] {
    const pid_t now = keeper_pid();
    return now > 0 && now != first;
  }));
  // None of the other user's connections stays.
  EXPECT_TRUE(read_report(2)) << reported;
  ::kill(flood, SIGKILL);
  ::waitpid(flood, nullptr, 0);
  ::close(report[0]);
}

// Before the user at the console first launches the application (or after
// an uninstall), another user could register the helper's label from a
// second root-owned copy of the bundle (a build's own, say): every launch of
// the application would then be refused, and an administrator's approval
// would run the other copy's helper. Registering is for root, the user at
// the console and administrators; whoever asks the status of a bundle whose
// label another copy holds is told so.
TEST_F(SystemSupervisor, AnotherUserCannotRegisterTheHelperFromASecondCopyOfTheBundle) {
  const std::string label = "io.kestrella.installer";
  const std::string plist = label + ".plist";
  const uid_t console = 4243;
  write_service(bundle, label);
  const fs::path copy = root / "build/Kestrella.app";
  write_service(copy, label);
  ::setenv("PLATFORM_CONSOLE_USER", std::to_string(console).c_str(), 1);
  start_supervisor();
  const AppService genuine = AppService::daemon(plist, bundle.string());
  const AppService second = AppService::daemon(plist, copy.string());
  auto registers = [](const AppService& service, uid_t uid) {
    return kestrella_testing::as_other_user([&] { return service.register_service() ? 0 : 1; }, uid) == 0;
  };
  // What the status request of the bundle at `app` says beside its status.
  auto status_note = [&](const fs::path& app) {
    auto reply =
        service_manager::call_supervisor(service_manager::system_control_socket_path(),
                                         {{"status", (app / "Contents/Library/LaunchDaemons" / plist).string()}, {}});
    return reply ? reply->err : std::string("no reply");
  };

  EXPECT_FALSE(registers(second, kestrella_testing::kOtherUser)) << "another user registered the second copy";
  EXPECT_EQ(second.status(), Status::notRegistered);
  EXPECT_EQ(genuine.status(), Status::notRegistered);

  // The copy registered by root: the application's status says which
  // bundle holds its label, and its own registration is refused.
  ASSERT_TRUE(registers(second, 0));
  EXPECT_EQ(genuine.status(), Status::notRegistered);
  const std::string note = status_note(bundle);
  EXPECT_NE(note.find("another bundle has registered this service: " +
                      (copy / "Contents/Library/LaunchDaemons" / plist).string()),
            std::string::npos)
      << note;
  EXPECT_FALSE(registers(genuine, console));
  ASSERT_TRUE(kestrella_testing::as_other_user([&] { return second.unregister_service() ? 0 : 1; }, console) == 0);

  // The user at the console registers the genuine bundle; approved, it is
  // the one that serves, and so it stays across a restart.
  ASSERT_TRUE(registers(genuine, console));
  EXPECT_FALSE(registers(second, kestrella_testing::kOtherUser));
  EXPECT_EQ(genuine.status(), Status::requiresApproval);
  EXPECT_EQ(launchctl({"approve", "system/" + label}), 0);
  EXPECT_EQ(genuine.status(), Status::enabled);
  EXPECT_TRUE(greet(label).starts_with("hello "));
  ::kill(supervisor, SIGTERM);
  ::waitpid(supervisor, nullptr, 0);
  supervisor = 0;
  start_supervisor();
  EXPECT_EQ(genuine.status(), Status::enabled);
  EXPECT_EQ(second.status(), Status::notRegistered);
  EXPECT_TRUE(status_note(copy).find("another bundle has registered this service: " + bundle.string()) !=
              std::string::npos);
}

// The resident size of `pid` in KiB from /proc, with plain system calls
// only (it runs in a forked watchdog); -1 when it cannot be read.
long resident_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[4096];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* at = std::strstr(text, "VmRSS:");
  return at == nullptr ? -1 : std::strtol(at + 6, nullptr, 10);
}

// What another user names to the machine's supervisor cannot hold it up or
// make it grow: a FIFO nobody writes, /dev/zero, a 1 GiB file and links
// into a private folder of the console user's, each asked as `status` and
// as `register` by uid 65534 (and the first three, in a bundle of root's,
// by the console user, whose files are read). While such a request is out,
// root and the console user are answered and the helper is started on
// demand; the supervisor keeps running at its size, and the reply says
// nothing of the console user's files (a file there and a missing one get
// the same answer).
TEST_F(SystemSupervisor, WhatAnotherUserNamesNeitherStallsNorGrowsNorShowsTheSupervisor) {
  const std::string label = "io.kestrella.installer";
  const uid_t console = 4243;
  write_service(bundle, label);
  // The console user's private copy of a bundle, in a folder only they may
  // enter.
  const fs::path home = root / "Users/console";
  write_service(home / "Private/Kestrella.app", label);
  const fs::path secret = home / "Private/Kestrella.app/Contents/Library/LaunchDaemons" / (label + ".plist");
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), console, console), 0);
  }
  ASSERT_EQ(::chown(home.c_str(), console, console), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // The other user's bundle, with what they name in it, and the same in a
  // bundle of root's (which the console user may have read).
  const fs::path theirs = root / "Users/nobody/Evil.app/Contents/Library/LaunchDaemons";
  const fs::path roots = root / "Applications/Odd.app/Contents/Library/LaunchDaemons";
  for (const fs::path& folder : {theirs, roots}) {
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "fifo.plist").c_str(), 0644), 0);
    { std::ofstream big(folder / "big.plist"); }
    fs::resize_file(folder / "big.plist", std::uintmax_t{1} << 30);
    fs::create_symlink("/dev/zero", folder / "zero.plist");
  }
  fs::create_symlink(secret, theirs / "peek.plist");
  fs::create_symlink(secret.parent_path() / "missing.plist", theirs / "miss.plist");
  for (const auto& entry : fs::recursive_directory_iterator(root / "Users/nobody")) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  }
  ASSERT_EQ(::chown((root / "Users/nobody").c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);

  ::setenv("PLATFORM_CONSOLE_USER", std::to_string(console).c_str(), 1);
  start_supervisor();
  const AppService genuine = AppService::daemon(label + ".plist", bundle.string());
  ASSERT_TRUE(genuine.register_service());
  ASSERT_EQ(launchctl({"approve", "system/" + label}), 0);
  ASSERT_TRUE(greet(label).starts_with("hello "));
  const long base = resident_kib(supervisor);
  ASSERT_GT(base, 0);
  const long limit = base + 50 * 1024;

  // True when `body`, run as `uid`, returned true within a generous time-out.
  auto answered = [](uid_t uid, const std::function<bool()>& body) {
    return kestrella_testing::as_other_user(
               [&] {
                 ::alarm(10);
                 return body() ? 0 : 1;
               },
               uid) == 0;
  };
  const std::string control = service_manager::system_control_socket_path();
  struct Case {
    uid_t uid;
    const char* command;
    const char* name;
  };
  const uid_t other = kestrella_testing::kOtherUser;
  const Case cases[] = {
      {other, "status", "fifo.plist"},
      {other, "register", "fifo.plist"},
      {other, "status", "zero.plist"},
      {other, "register", "zero.plist"},
      {other, "status", "big.plist"},
      {other, "register", "big.plist"},
      {other, "status", "peek.plist"},
      {other, "register", "peek.plist"},
      {other, "status", "miss.plist"},
      {other, "register", "miss.plist"},
      // The console user may register, so root's files are read for them.
      {console, "status", "fifo.plist"},
      {console, "register", "fifo.plist"},
      {console, "status", "zero.plist"},
      {console, "register", "zero.plist"},
      {console, "status", "big.plist"},
      {console, "register", "big.plist"},
  };
  std::map<std::string, std::string> replies;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.uid) + " " + c.command + " " + c.name;
    SCOPED_TRACE(what);
    if (supervisor == 0) start_supervisor();
    // The helper is not running, so the next caller has it started.
    const std::string before = greet(label);
    if (before.starts_with("hello ")) {
      const pid_t helper = std::stoi(before.substr(6));
      ::kill(helper, SIGKILL);
      ASSERT_TRUE(wait_until([&] { return ::kill(helper, 0) != 0; }));
    }
    // A watchdog: kills the supervisor once it is past the limit (no
    // machine should run out of memory for this test) and reports the
    // largest size it saw when told to stop.
    int stop[2], peak[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(peak), 0);
    const pid_t watched = supervisor;
    const pid_t watchdog = ::fork();
    if (watchdog == 0) {
      ::close(stop[1]);
      ::close(peak[0]);
      long largest = 0;
      for (;;) {
        largest = std::max(largest, resident_kib(watched));
        if (largest > limit) ::kill(watched, SIGKILL);
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 10) != 0) break;
      }
      [[maybe_unused]] auto w = ::write(peak[1], &largest, sizeof largest);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(peak[1]);

    // The other user's request, left out while the others ask.
    int reply_pipe[2], sent[2];
    ASSERT_EQ(::pipe(reply_pipe), 0);
    ASSERT_EQ(::pipe(sent), 0);
    const fs::path named = (c.uid == other ? theirs : roots) / c.name;
    const std::string request = service_manager::encode({{c.command, named.string()}, "/"});
    const pid_t hostile = ::fork();
    if (hostile == 0) {
      ::close(reply_pipe[0]);
      ::close(sent[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0) ::_exit(255);
      const int fd = connect_to(control);
      if (fd < 0) ::_exit(1);
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(2);
      [[maybe_unused]] auto s = ::write(sent[1], "s", 1);
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        [[maybe_unused]] auto w = ::write(reply_pipe[1], buffer, static_cast<std::size_t>(n));
      }
      ::_exit(0);
    }
    ::close(reply_pipe[1]);
    ::close(sent[1]);
    char byte = 0;
    ASSERT_EQ(::read(sent[0], &byte, 1), 1) << "the request was not sent";
    ::close(sent[0]);

    EXPECT_TRUE(answered(0, [] {
      return service_manager::call_supervisor(service_manager::system_control_socket_path(), {{"print", "system"}, {}})
          .has_value();
    })) << "root was not answered";
    EXPECT_TRUE(answered(console, [&] { return genuine.status() == Status::enabled; }))
        << "the console user was not answered";
    EXPECT_TRUE(answered(console, [&] { return greet(label).starts_with("hello "); }))
        << "the helper was not started on demand";

    // The other user's answer, when one comes.
    std::string reply;
    pollfd p{reply_pipe[0], POLLIN, 0};
    char buffer[4096];
    while (::poll(&p, 1, 10'000) == 1) {
      const ssize_t n = ::read(reply_pipe[0], buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(reply_pipe[0]);
    ::kill(hostile, SIGKILL);
    ::waitpid(hostile, nullptr, 0);
    ::close(stop[1]);
    long largest = 0;
    EXPECT_EQ(::read(peak[0], &largest, sizeof largest), static_cast<ssize_t>(sizeof largest));
    ::close(peak[0]);
    ::waitpid(watchdog, nullptr, 0);

    EXPECT_FALSE(reply.empty()) << "the other user got no answer";
    EXPECT_EQ(reply.find("Users/console"), std::string::npos) << reply;
    EXPECT_LE(largest, limit) << "the supervisor grew from " << base << " KiB";
    int status = 0;
    const bool ended = ::waitpid(supervisor, &status, WNOHANG) == supervisor;
    EXPECT_FALSE(ended) << "the supervisor ended";
    if (ended || largest > limit || reply.empty()) {
      // Stuck or gone: the next case gets a fresh one.
      if (!ended) {
        ::kill(supervisor, SIGKILL);
        ::waitpid(supervisor, nullptr, 0);
      }
      supervisor = 0;
    }
    // The link's own name aside, a file of the console user's and a
    // missing one get the same answer.
    std::string same = reply;
    for (const std::string name : {"peek.plist", "miss.plist"}) {
      for (auto at = same.find(name); at != std::string::npos; at = same.find(name)) same.replace(at, name.size(), "*");
    }
    replies[what] = same;
  }
  for (const std::string command : {" register ", " status "}) {
    EXPECT_EQ(replies[std::to_string(other) + command + "peek.plist"],
              replies[std::to_string(other) + command + "miss.plist"]);
  }
}

// Eight other users that hold every connection they may have, opening them
// again as they are closed, leave the user at the console connections of
// their own: each of the console user's requests is answered.
TEST_F(SystemSupervisor, OtherUsersHoldingEveryConnectionLeaveTheConsoleUserItsOwn) {
  const std::string label = "io.kestrella.installer";
  write_service(bundle, label);
  const uid_t console = 4243;
  ::setenv("PLATFORM_CONSOLE_USER", std::to_string(console).c_str(), 1);
  start_supervisor();
  const std::string control = service_manager::system_control_socket_path();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> holders;
  for (uid_t uid = kestrella_testing::kOtherUser; uid > kestrella_testing::kOtherUser - 8; --uid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
      ::alarm(120);  // never outlives a failed test for long
      std::array<pollfd, 16> held{};
      for (pollfd& p : held) p = pollfd{connect_to(control), POLLIN, 0};
      [[maybe_unused]] auto w = ::write(report[1], "r", 1);
      for (;;) {
        if (::poll(held.data(), held.size(), 1000) < 0) continue;
        for (pollfd& p : held) {
          char c = 0;
          if (p.fd >= 0 && p.revents == 0) continue;
          if (p.fd >= 0 && ::read(p.fd, &c, 1) > 0) continue;
          if (p.fd >= 0) ::close(p.fd);
          p.fd = connect_to(control);
          p.revents = 0;
        }
      }
    }
    holders.push_back(pid);
  }
  ::close(report[1]);
  std::size_t ready = 0;
  ASSERT_TRUE(wait_until([&] {
    pollfd p{report[0], POLLIN, 0};
    char buffer[8];
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::read(report[0], buffer, sizeof buffer);
      if (n <= 0) break;
      ready += static_cast<std::size_t>(n);
    }
    return ready >= holders.size();
  }));

  const AppService genuine = AppService::daemon(label + ".plist", bundle.string());
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    answered += kestrella_testing::as_other_user([&] { return genuine.status() == Status::notRegistered ? 0 : 1; },
                                                 console) == 0;
  }
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(launchctl({"print", "system"}), 0);
  for (const pid_t pid : holders) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(report[0]);
}

// A caller that never reads its reply keeps neither the connection nor the
// reply: it is closed a few seconds after the reply was ready. And a reply
// never repeats a whole request, so a big request makes no big reply.
TEST_F(SystemSupervisor, AnUnreadReplyIsDroppedAndNoReplyEchoesAWholeRequest) {
  // A job whose description is larger than a socket holds unread.
  const std::string big(450'000, 'x');  // within the largest property list read
  write_text(root / "Library/LaunchDaemons/io.kestrella.big.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>Label</key><string>io.kestrella.big</string>\n"
             "\t<key>ProgramArguments</key><array><string>/bin/true</string><string>" +
                 big + "</string></array>\n</dict>\n</plist>\n");
  start_supervisor();
  const std::string control = service_manager::system_control_socket_path();
  ASSERT_GT(launchctl_output({"print", "system/io.kestrella.big"}).size(), big.size());

  // Sends `request` as the other user and, without reading, waits for the
  // supervisor to close the connection; then reads what the connection
  // holds. 0 when it was closed, with the bytes read written to `sink`.
  const fs::path sink = root / "reply";
  auto ask_unread = [&](const service_manager::Request& request) {
    const std::string line = service_manager::encode(request);
    return kestrella_testing::as_other_user([&] {
      const int fd = connect_to(control);
      if (fd < 0) return 2;
      std::size_t sent = 0;
      while (sent < line.size()) {
        const ssize_t n = ::write(fd, line.data() + sent, line.size() - sent);
        if (n <= 0) return 3;
        sent += static_cast<std::size_t>(n);
      }
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 30'000) != 1) return 1;  // still held
      std::string got;
      char buffer[65536];
      ssize_t n = 0;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
      const int out = ::open(sink.c_str(), O_WRONLY | O_TRUNC);
      [[maybe_unused]] auto w = ::write(out, got.data(), got.size());
      ::close(out);
      return 0;
    });
  };
  write_text(sink, "");
  ASSERT_EQ(::chown(sink.c_str(), kestrella_testing::kOtherUser, kestrella_testing::kOtherUser), 0);
  EXPECT_EQ(ask_unread({{"print", "system/io.kestrella.big"}, "/"}), 0) << "an unread reply holds its connection";
  EXPECT_LT(fs::file_size(sink), big.size()) << "the unread reply was sent whole";

  const std::string huge(service_manager::MAX_LINE - 64, 'z');
  EXPECT_EQ(ask_unread({{huge}, "/"}), 0);
  const std::string reply = read_text(sink);
  EXPECT_LT(reply.size(), 8192u) << "the reply repeats the request";
  EXPECT_NE(reply.find("\"status\":64"), std::string::npos) << reply.substr(0, 300);
  EXPECT_EQ(launchctl({"print", "system"}), 0);

  // Nor does the working folder come back whole with a path made from it,
  // long as it may be (asked by root, who is told which path was not found).
  for (const std::size_t length : {std::size_t{4000}, std::size_t{900'000}}) {
    SCOPED_TRACE(length);
    const std::string folder = "/" + std::string(length, 'c');
    const auto got = service_manager::call_supervisor(control, {{"unregister", "io.kestrella.none.plist"}, folder});
    ASSERT_TRUE(got.has_value()) << got.error();
    const std::string text = got->out + got->err;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(std::string(65, 'c')), std::string::npos) << text.substr(0, 300);
  }
}

}  // namespace
