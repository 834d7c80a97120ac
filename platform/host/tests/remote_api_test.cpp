// The audio-object, audio-queue and power functions against a real audio
// host process, changed from outside by the control CLI.

#include <mutex>
#include <set>

#include "host_fixture.hpp"
#include "platform/power.h"
#include "platform_audio_util/levels.hpp"
#include "platform_audio_util/wav.hpp"

namespace {

using namespace host_test;
using namespace platform_test;

// Gathers property notifications for a test to search. Notifications may arrive on another thread
// than the test's, so `proc` and `saw` both take the mutex. The object's address is the listener's
// client data, so it has to outlive every registration made with it.
struct RemoteListenerLog {
  std::mutex mutex;
  std::vector<std::pair<AudioObjectID, AudioObjectPropertyAddress>> calls;
  // One notification can carry several changed addresses; each becomes its own entry under the
  // same object id.
  static OSStatus proc(AudioObjectID id, UInt32 n, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* self = static_cast<RemoteListenerLog*>(data);
    std::lock_guard lock(self->mutex);
    for (UInt32 i = 0; i < n; ++i) self->calls.emplace_back(id, addresses[i]);
    return 0;
  }
  // Matches object, selector and element but not scope. Entries stay until `calls` is cleared, so
  // a second wait for the same property needs a clear first.
  bool saw(AudioObjectID id, AudioObjectPropertySelector selector, AudioObjectPropertyElement element = 0) {
    std::lock_guard lock(mutex);
    for (auto& [eid, a] : calls) {
      if (eid == id && a.mSelector == selector && a.mElement == element) return true;
    }
    return false;
  }
};

TEST_F(HostTest, ListenersInAnotherProcessHearDefaultDeviceListAndVolumeChanges) {
  start_host();
  RemoteListenerLog log;
  auto dout = address(kAudioHardwarePropertyDefaultOutputDevice);
  auto devs = address(kAudioHardwarePropertyDevices);
  // The address, function and client data together identify a registration, so the removals at the
  // end of the test repeat exactly these arguments.
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &dout, &RemoteListenerLog::proc, &log), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devs, &RemoteListenerLog::proc, &log), 0);
  const AudioObjectID speakers = translate_uid("BuiltInSpeakerDevice");
  ASSERT_NE(speakers, 0u);
  auto volm = address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(speakers, &volm, &RemoteListenerLog::proc, &log), 0);
  const AudioObjectID headphones = translate_uid("BT-HEADPHONES-01");
  auto vmvc = address(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput, 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(headphones, &vmvc, &RemoteListenerLog::proc, &log), 0);

  // Default device change from outside.
  EXPECT_EQ(ctl({"default", "USB-DAC-0001"}).first, 0);
  // The command's exit status only shows that the change was accepted; the notification reaches
  // this process separately, hence the polling. Object 1 is kAudioObjectSystemObject.
  EXPECT_TRUE(eventually([&] { return log.saw(1, kAudioHardwarePropertyDefaultOutputDevice); }));
  EXPECT_EQ(read<AudioObjectID>(1, dout), translate_uid("USB-DAC-0001"));

  // Volume changes from outside: the main element, and a virtual main volume.
  EXPECT_EQ(ctl({"volume", "BuiltInSpeakerDevice", "0.3"}).first, 0);
  EXPECT_TRUE(eventually([&] { return log.saw(speakers, kAudioDevicePropertyVolumeScalar); }));
  // A failed read becomes -1, which cannot equal 0.3, so it shows up as a mismatch instead of
  // dereferencing an empty optional.
  EXPECT_FLOAT_EQ(read<Float32>(speakers, volm).value_or(-1), 0.3f);
  ask({{"op", "set_volume"}, {"uid", "BT-HEADPHONES-01"}, {"volume", 0.4}, {"virtual", true}});
  EXPECT_TRUE(eventually([&] { return log.saw(headphones, kAudioHardwareServiceDeviceProperty_VirtualMainVolume); }));

  // A device plugged in, then unplugged.
  auto added = ctl_json({"add", R"({"uid": "usb-late", "name": "Late USB", "transport": "usb "})"});
  const AudioObjectID late = added.value("device_id", 0u);
  // The default set-up has three devices, so the added one makes four; after the removal below the
  // count must be three again.
  EXPECT_TRUE(eventually([&] { return device_ids().size() == 4; }));
  EXPECT_EQ(translate_uid("usb-late"), late);
  EXPECT_TRUE(log.saw(1, kAudioHardwarePropertyDevices));
  {
    // Adding the device already logged a device-list change, which would satisfy the next wait at
    // once. The inner scope also has to end before that wait, because `saw` locks the same
    // non-recursive mutex.
    std::lock_guard lock(log.mutex);
    log.calls.clear();
  }
  ask({{"op", "remove_device"}, {"uid", "usb-late"}});
  EXPECT_TRUE(eventually([&] { return log.saw(1, kAudioHardwarePropertyDevices); }));
  EXPECT_EQ(translate_uid("usb-late"), 0u);
  EXPECT_EQ(device_ids().size(), 3u);

  // Hot-plug: the same device comes back under a new object id.
  const AudioObjectID before = translate_uid("USB-DAC-0001");
  // The uid survives a replug but the object id does not: the old id stops answering property
  // reads, so a holder of an id must translate the uid again.
  auto replugged = ask({{"op", "replug"}, {"uid", "USB-DAC-0001"}});
  EXPECT_NE(replugged.value("device_id", 0u), before);
  EXPECT_EQ(translate_uid("USB-DAC-0001"), replugged.value("device_id", 0u));
  EXPECT_FALSE(read_string(before, kAudioObjectPropertyName));

  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &dout, &RemoteListenerLog::proc, &log), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devs, &RemoteListenerLog::proc, &log), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(speakers, &volm, &RemoteListenerLog::proc, &log), 0);
  ASSERT_EQ(AudioObjectRemovePropertyListener(headphones, &vmvc, &RemoteListenerLog::proc, &log), 0);
}

TEST_F(HostTest, ControlCliInjectsFailuresAndLateReadiness) {
  // "never" keeps the headphones unready until the control command below releases them. Their
  // volume offers only the virtual main control, not a master one.
  start_host(R"({"devices": [
      {"uid": "spk", "name": "Speakers"},
      {"uid": "bt", "name": "Headphones", "transport": "blue", "ready_after_ms": "never",
       "volume": {"master": false, "virtual_main": true}}],
    "default_output": "spk"})");
  auto listed = ctl_json({"list"});
  ASSERT_EQ(listed["devices"].size(), 2u);
  EXPECT_FALSE(listed["devices"][1]["ready"].get<bool>());
  const AudioObjectID bt = translate_uid("bt");
  // Readiness is visible to clients as the device-is-alive property: 0 while waiting, 1 once
  // ready.
  auto livn = address(kAudioDevicePropertyDeviceIsAlive);
  EXPECT_EQ(read<UInt32>(bt, livn), 0u);
  RemoteListenerLog log;
  ASSERT_EQ(AudioObjectAddPropertyListener(bt, &livn, &RemoteListenerLog::proc, &log), 0);
  // The clock starts before the command is launched, so the measured time includes the whole 200
  // ms delay; the 190 ms bound leaves 10 ms of tolerance.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ctl({"ready", "bt", "--after-ms", "200"}).first, 0);
  EXPECT_TRUE(eventually([&] { return log.saw(bt, kAudioDevicePropertyDeviceIsAlive); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(read<UInt32>(bt, livn), 1u);
  ASSERT_EQ(AudioObjectRemovePropertyListener(bt, &livn, &RemoteListenerLog::proc, &log), 0);

  // Two reads of the name fail with 'nrdy', the third succeeds.
  EXPECT_EQ(ctl({"fail", "--target", "spk", "--selector", "lnam", "--status", "nrdy", "--count", "2"}).first, 0);
  const AudioObjectID spk = translate_uid("spk");
  auto lnam = address(kAudioObjectPropertyName);
  CFStringRef name = nullptr;
  UInt32 size = sizeof name;
  // These two reads use up the injected count, 2 to 1 to 0, so the third returns the real name.
  // Another read of this name before them would consume a failure and shift the sequence.
  EXPECT_EQ(AudioObjectGetPropertyData(spk, &lnam, 0, nullptr, &size, &name), kAudioHardwareNotReadyError);
  EXPECT_EQ(AudioObjectGetPropertyData(spk, &lnam, 0, nullptr, &size, &name), kAudioHardwareNotReadyError);
  EXPECT_EQ(read_string(spk, kAudioObjectPropertyName), "Speakers");
  // Refused commands exit with status 1.
  EXPECT_EQ(ctl({"default", "no-such-device"}).first, 1);
  // A request sent directly reports refusal as a nonzero "status" in its reply, where the CLI uses
  // its exit code.
  EXPECT_NE(ask({{"op", "set_rate"}, {"uid", "spk"}, {"rate", 12345}})["status"], 0);
}

TEST_F(HostTest, QueueBoundByUidPlaysSampleExactAndStopsCleanly) {
  start_host();
  QueuePlayer player;
  // 48000 / 4 is 12000 frames. At 1024 frames a buffer the division below gives 11, and the 2
  // extra make 13 buffers or 13312 frames, so rounding down cuts off no tail.
  player.signal = known_signal(48000 / 4, 2, 7);  // 250 ms
  // All of the signal is enqueued before the start, so no scheduling delay of
  // this process can starve the device while it plays.
  const int buffers = int(player.signal.size() / 2 / 1024) + 2;
  ASSERT_EQ(player.create("USB-DAC-0001", 48000, buffers), 0);
  ASSERT_EQ(AudioQueueStart(player.queue, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return player.callbacks.load() >= buffers; }));
  // Stop while a callback is in progress: it returns after that callback.
  player.callback_sleep_ms = 30;
  // The 30 ms sleep holds each callback open long enough for this poll to catch one running, so
  // the stop really overlaps it.
  ASSERT_TRUE(eventually([&] { return player.in_callback.load(); }));
  // `true` asks for an immediate, synchronous stop, which is why `in_callback` and the callback
  // count can be checked right after it returns.
  ASSERT_EQ(AudioQueueStop(player.queue, true), 0);
  EXPECT_FALSE(player.in_callback);
  const int after = player.callbacks.load();
  auto c = capture("USB-DAC-0001");
  ASSERT_EQ(c.channels, 2u);
  // Only the presence of the signal matters, not its offset, since the capture may hold other
  // frames around it.
  EXPECT_TRUE(find_exact(c.samples, player.signal, 2).has_value())
      << "signal not found in " << c.samples.size() / 2 << " captured frames";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(player.callbacks.load(), after);
  // The default device played none of it.
  EXPECT_EQ(capture("BuiltInSpeakerDevice").samples.size(), 0u);
}

// Removing the device under a running queue must end its callbacks without an explicit stop, and
// stopping the queue afterwards must still succeed.
TEST_F(HostTest, QueueOnARemovedDeviceStopsCallingBack) {
  start_host();
  QueuePlayer player;
  player.signal = known_signal(48000, 2);
  ASSERT_EQ(player.create("BT-HEADPHONES-01"), 0);
  ASSERT_EQ(AudioQueueStart(player.queue, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return player.callbacks.load() >= 3; }));
  ask({{"op", "remove_device"}, {"uid", "BT-HEADPHONES-01"}});
  std::this_thread::sleep_for(80ms);  // a buffer already played may still come back
  // The count is taken after the grace period and compared 200 ms later, so only callbacks that
  // continue beyond it fail the test.
  const int after = player.callbacks.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player.callbacks.load(), after);
  EXPECT_EQ(AudioQueueStop(player.queue, true), 0);
}

// Registers for system power messages on a thread with its own run loop, which is where they are
// delivered. `start` returns once registration has succeeded or failed, so `root` and `loop` can
// then be read. `stop` must follow, because destroying a joinable std::thread terminates the
// process.
struct RemotePowerClient {
  io_connect_t root = 0;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  CFRunLoopRef loop = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::vector<std::pair<natural_t, std::thread::id>> messages;
  std::atomic<bool> ready{false};

  static void callback(void* refcon, io_service_t, natural_t type, void* argument) {
    auto* self = static_cast<RemotePowerClient*>(refcon);
    {
      std::lock_guard lock(self->mutex);
      self->messages.emplace_back(type, std::this_thread::get_id());
    }
    // Only the will-sleep message is answered here. Its argument is the notification id that the
    // acknowledgement must hand back; without the answer, the sleeping side would wait for its
    // timeout.
    if (type == kIOMessageSystemWillSleep) IOAllowPowerChange(self->root, reinterpret_cast<intptr_t>(argument));
  }
  void start() {
    thread = std::thread([this] {
      root = IORegisterForSystemPower(this, &port, &callback, &notifier);
      if (root != 0) {
        loop = CFRunLoopGetCurrent();
        CFRunLoopAddSource(loop, IONotificationPortGetRunLoopSource(port), kCFRunLoopCommonModes);
      }
      // Set on failure too, otherwise `start` would spin forever; the caller tells the cases apart
      // by `root` being 0.
      ready = true;
      if (root == 0) return;
      CFRunLoopRun();
      // Reached only after `stop` ends the run loop. The registration goes before the port that
      // carries its messages.
      IODeregisterForSystemPower(&notifier);
      IONotificationPortDestroy(port);
    });
    while (!ready) std::this_thread::yield();
  }
  void stop() {
    // `loop` stays null when registration failed; the thread has then returned by itself but still
    // has to be joined.
    if (loop) CFRunLoopStop(loop);
    thread.join();
  }
  std::vector<natural_t> types() {
    std::lock_guard lock(mutex);
    std::vector<natural_t> result;
    for (auto& m : messages) result.push_back(m.first);
    return result;
  }
};

TEST_F(HostTest, RegisteredProcessHearsWillSleepAcknowledgesThenHasPoweredOn) {
  start_host();
  RemotePowerClient client;
  client.start();
  ASSERT_NE(client.root, 0u);
  auto report = ctl_json({"sleep", "--ack-timeout-ms", "3000"});
  // The report names acknowledging clients by the connection that registration returned, so
  // exactly this client must appear, and none under "timed_out".
  EXPECT_EQ(report["acknowledged"], Json::array({client.root}));
  EXPECT_EQ(report["timed_out"], Json::array());
  EXPECT_TRUE(ask({{"op", "status"}})["sleeping"].get<bool>());
  EXPECT_EQ(ask({{"op", "wake"}})["status"], 0);
  ASSERT_TRUE(eventually([&] { return client.types().size() >= 3; }));
  EXPECT_EQ(client.types(), (std::vector<natural_t>{kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn,
                                                    kIOMessageSystemHasPoweredOn}));
  {
    // Compare thread ids before `client.stop()`: once joined, `thread.get_id()` no longer names
    // the run loop's thread.
    std::lock_guard lock(client.mutex);
    for (auto& m : client.messages) EXPECT_EQ(m.second, client.thread.get_id());
  }
  EXPECT_FALSE(ask({{"op", "status"}})["sleeping"].get<bool>());
  client.stop();
  EXPECT_TRUE(eventually([&] { return ask({{"op", "status"}})["power_registrations"] == 0; }));
  // Nobody registered: sleep does not wait.
  auto empty = ask({{"op", "sleep"}});
  EXPECT_EQ(empty["acknowledged"], Json::array());
}

TEST_F(HostTest, PlayerFollowsTheDefaultOutputDevice) {
  start_host();
  // No device is named, so the player uses the default output. Amplitude 0.5 is about -6 dBFS,
  // which leaves some 4 dB above the -10 threshold.
  Child tone = player("org.example.follower", 880, {"--amplitude", "0.5"});
  ASSERT_TRUE(eventually([&] { return tone_level("BuiltInSpeakerDevice", 880) > -10; }, 10s));
  ask({{"op", "set_default"}, {"uid", "USB-DAC-0001"}});
  EXPECT_TRUE(eventually([&] { return tone_level("USB-DAC-0001", 880) > -10; }, 10s));
  auto status = ask({{"op", "status"}});
  // A single route shows that the player moved to the new device rather than playing on both.
  ASSERT_EQ(status["routes"].size(), 1u);
  EXPECT_EQ(status["routes"][0]["bundle_id"], "org.example.follower");
  EXPECT_EQ(status["routes"][0]["pid"], tone.pid());
  EXPECT_EQ(status["routes"][0]["device_uid"], "USB-DAC-0001");
  tone.stop();
  EXPECT_TRUE(eventually([&] { return ask({{"op", "status"}})["routes"].empty(); }));
}

TEST_F(HostTest, CapturesAndRecordingsAreWavFiles) {
  const auto record = root / "record";
  start_host("", {"--record", record.string()});
  Child tone = player("org.example.recorded", 660, {"--amplitude", "0.5", "--duration", "0.6"});
  // Waiting for the player to exit ensures that its 0.6 s tone has ended before the capture is
  // fetched.
  ASSERT_TRUE(tone.wait(20s).has_value());
  const auto out = root / "capture.wav";
  auto [status, text] = ctl({"capture", "BuiltInSpeakerDevice", "--out", out.string()});
  ASSERT_EQ(status, 0) << text;
  // A file that is unreadable or shorter than 4800 frames yields -200, below any threshold used
  // here, so the polling below can simply retry until the recording has been written.
  auto level = [](const std::filesystem::path& path) {
    auto wav = platform::audio_util::read_wav(path);
    if (!wav || wav->frames() < 4800) return -200.0;
    // The loudest half second: skip the silence after the tone.
    const std::span<const float> samples(wav->samples.data(), std::min<std::size_t>(wav->samples.size(), 24000 * 2));
    return platform::audio_util::goertzel_dbfs(samples, wav->channels, 0, 660, wav->sample_rate);
  };
  EXPECT_GT(level(out), -10);
  // The recording is flushed within a fraction of a second.
  EXPECT_TRUE(eventually([&] { return level(record / "BuiltInSpeakerDevice.wav") > -10; }));
}

}  // namespace
