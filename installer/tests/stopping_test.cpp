// The helper as the machine's supervisor runs it: registered from the
// bundle, started by its first caller, and stopped when its registration is
// taken away. A package that is being installed when that happens is
// installed whole and answered; nothing is left in the helper's staging.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "installer_fixture.hpp"
#include "platform_service_management/app_service.hpp"
#include "service_manager/paths.hpp"

namespace installer_test {
namespace stopping {
namespace {

using platform_service_management::AppService;
using platform_service_management::Status;

class SupervisedHelper : public ::testing::Test {
 protected:
  InstallerTree tree;
  pid_t supervisor = 0;

  void TearDown() override {
    if (supervisor > 0) {
      ::kill(supervisor, SIGTERM);
      ::waitpid(supervisor, nullptr, 0);
    }
  }

  // The bundle's own property list, the helper's errors kept beside the log.
  void install_plist() {
    std::string text = read_text(kestrella_testing::build_tree_path(INSTALLER_PLIST));
    text.insert(text.rfind("</dict>"),
                "\t<key>StandardErrorPath</key>\n\t<string>" + (tree.root / "helper.err").string() + "</string>\n");
    write_text(tree.contents / "Library/LaunchDaemons/io.kestrella.installer.plist", text);
  }

  void start_supervisor() {
    const std::string exe = kestrella_testing::build_tree_path(PLATFORM_BIN) + "/launchd-agent";
    const std::string err = (tree.root / "supervisor.err").string();
    supervisor = ::fork();
    if (supervisor == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(e, 2);
      ::execl(exe.c_str(), exe.c_str(), "--system", "--approve-all", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] {
      return AppService::daemon("io.kestrella.installer.plist", (tree.contents.parent_path()).string()).status() !=
             Status::unknown;
    })) << read_text(err);
  }
};

TEST_F(SupervisedHelper, UnregisteredMidInstallThePackageIsInstalledWholeAndNothingStaysStaged) {
  install_plist();
  start_supervisor();
  const AppService service = AppService::daemon("io.kestrella.installer.plist", tree.contents.parent_path().string());
  ASSERT_TRUE(service.register_service());
  ASSERT_EQ(service.status(), Status::enabled);

  // A package of 150 files, signed by the maker.
  const fs::path payload = tree.root / "tmp/payload";
  for (int i = 0; i < 150; ++i) {
    write_text(payload / "Library/Kestrella/files" / ("file-" + std::to_string(i)), std::string(4096, 'k'));
  }
  auto files = platform_pkg::read_tree(payload.string());
  ASSERT_TRUE(files) << files.error();
  const fs::path package = tree.root / "tmp/Kestrella-2.0.pkg";
  const std::string info =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>identifier</key><string>io.kestrella.app"
      "</string><key>version</key><string>2.0</string></dict></plist>";
  ASSERT_TRUE(platform_pkg::write_package(package.string(), info, *files, tree.key.secret_key));

  // The installer holds until the test lets it go, so the helper is stopped
  // while the package is being installed.
  const fs::path started = tree.root / "tmp/installer-started";
  const fs::path go = tree.root / "tmp/installer-go";
  const fs::path installer = tree.root / "usr/sbin/installer";
  const std::string real = fs::read_symlink(installer).string();
  fs::remove(installer);
  write_text(installer,
             "#!/bin/sh\n: > '" + started.string() + "'\nwhile [ ! -e '" + go.string() +
                 "' ]; do sleep 0.05; done\nexec '" + real + "' \"$@\"\n",
             static_cast<fs::perms>(0755));

  const fs::path out = tree.root / "tmp/run.out";
  const std::string probe = (tree.contents / "MacOS/Kestrella").string();
  const std::string request = nlohmann::json{{"call", "runPackage"}, {"packagePath", package.string()}}.dump();
  const pid_t caller = ::fork();
  if (caller == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::alarm(120);  // a helper that never answers fails the test instead of hanging it
    ::execl(probe.c_str(), probe.c_str(), request.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << read_text(tree.root / "helper.err");

  // Root takes the registration away while the package is on its way in.
  ASSERT_TRUE(service.unregister_service());
  EXPECT_EQ(service.status(), Status::notRegistered);
  write_text(go, "");
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << read_text(out);
  EXPECT_EQ(read_text(out), "{\"id\":1,\"success\":true}\n") << tree.log();

  // Every file is there, with the receipt; the helper ended after its
  // answer and left nothing staged.
  std::size_t installed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tree.root / "Library/Kestrella/files", ec)) {
    installed += fs::file_size(entry.path()) == 4096 ? 1 : 0;
  }
  EXPECT_EQ(installed, 150u);
  EXPECT_EQ(platform_pkg::installed_version("io.kestrella.app"), std::optional<std::string>("2.0"));
  EXPECT_TRUE(wait_until([&] { return tree.log().find("Installer stopped") != std::string::npos; })) << tree.log();
  for (const auto& entry : fs::directory_iterator(tree.root / "var/run/kestrella-installer", ec)) {
    EXPECT_FALSE(fs::is_directory(entry.symlink_status())) << "left in staging: " << entry.path();
  }
}

}  // namespace
}  // namespace stopping
}  // namespace installer_test
