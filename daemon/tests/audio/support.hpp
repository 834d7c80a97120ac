#pragma once
// Shared pieces of the audio tests: a server context whose pushes and save
// requests can be read back (the daemon tests' shared probe), a private ring,
// and a runtime to run coroutines.

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_ring/buffer.hpp"
#include "kestrella_async/broadcast.hpp"
#include "kestrella_async/channel.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "platform_coreaudio/testing.hpp"
#include "support/server_context.hpp"

namespace audio_test {

namespace net = kestrella_daemon::network;
namespace shared = kestrella_daemon::state::shared;
using platform::testing::InProcessAudioSystem;

inline std::string unique_ring_name() {
  static std::atomic<int> counter{0};
  return "/kestrella_audio_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

inline audio_ring::buffer::SharedMemoryRingBuffer make_ring() {
  auto ring = audio_ring::buffer::SharedMemoryRingBuffer::create(unique_ring_name());
  if (!ring) throw std::runtime_error("ring creation failed");
  return std::move(*ring);
}

// The shared server-context probe, with a runtime for coroutines, the
// plug-in's re-attachment signal and, unless asked otherwise, a private ring.
class TestContext : public daemon_test::ServerContextProbe {
 public:
  explicit TestContext(bool with_ring = true) {
    context.notify.reattach_ack = std::make_shared<kestrella_async::Notify>();
    if (with_ring) context.state.set_ring_buffer(make_ring());
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  shared::RingBuffer& ring() { return *context.state.ring_slot()->ring; }

 private:
  kestrella_async::Runtime runtime_{kestrella_async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

// A fresh in-process machine with the given devices for each test.
class MachineTest : public ::testing::Test {
 protected:
  void TearDown() override { InProcessAudioSystem::reset(); }
  static void machine(std::vector<platform::hal::DeviceConfig> devices, std::string default_uid = {}) {
    platform::hal::SystemConfig config;
    config.devices = std::move(devices);
    config.default_output_uid = std::move(default_uid);
    InProcessAudioSystem::reset(config);
  }
};

inline platform::hal::DeviceConfig device(std::string uid, UInt32 transport = kAudioDeviceTransportTypeUSB) {
  platform::hal::DeviceConfig config;
  config.name = uid + " name";
  config.uid = std::move(uid);
  config.transport = transport;
  return config;
}

inline bool contains(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& line : lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace audio_test
