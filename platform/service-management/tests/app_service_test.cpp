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

}  // namespace
