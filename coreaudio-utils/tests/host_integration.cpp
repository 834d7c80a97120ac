// Against a real audio host process (private socket, config and
// PLATFORM_ROOT): the helpers enumerate its devices and change its default
// output device, and the monitors in this process hear what changes there,
// whether this process or the host's control CLI made the change.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio_utils/device_monitor.hpp"
#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/volume_monitor.hpp"
#include "kestrella_testing/build_tree.hpp"

// The fixture writes a JSON config into a temporary directory, spawns the host on it and waits
// until the host's socket accepts a connection. Only then does it export AUDIOHOST_SOCKET to this
// process, ahead of the test body. The test is one ordered scenario in which later steps rely on
// the default device and device list left by earlier ones. Control commands run synchronously
// through the shell, while monitor events are polled from receivers under a deadline.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using coreaudio_utils::device_monitor::DeviceListMonitor;
using coreaudio_utils::device_monitor::DeviceMonitor;
using coreaudio_utils::volume_monitor::VolumeEvent;
using coreaudio_utils::volume_monitor::VolumeMonitor;
namespace ctl = coreaudio_utils::devices::control;
namespace en = coreaudio_utils::devices::enumeration;
namespace props = coreaudio_utils::devices::properties;

// Runs the predicate repeatedly, so it must tolerate being called again after returning false.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check, so a condition that came true during the final sleep still counts and a zero
  // timeout still tests once.
  return pred();
}

// The next value the receiver yields within the time limit.
template <typename Receiver>
auto next(Receiver& receiver, std::chrono::milliseconds timeout = 10s) {
  using Value = std::decay_t<decltype(*receiver.try_recv())>;
  std::optional<Value> value;
  eventually(
      [&] {
        // Receiving consumes the event, so it is kept in `value`. The predicate turns true on the
        // first one, leaving later events queued for the next call.
        if (auto got = receiver.try_recv()) value.emplace(std::move(*got));
        return value.has_value();
      },
      timeout);
  // Empty after a timeout, which makes a comparison with an expected id fail instead of hanging
  // the test.
  return value;
}

bool can_connect(const std::string& path) {
  // If no descriptor is available, connect fails on -1 and the probe simply reports false.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Two devices have hardware transports and one is virtual, hence the 2 physical and 3 total
// outputs the test expects. Transport codes are four characters, so "usb " needs its trailing
// space.
constexpr const char* kConfig = R"({
  "devices": [
    {"uid": "HOST-SPEAKERS", "name": "Host Speakers", "transport": "bltn"},
    {"uid": "HOST-DAC", "name": "Host DAC", "manufacturer": "Host Maker", "transport": "usb "},
    {"uid": "HOST-LOOP", "name": "Host Loopback", "transport": "virt"}
  ],
  "default_output": "HOST-SPEAKERS"
})";

class AudioHostIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; the removal below clears leftovers from an
    // earlier process with the same id.
    root_ = fs::temp_directory_path() / ("coreaudio-utils-host-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    socket_ = (root_ / "host.sock").string();
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the host starts.
    std::ofstream(root_ / "config.json") << kConfig;

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      // Inherited values are dropped so the child doesn't see a second, conflicting PLATFORM_ROOT
      // beside the one appended below.
      if (!entry.starts_with("PLATFORM_ROOT=") && !entry.starts_with("AUDIOHOST_SOCKET=")) {
        environment.push_back(entry);
      }
    }
    environment.push_back("PLATFORM_ROOT=" + root_.string());
    std::vector<std::string> argv = {kestrella_testing::build_tree_path(AUDIO_HOST_BIN),
                                     "--socket",
                                     socket_,
                                     "--config",
                                     (root_ / "config.json").string(),
                                     "--no-plugins"};
    // These hold raw pointers into the strings of `argv` and `environment`, which must stay
    // unmodified until the spawn. Both arrays need a terminating null.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&host_, args[0], nullptr, nullptr, args.data(), envp.data()), 0);
    ASSERT_TRUE(eventually([&] { return can_connect(socket_); })) << "audio-host did not come up";
    ::setenv("AUDIOHOST_SOCKET", socket_.c_str(), 1);
  }

  void TearDown() override {
    ::unsetenv("AUDIOHOST_SOCKET");
    // With host_ still -1, kill would signal every process this user may signal.
    if (host_ > 0) {
      ::kill(host_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      // Zero means the child is still running. Its pid or an error ends the loop; after 10 s it is
      // killed and reaped with a blocking wait.
      while (::waitpid(host_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(host_, SIGKILL);
          ::waitpid(host_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(2ms);
      }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // audiohostctl against this host; its exit status.
  int audiohostctl(const std::string& arguments) {
    // `arguments` reaches the shell as is, so callers quote it themselves, as the JSON for `add`
    // does.
    const std::string command = kestrella_testing::build_tree_path(AUDIOHOSTCTL_BIN) + " --socket '" + socket_ + "' " +
                                arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path root_;
  std::string socket_;
  pid_t host_ = -1;
};

TEST_F(AudioHostIntegration, DevicesDefaultDeviceAndMonitorsAcrossProcesses) {
  // Enumeration sees the host's simulated devices.
  const auto physical = en::get_physical_output_devices({}).value();
  ASSERT_EQ(physical.size(), 2u);
  EXPECT_EQ(physical[0].uid, "HOST-SPEAKERS");
  EXPECT_TRUE(physical[0].is_default);
  EXPECT_EQ(physical[1].name, "Host DAC");
  EXPECT_EQ(physical[1].manufacturer, "Host Maker");
  EXPECT_EQ(en::get_all_output_devices().value().size(), 3u);

  // Monitors start before the first change, since they have to be listening when it happens.
  auto defaults = DeviceMonitor::start_monitoring();
  auto [added, removed] = DeviceListMonitor::start_monitoring_with_removals();

  // This process makes the DAC the default; the monitor here hears it.
  ASSERT_TRUE(ctl::set_default_output_device_uid_with_retry("HOST-DAC", 3, 100).has_value());
  // Kept for the removal check, because this uid no longer resolves once the device is gone.
  const AudioObjectID dac = props::get_device_id_by_uid("HOST-DAC").value();
  EXPECT_EQ(next(defaults), dac);
  EXPECT_EQ(ctl::get_default_output_device_uid(), "HOST-DAC");

  // The host's CLI changes it back "from outside".
  ASSERT_EQ(audiohostctl("default HOST-SPEAKERS"), 0);
  EXPECT_EQ(next(defaults), props::get_device_id_by_uid("HOST-SPEAKERS").value());

  // Volume changed outside is heard by a volume monitor on the device.
  auto [volume, volume_events] = VolumeMonitor::start_monitoring();
  // The DAC is no longer the default here; the monitor watches the device it is given.
  ASSERT_TRUE(volume->switch_device(dac, false).has_value());
  ASSERT_EQ(audiohostctl("volume HOST-DAC 0.3"), 0);
  const auto change = next(volume_events);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(*change, VolumeEvent(VolumeEvent::Volume{dac, 0.3f}));

  // Unplugging the DAC reaches the device-list monitor as a removal, and
  // plugging one in as an addition.
  ASSERT_EQ(audiohostctl("remove HOST-DAC"), 0);
  EXPECT_EQ(next(removed), dac);
  ASSERT_EQ(audiohostctl(R"(add '{"uid": "HOST-USB-2", "name": "Second DAC"}')"), 0);
  const auto plugged = next(added);
  ASSERT_TRUE(plugged.has_value());
  EXPECT_EQ(props::get_device_uid_from_id(*plugged), "HOST-USB-2");
  EXPECT_EQ(props::get_device_id_by_uid("HOST-DAC"), std::nullopt);
  volume.reset();
}

}  // namespace
