// The master volume row's model against the real daemon: a volume key on
// the virtual device (a property write through the audio host) expands the
// row with the new value and collapses it 2 s later; a change shortly
// after the model's own send does not expand it; polling asks the daemon
// only while the user holds the row open and the interface is connected.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include <cstring>

#include "../support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/state/master_volume_view_model.hpp"
#include "kestrella_ui/state/volume_manager.hpp"
#include "stack_ui.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Json;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using namespace std::chrono_literals;

constexpr const char* kMasterVolumeDevice = "io.kestrella.device";

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    std::uint32_t group = std::uint32_t(bytes[i]) << 16;
    if (i + 1 < size) group |= std::uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < size) group |= bytes[i + 2];
    for (std::size_t k = 0; k < 4; ++k) out += k <= size - i ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// What the system's volume keys do: the virtual device's output volume
// written through the audio host, which hands it to the plug-in.
bool pressVolumeKeys(Stack& stack, float volume) {
  const Json list = stack.hostctl({"list"});
  Json device;
  for (const auto& d : list.value("devices", Json::array())) {
    if (d.value("uid", std::string()) == kMasterVolumeDevice) device = d;
  }
  if (!device.is_object()) return false;
  auto host = LineClient::connect(stack.host_socket());
  if (!host) return false;
  std::uint8_t bytes[sizeof volume];
  std::memcpy(bytes, &volume, sizeof volume);
  constexpr std::uint32_t kVolumeScalar = 0x766f6c6d;  // 'volm'
  constexpr std::uint32_t kScopeOutput = 0x6f757470;   // 'outp'
  const auto reply = host->request({{"id", 1},
                                    {"op", "set"},
                                    {"object", device["id"]},
                                    {"address", {kVolumeScalar, kScopeOutput, 0}},
                                    {"qualifier", Json::object()},
                                    {"data", base64(bytes, sizeof bytes)},
                                    {"hw", false}});
  return reply && reply->value("status", -1) == 0;
}

struct MasterVolumeUi : StackUi {
  using StackUi::StackUi;
};

TEST(MasterVolumeE2E, ExternalChangesExpandOwnSendsDoNotAndPollingFollowsTheUser) {
  Stack stack(kestrella_e2e::one_device_machine("spk"));
  stack.write_saved_state({{"output_device", "spk"}});
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  ASSERT_TRUE(kestrella_e2e::wait_until([&] { return stack.daemon_log_has("VolumeMonitor now watching device"); }, 10s))
      << stack.daemon_log();
  // The plug-in takes the output device's volume when it registers, so a key
  // pressed before that is overwritten on purpose; on a busy machine the
  // registration can come seconds after the daemon watches the device.
  ASSERT_TRUE(kestrella_e2e::wait_until(
      [&] { return stack.driver_log_has("Driver IPC: Connected to daemon successfully"); }, 30s))
      << stack.driver_log();
  MasterVolumeUi ui(stack);
  ASSERT_TRUE(ui.connect());
  MasterVolumeViewModel model(&ui.state);
  // Created: the values there are open nothing (it opens under the pointer).
  EXPECT_FALSE(model.isExpanded());
  // The values in the first second after the connection are the daemon's
  // as they were, not a change from outside: the keys come after it.
  QElapsedTimer connected;
  connected.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected.elapsed() > 1200; }, 5000));

  // A volume key from outside: the row opens at 0.3 and closes 2 s later.
  ASSERT_TRUE(pressVolumeKeys(stack, 0.3f));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.isExpanded(); }, 15000)) << stack.daemon_log();
  EXPECT_NEAR(model.sliderValue(), 0.3, 1e-6);
  QElapsedTimer open;
  open.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !model.isExpanded(); }, 15000));
  EXPECT_GE(open.elapsed(), 1500);
  EXPECT_FALSE(model.isPolling());

  // The model's own send, then a key soon after: the slider moves, the row
  // stays closed.
  QElapsedTimer sinceSend;
  sinceSend.start();
  model.setVolume(0.6);
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(ui.state.masterVolume() - 0.6f) < 1e-6f; }, 15000));
  ASSERT_TRUE(pressVolumeKeys(stack, 0.45f));
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::abs(model.sliderValue() - 0.45) < 1e-6; }, 15000));
  // Only meaningful when the push came within the second after the send.
  if (sinceSend.elapsed() < 1000) {
    EXPECT_FALSE(model.isExpanded()) << sinceSend.elapsed() << " ms after the send";
  }

  // Held open by the user: the daemon is asked every 100 ms, which keeps
  // the state right even when its pushes are not looked at.
  model.expand();
  EXPECT_TRUE(model.isPolling());
  QTest::qWait(1200);
  ui.state.setMasterVolume(0.9f);  // wrong on purpose: the next poll mends it
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(ui.state.masterVolume() - 0.45f) < 1e-6f; }, 15000));
  model.collapse();
  EXPECT_FALSE(model.isPolling());
  EXPECT_FALSE(model.isExpanded());
}

}  // namespace
