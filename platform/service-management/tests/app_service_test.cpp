// The system supervisor as the application meets it: registering its
// service, an administrator approving it, and the service started on demand
// by its first caller, with the listening socket handed over.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestrella_testing/build_tree.hpp"
#include "kestrella_testing/other_user.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/launch.h"
#include "platform_service_management/app_service.hpp"
#include "service_manager/paths.hpp"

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

  void start_supervisor() {
    const std::string exe = BIN + "/launchd-agent";
    supervisor = ::fork();
    if (supervisor == 0) {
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

  const Step after[] = {
      {"unregistering the helper", genuine, false},
      {"registering the helper again", genuine, true},
      {"their own bundle while the helper holds the label", AppService::daemon(plist, theirs.string()), true},
  };
  for (const Step& step : after) {
    EXPECT_EQ(as_other(step.service, step.registering), 1) << step.what;
    EXPECT_EQ(genuine.status(), Status::enabled) << step.what;
    EXPECT_EQ(greet(label), serving) << step.what;
  }

  // A user at the console registers the genuine bundle as the application
  // does, and only they (or root) may take it back.
  ASSERT_TRUE(genuine.unregister_service());
  EXPECT_EQ(as_other(genuine, true), 0);
  EXPECT_EQ(genuine.status(), Status::requiresApproval);
  EXPECT_EQ(as_other(genuine, false), 0);
  EXPECT_EQ(genuine.status(), Status::notRegistered);
}

}  // namespace
