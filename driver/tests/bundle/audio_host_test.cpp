// The plug-in inside the platform's real audio host process: installed in
// the host's HAL folder, its device shows up in the system's device list and
// goes away when the application is deleted.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bundle_support.hpp"
#include "kestrella_testing/build_tree.hpp"

#if defined(AUDIO_HOST_BIN) && defined(AUDIOHOSTCTL_BIN)

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the child the
// LSAN_OPTIONS set just before.
extern char** environ;

namespace {

using namespace driver_bundle_test;

class InAudioHost : public BundleFixture {
 protected:
  void TearDown() override {
    // The initial -1 must not reach kill, which would then signal every process it may. Waiting
    // for the child reaps it before the base fixture tears down.
    if (host_ > 0) {
      kill(host_, SIGTERM);
      int status = 0;
      waitpid(host_, &status, 0);
    }
    BundleFixture::TearDown();
  }

  void start_host() {
    socket_ = (root_ / "host.sock").string();
    // The host dlopen()s the plug-in, whose threads use the module's dynamic
    // TLS: the same leak-checker settings as this process (sanitizer_options.cpp).
    const fs::path suppressions = root_ / "lsan.supp";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // host starts.
    std::ofstream(suppressions) << "leak:_dl_resize_dtv\nleak:_dl_allocate_tls\n";
    ::setenv("LSAN_OPTIONS", ("use_tls=0:suppressions=" + suppressions.string()).c_str(), 1);
    // Has to be a named variable, because argv points into its characters until the spawn.
    const std::string bin = kestrella_testing::build_tree_path(AUDIO_HOST_BIN);
    std::array<char*, 4> argv{const_cast<char*>(bin.c_str()), const_cast<char*>("--socket"), socket_.data(), nullptr};
    ASSERT_EQ(posix_spawn(&host_, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The socket file may exist before the host answers, so a valid reply is required too.
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket_) && list().is_object(); }));
  }

  // Parsing runs without exceptions: empty or broken output gives a discarded value, for which
  // is_object() is false, so callers can simply poll.
  nlohmann::json list() {
    const std::string command =
        kestrella_testing::build_tree_path(AUDIOHOSTCTL_BIN) + " --socket " + socket_ + " --json list 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    std::array<char, 4096> chunk{};
    while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    pclose(pipe);
    return nlohmann::json::parse(out, nullptr, false);
  }

  // Gives null both when there is no usable reply and when no listed device has the UID.
  nlohmann::json kestrella_device() {
    const auto reply = list();
    if (!reply.is_object()) return nullptr;
    for (const auto& d : reply.value("devices", nlohmann::json::array()))
      if (d.value("uid", std::string()) == "io.kestrella.device") return d;
    return nullptr;
  }

  pid_t host_ = -1;
  std::string socket_;
};

TEST_F(InAudioHost, DeviceFollowsTheApplicationBundle) {
  install_app();
  fs::copy(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR),
           root_ / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver", fs::copy_options::recursive);
  // The plug-in is copied into the HAL folder before the host starts.
  start_host();
  ASSERT_TRUE(wait_until([&] { return kestrella_device().is_object(); }));
  const auto device = kestrella_device();
  EXPECT_EQ(device.value("name", std::string()), "Kestrella");
  EXPECT_EQ(device.value("nominal_rate", 0.0), 48000.0);
  EXPECT_TRUE(device.value("alive", false));

  // Deletes only the application while the host keeps running; the device has to disappear without
  // a restart.
  fs::remove_all(app_bundle());
  EXPECT_TRUE(wait_until([&] { return kestrella_device().is_null(); }));
}

// Differs from the test above in leaving out install_app, so the plug-in is present but its
// application is not.
TEST_F(InAudioHost, NoDeviceWithoutTheApplication) {
  fs::copy(kestrella_testing::build_tree_path(KESTRELLA_DRIVER_BUNDLE_DIR),
           root_ / "Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver", fs::copy_options::recursive);
  start_host();
  const auto reply = list();
  ASSERT_TRUE(reply.is_object());
  // A filled list shows that the host does report devices, which gives the missing one its
  // meaning.
  EXPECT_FALSE(reply.value("devices", nlohmann::json::array()).empty()) << "the simulated devices are listed";
  EXPECT_TRUE(kestrella_device().is_null());
}

}  // namespace

#endif
