// The launch's component checks against the stand-in: the service
// supervisor's answers through "/bin/launchctl" and the audio host's
// device list.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrella_e2e/process.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/component_status.hpp"

namespace {

using namespace std::chrono_literals;
using kestrella_e2e::Stack;
using kestrella_ui::ComponentStatus;

// Points this process's fixed paths and audio calls at a stack's tree.
class StackEnvironment {
 public:
  // The old values are saved before anything is overwritten, so the destructor can put them back.
  // The settings are process-wide, so two of these alive at once must be destroyed in reverse
  // order of creation.
  explicit StackEnvironment(const Stack& stack) {
    for (const char* name : {"PLATFORM_ROOT", "AUDIOHOST_SOCKET", "HOME"}) {
      const char* value = std::getenv(name);
      // Copied into a string at once, since a later setenv may invalidate the pointer getenv
      // returned. nullopt records a variable that was unset, as distinct from one set to an empty
      // string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("PLATFORM_ROOT", stack.root().c_str(), 1);
    ::setenv("AUDIOHOST_SOCKET", stack.host_socket().c_str(), 1);
    ::setenv("HOME", stack.home().c_str(), 1);
  }
  // A variable that was unset before is removed again, not left behind as an empty string.
  ~StackEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

int launchctlStatus(Stack& stack, const std::vector<std::string>& args) {
  std::vector<std::string> argv{(kestrella_e2e::binaries::platform_bin() / "launchctl").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return kestrella_e2e::run(argv, stack.env(), stack.root() / "out", 15s).status;
}

TEST(ComponentChecksOnTheStandIn, DaemonRunningFollowsTheSupervisor) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state(nlohmann::json::object());
  ASSERT_TRUE(stack.start_host());
  // Declared after the stack, so it is destroyed first and the variables are restored before the
  // stack goes.
  StackEnvironment env(stack);

  // No supervisor: launchctl exits 5.
  EXPECT_EQ(launchctlStatus(stack, {"print", "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon"}), 5);
  EXPECT_FALSE(ComponentStatus::isDaemonRunning());
  EXPECT_FALSE(ComponentStatus::isDaemonInstalled());
  EXPECT_FALSE(ComponentStatus::isLaunchAgentInstalled());

  ASSERT_TRUE(stack.start_supervised_daemon());
  EXPECT_TRUE(ComponentStatus::isDaemonRunning());
  EXPECT_TRUE(ComponentStatus::isDaemonInstalled());
  EXPECT_TRUE(ComponentStatus::isLaunchAgentInstalled());
  EXPECT_TRUE(ComponentStatus::hasDaemonState());

  // Unloaded job: launchctl exits 113.
  const std::string target = "gui/" + std::to_string(::getuid()) + "/io.kestrella.daemon";
  // Must succeed: with the job still loaded, the two checks below would not be testing an unloaded
  // one.
  ASSERT_EQ(launchctlStatus(stack, {"bootout", target}), 0);
  EXPECT_EQ(launchctlStatus(stack, {"print", target}), 113);
  EXPECT_FALSE(ComponentStatus::isDaemonRunning());
}

TEST(ComponentChecksOnTheStandIn, DeviceAvailableWithThePlugInOnly) {
  {
    // Each block has its own stack and environment, so the first one's variables are restored
    // before the second saves them.
    Stack stack(kestrella_e2e::one_device_machine("spk"));
    stack.write_saved_state(nlohmann::json::object());
    ASSERT_TRUE(stack.start_host());
    ASSERT_TRUE(stack.start_daemon());
    StackEnvironment env(stack);
    EXPECT_TRUE(ComponentStatus::isDriverPresent());
    EXPECT_TRUE(ComponentStatus::isDriverInstalled());
    ASSERT_TRUE(kestrella_e2e::wait_until([] { return ComponentStatus::isDeviceAvailable(); }, 15s));

    // A device whose UID cannot be read is skipped; the search goes on.
    const auto failed = stack.hostctl({"fail", "--target", "spk", "--selector", "uid ", "--count", "-1"});
    // The fault must be in place, or the next check would pass without testing the skip.
    ASSERT_TRUE(failed.is_object()) << failed.dump();
    EXPECT_TRUE(ComponentStatus::isDeviceAvailable());
    // Every UID unreadable: nothing matches.
    stack.hostctl({"fail", "--target", "*", "--selector", "uid ", "--count", "-1"});
    // The same call returned true just above, so false here comes from the wider fault.
    EXPECT_FALSE(ComponentStatus::isDeviceAvailable());
  }
  {
    Stack stack(kestrella_e2e::one_device_machine("spk"));
    ASSERT_TRUE(stack.start_host({"--no-plugins"}));
    StackEnvironment env(stack);
    EXPECT_FALSE(ComponentStatus::isDeviceAvailable());
  }
}

}  // namespace
