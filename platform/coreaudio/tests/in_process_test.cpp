// The audio-object, audio-queue and power functions against the in-process
// machine (AUDIOHOST_SOCKET unset).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/power.h"
#include "platform_coreaudio/testing.hpp"
#include "test_support.hpp"

namespace {

using namespace platform_test;
using platform::testing::InProcessAudioSystem;

// Each test starts from a freshly reset machine. Without the reset, devices that one test removes
// or replugs, and defaults or volumes it changes, would carry over into the next. Clearing the
// variable first keeps an environment that names a host from sending the calls there.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("AUDIOHOST_SOCKET");
    InProcessAudioSystem::reset();
  }
};

TEST_F(InProcess, ReadsDevicesThroughTheAudioObjectFunctions) {
  const auto ids = device_ids();
  ASSERT_EQ(ids.size(), 3u);
  const AudioObjectID speakers = translate_uid("BuiltInSpeakerDevice");
  ASSERT_NE(speakers, 0u);
  // Object 1 is kAudioObjectSystemObject, the root object that holds machine-wide properties such
  // as the default output.
  EXPECT_EQ(read<AudioObjectID>(1, address(kAudioHardwarePropertyDefaultOutputDevice)), speakers);
  EXPECT_EQ(read_string(speakers, kAudioObjectPropertyName), "Built-in Speakers");
  EXPECT_EQ(read_string(speakers, kAudioDevicePropertyDeviceUID), "BuiltInSpeakerDevice");
  EXPECT_EQ(translate_uid("builtinspeakerdevice"), 0u);  // UIDs are case-sensitive

  // A string property needs room for a reference; a scalar its full size.
  auto a = address(kAudioObjectPropertyName);
  CFStringRef text = nullptr;
  // Four bytes are fewer than the eight of a CFStringRef pointer on a 64-bit system, so the read
  // must be refused instead of writing part of a reference.
  UInt32 size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(speakers, &a, 0, nullptr, &size, &text), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(AudioObjectGetPropertyData(speakers, &a, 0, nullptr, nullptr, &text), kAudio_ParamError);
  a = address(FourCC("zzzz"));
  EXPECT_FALSE(AudioObjectHasProperty(speakers, &a));
  a = address(kAudioDevicePropertyNominalSampleRate);
  EXPECT_TRUE(AudioObjectHasProperty(speakers, &a));
  Boolean settable = false;
  ASSERT_EQ(AudioObjectIsPropertySettable(speakers, &a, &settable), 0);
  EXPECT_TRUE(settable);

  // Volume of a device with only a virtual main volume: the hardware service only.
  const AudioObjectID headphones = translate_uid("BT-HEADPHONES-01");
  auto vol = address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput);
  EXPECT_FALSE(read<Float32>(headphones, vol));
  auto vmvc = address(kAudioHardwareServiceDeviceProperty_VirtualMainVolume, kAudioObjectPropertyScopeOutput);
  Float32 volume = 0.25f;
  EXPECT_EQ(AudioHardwareServiceSetPropertyData(headphones, &vmvc, 0, nullptr, sizeof volume, &volume), 0);
  // Cleared so that the 0.25 checked below has to come from the read and cannot be left over from
  // the set.
  volume = 0;
  size = sizeof volume;
  EXPECT_EQ(AudioHardwareServiceGetPropertyData(headphones, &vmvc, 0, nullptr, &size, &volume), 0);
  EXPECT_FLOAT_EQ(volume, 0.25f);
  EXPECT_TRUE(AudioHardwareServiceHasProperty(headphones, &vmvc));
  EXPECT_FALSE(AudioObjectHasProperty(headphones, &vmvc));
}

TEST_F(InProcess, InjectedFailuresReachTheCaller) {
  const AudioObjectID dac = translate_uid("USB-DAC-0001");
  // With a count of 1 the failure applies to a single get of the name.
  InProcessAudioSystem::model().inject_failure({.target = "USB-DAC-0001",
                                                .selector = kAudioObjectPropertyName,
                                                .op = platform::hal::FailureOp::get,
                                                .status = kAudioHardwareNotReadyError,
                                                .count = 1});
  auto a = address(kAudioObjectPropertyName);
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  EXPECT_EQ(AudioObjectGetPropertyData(dac, &a, 0, nullptr, &size, &text), kAudioHardwareNotReadyError);
  // The same property reads normally now, which shows that the injected failure was used up by the
  // call before.
  EXPECT_EQ(read_string(dac, kAudioObjectPropertyName), "USB Audio DAC");
}

// Records what a listener hears. The calls arrive on another thread while the test reads the log,
// hence the mutex. Only object and selector are kept, so two elements of one property look the
// same here.
struct ListenerLog {
  std::mutex mutex;
  std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> calls;
  std::set<std::thread::id> threads;
  static OSStatus proc(AudioObjectID id, UInt32 n, const AudioObjectPropertyAddress* addresses, void* data) {
    auto* self = static_cast<ListenerLog*>(data);
    std::lock_guard lock(self->mutex);
    // One call may report several addresses, and each becomes its own entry. The counts below are
    // therefore numbers of changes, not of calls.
    for (UInt32 i = 0; i < n; ++i) self->calls.emplace_back(id, addresses[i].mSelector);
    self->threads.insert(std::this_thread::get_id());
    return 0;
  }
  bool saw(AudioObjectID id, AudioObjectPropertySelector selector) {
    std::lock_guard lock(mutex);
    for (auto& c : calls) {
      if (c.first == id && c.second == selector) return true;
    }
    return false;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

TEST_F(InProcess, ListenersHearChangesOnTheNotificationThread) {
  ListenerLog log;
  auto dout = address(kAudioHardwarePropertyDefaultOutputDevice);
  auto devs = address(kAudioHardwarePropertyDevices);
  ASSERT_EQ(AudioObjectAddPropertyListener(1, &dout, &ListenerLog::proc, &log), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(1, &devs, &ListenerLog::proc, &log), 0);
  const AudioObjectID dac = translate_uid("USB-DAC-0001");
  auto volume1 = address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1);
  ASSERT_EQ(AudioObjectAddPropertyListener(dac, &volume1, &ListenerLog::proc, &log), 0);
  // The DAC has no main volume element: registering on it fails.
  auto volume0 = address(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0);
  EXPECT_EQ(AudioObjectAddPropertyListener(dac, &volume0, &ListenerLog::proc, &log),
            kAudioHardwareUnknownPropertyError);
  // An object id that does not exist gives a different error from an unknown property on an
  // existing device, as in the check above.
  EXPECT_EQ(AudioObjectAddPropertyListener(4242, &dout, &ListenerLog::proc, &log), kAudioHardwareBadObjectError);

  auto& model = InProcessAudioSystem::model();
  ASSERT_TRUE(model.set_default_output("USB-DAC-0001"));
  ASSERT_TRUE(model.set_volume("USB-DAC-0001", 1, 0.1f));
  ASSERT_TRUE(model.set_volume("USB-DAC-0001", 2, 0.1f));  // element 2: not listened to
  const AudioObjectID old_speakers = translate_uid("BuiltInSpeakerDevice");
  auto replugged = model.replug_device("BuiltInSpeakerDevice");
  ASSERT_TRUE(replugged);
  EXPECT_NE(*replugged, old_speakers);  // hot-plug: a new object id
  // Notifications are delivered on another thread, so they are flushed before the log is read.
  // Without this the checks would race with the delivery.
  InProcessAudioSystem::flush_notifications();
  EXPECT_TRUE(log.saw(1, kAudioHardwarePropertyDefaultOutputDevice));
  EXPECT_TRUE(log.saw(1, kAudioHardwarePropertyDevices));
  EXPECT_TRUE(log.saw(dac, kAudioDevicePropertyVolumeScalar));
  {
    std::lock_guard lock(log.mutex);
    // Elements 1 and 2 were both changed but the log does not store elements. Exactly one entry
    // shows that the change to element 2 was not delivered.
    EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), std::make_pair(dac, kAudioDevicePropertyVolumeScalar)), 1);
    // All calls came from one and the same thread, and the next check shows that it is not the
    // thread that made the changes.
    ASSERT_EQ(log.threads.size(), 1u);
    EXPECT_NE(*log.threads.begin(), std::this_thread::get_id());
  }

  // Removed listeners hear nothing more; removing twice fails.
  ASSERT_EQ(AudioObjectRemovePropertyListener(1, &dout, &ListenerLog::proc, &log), 0);
  EXPECT_NE(AudioObjectRemovePropertyListener(1, &dout, &ListenerLog::proc, &log), 0);
  // The device-list and volume listeners are still registered, but the change below touches only
  // the default output. The count must therefore stay exactly the same.
  const std::size_t before = log.count();
  ASSERT_TRUE(model.set_default_output("BT-HEADPHONES-01"));
  InProcessAudioSystem::flush_notifications();
  EXPECT_EQ(log.count(), before);
}

// Sleeps between its two flags, which gives the test 100 ms in which the call is known to be
// running.
struct SlowListener {
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  static OSStatus proc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
    auto* self = static_cast<SlowListener*>(data);
    self->entered = true;
    std::this_thread::sleep_for(100ms);
    self->finished = true;
    return 0;
  }
};

TEST_F(InProcess, RemovingAListenerWaitsForItsRunningCall) {
  SlowListener slow;
  auto dout = address(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(AudioObjectAddPropertyListener(1, &dout, &SlowListener::proc, &slow), 0);
  ASSERT_TRUE(InProcessAudioSystem::model().set_default_output("USB-DAC-0001"));
  // Removal has to begin while the call is in progress. Without this wait it could come before the
  // call had started, and finished would then rightly still be false.
  ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
  ASSERT_EQ(AudioObjectRemovePropertyListener(1, &dout, &SlowListener::proc, &slow), 0);
  // Checked without waiting: the call must already be over when the removal returns. Callers
  // depend on this to free the listener's data right afterwards, as happens to the local slow
  // here.
  EXPECT_TRUE(slow.finished);
}

TEST_F(InProcess, QueuePlaysItsSignalSampleExactIntoTheDeviceCapture) {
  QueuePlayer player;
  player.signal = known_signal(48000 / 5, 2);  // 200 ms
  // All of the signal is enqueued before the start (no refill can come late).
  const int buffers = int(player.signal.size() / 2 / 1024) + 2;
  ASSERT_EQ(player.create("USB-DAC-0001", 48000, buffers), 0);
  auto io = InProcessAudioSystem::model().device_io("USB-DAC-0001");
  ASSERT_EQ(AudioQueueStart(player.queue, nullptr), 0);
  UInt32 running = 0, size = sizeof running;
  ASSERT_EQ(AudioQueueGetProperty(player.queue, kAudioQueueProperty_IsRunning, &running, &size), 0);
  EXPECT_EQ(running, 1u);
  // The callback runs once for each buffer handed back, so this many calls mean that as many
  // buffers as were created have been returned.
  ASSERT_TRUE(eventually([&] { return player.callbacks.load() >= buffers; }));
  EXPECT_NE(player.callback_thread.load(), std::this_thread::get_id());
  ASSERT_EQ(AudioQueueStop(player.queue, true), 0);
  auto capture = io->capture()->last(48000 * 2);
  // Where playback begins within the capture depends on timing, so the signal is searched for and
  // not compared from a fixed position.
  EXPECT_TRUE(find_exact(capture.samples, player.signal, 2).has_value());
  // The default device heard nothing of it.
  auto speakers = InProcessAudioSystem::model().device_io("BuiltInSpeakerDevice");
  EXPECT_EQ(speakers->capture()->frames_written(), 0u);
}

TEST_F(InProcess, Int16QueueIsPlayedAsFloat) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  // Two channels of 16 bits make 4 bytes per frame, and uncompressed PCM has one frame per packet,
  // so both sizes are the same.
  format.mBytesPerPacket = format.mBytesPerFrame = 4;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 16;
  // The queue takes a plain function pointer, so the counter is reached through the user pointer.
  // It is atomic because the callback runs on a thread of the queue.
  struct Counter {
    std::atomic<int> calls{0};
    static void callback(void* user, AudioQueueRef, AudioQueueBufferRef) { ++static_cast<Counter*>(user)->calls; }
  } counter;
  AudioQueueRef queue = nullptr;
  ASSERT_EQ(AudioQueueNewOutput(&format, &Counter::callback, &counter, nullptr, nullptr, 0, &queue), 0);
  AudioQueueBufferRef buffer;
  ASSERT_EQ(AudioQueueAllocateBuffer(queue, 2048 * 4, &buffer), 0);
  auto* samples = static_cast<std::int16_t*>(buffer->mAudioData);
  // Even positions are the left channel, odd ones the right. Divided by 32768, 16384 becomes 0.5
  // and -8192 becomes -0.25. Both are exact in a float, so the capture can be compared without a
  // tolerance.
  for (int i = 0; i < 2048 * 2; ++i) samples[i] = std::int16_t(i % 2 == 0 ? 16384 : -8192);
  // The queue plays this many bytes, 2048 frames of 4 bytes. A new buffer does not count as filled
  // until this is set.
  buffer->mAudioDataByteSize = 2048 * 4;
  ASSERT_EQ(AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr), 0);
  ASSERT_EQ(AudioQueueStart(queue, nullptr), 0);  // the default device
  // One buffer was enqueued and the callback does not enqueue it again, so the count cannot pass
  // 1.
  ASSERT_TRUE(eventually([&] { return counter.calls.load() == 1; }));
  // Disposing immediately also frees the buffer, so it is not freed separately. It comes before
  // the end of the scope because the callback uses the local counter.
  ASSERT_EQ(AudioQueueDispose(queue, true), 0);
  auto capture = InProcessAudioSystem::model().device_io("BuiltInSpeakerDevice")->capture()->last(48000);
  std::vector<float> expected(2048 * 2);
  for (int i = 0; i < 2048 * 2; ++i) expected[i] = i % 2 == 0 ? 0.5f : -0.25f;
  EXPECT_TRUE(find_exact(capture.samples, expected, 2).has_value());
}

TEST_F(InProcess, StopReturnsOnlyAfterTheLastCallback) {
  QueuePlayer player;
  player.signal = known_signal(4800, 2);
  std::atomic<bool> stopping{false};
  // Runs inside the player's callback. The delay starts only once stopping is set, so playback
  // before that is not slowed down.
  player.during_callback = [&] {
    if (stopping) std::this_thread::sleep_for(50ms);  // a callback in progress while Stop is called
  };
  ASSERT_EQ(player.create("BuiltInSpeakerDevice"), 0);
  ASSERT_EQ(AudioQueueStart(player.queue, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return player.callbacks.load() >= 2; }));
  stopping = true;
  // Stop must be called while a callback is running, or the test would prove nothing. The 50 ms
  // sleep makes that window wide enough to hit.
  ASSERT_TRUE(eventually([&] { return player.in_callback.load(); }));
  ASSERT_EQ(AudioQueueStop(player.queue, true), 0);
  // Read at once, with no waiting: the immediate stop itself has to wait for the running callback.
  EXPECT_FALSE(player.in_callback);
  const int after = player.callbacks.load();
  // Gives a late callback time to show itself, so that an unchanged count means something.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(player.callbacks.load(), after);
  // The device stopped running once the queue left it.
  EXPECT_TRUE(eventually([] { return !InProcessAudioSystem::model().device("BuiltInSpeakerDevice")->running; }));
}

TEST_F(InProcess, QueueOnARemovedDeviceStopsCallingBack) {
  QueuePlayer player;
  player.signal = known_signal(48000, 2);
  ASSERT_EQ(player.create("USB-DAC-0001"), 0);
  ASSERT_EQ(AudioQueueStart(player.queue, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return player.callbacks.load() >= 2; }));
  ASSERT_TRUE(InProcessAudioSystem::model().remove_device("USB-DAC-0001"));
  std::this_thread::sleep_for(60ms);  // a callback already due may still arrive
  // The count is taken after the grace period, so a callback that was already on its way is not
  // held against the queue.
  const int after = player.callbacks.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(player.callbacks.load(), after);
  // Stopping must still succeed although the queue's device is gone.
  EXPECT_EQ(AudioQueueStop(player.queue, true), 0);
}

// The queue sleeps until the cycle it expects to read a buffer's end; a
// device that stops reading (the machine sleeps) must not make it hand
// buffers back early, and one that resumes must get it calling back again.
TEST_F(InProcess, QueueFollowsADeviceThatPausesAndResumes) {
  QueuePlayer player;
  // 192000 frames are four seconds at 48000 Hz, far longer than the waits below, so a still count
  // during the pause is not explained by the signal running out.
  player.signal = known_signal(48000 * 4, 2);
  ASSERT_EQ(player.create("USB-DAC-0001"), 0);
  auto io = InProcessAudioSystem::model().device_io("USB-DAC-0001");
  ASSERT_EQ(AudioQueueStart(player.queue, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return player.callbacks.load() >= 3; }));
  io->set_paused(true);
  std::this_thread::sleep_for(60ms);  // a callback already due may still arrive
  // Both the check during the pause and the one after it are relative to this count.
  const int paused_at = player.callbacks.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player.callbacks.load(), paused_at);
  io->set_paused(false);
  // Three more callbacks than at the pause are needed, so if it paused at 5 the count must reach
  // 8. Earlier callbacks cannot satisfy this.
  EXPECT_TRUE(eventually([&] { return player.callbacks.load() >= paused_at + 3; }));
  EXPECT_EQ(AudioQueueStop(player.queue, true), 0);
}

TEST_F(InProcess, QueueRejectsBadFormatsBuffersAndDevices) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000;
  format.mFormatID = FourCC("aac ");
  AudioQueueRef queue = nullptr;
  // The compressed format is refused at creation, so the callback does not run and the null user
  // pointer does no harm.
  EXPECT_EQ(AudioQueueNewOutput(&format, &QueuePlayer::callback, nullptr, nullptr, nullptr, 0, &queue),
            kAudioFormatUnsupportedDataFormatError);
  QueuePlayer player;
  // Only the choice of the device fails. The queue itself exists afterwards, and the buffer checks
  // below go on using it.
  EXPECT_EQ(player.create("no-such-device"), kAudioQueueErr_InvalidDevice);
  AudioQueueBufferRef buffer;
  ASSERT_EQ(AudioQueueAllocateBuffer(player.queue, 4096, &buffer), 0);
  buffer->mAudioDataByteSize = 0;
  EXPECT_EQ(AudioQueueEnqueueBuffer(player.queue, buffer, 0, nullptr), kAudioQueueErr_BufferEmpty);
  buffer->mAudioDataByteSize = 4096;
  // The queue has not been started, so this buffer stays enqueued. That is why both enqueuing it
  // again and freeing it are refused below.
  EXPECT_EQ(AudioQueueEnqueueBuffer(player.queue, buffer, 0, nullptr), 0);
  EXPECT_EQ(AudioQueueEnqueueBuffer(player.queue, buffer, 0, nullptr), kAudioQueueErr_BufferInQueue);
  EXPECT_EQ(AudioQueueFreeBuffer(player.queue, buffer), kAudioQueueErr_BufferInQueue);
}

// A power client with a run loop on its own thread. That thread registers, receives the messages
// and deregisters; the test's thread starts it, stops it and reads the log. start() must come
// first, and stop() must be called before the object is destroyed, because destroying a joinable
// std::thread ends the program.
struct PowerClient {
  io_connect_t root = 0;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  CFRunLoopRef loop = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::vector<natural_t> messages;
  std::set<std::thread::id> threads;
  // When false, sleep messages are logged but left unanswered, which makes a silent client.
  bool acknowledge = true;
  std::atomic<bool> ready{false};

  static void callback(void* refcon, io_service_t, natural_t type, void* argument) {
    auto* self = static_cast<PowerClient*>(refcon);
    {
      // The inner scope releases the lock before the answer is sent, so a thread reading the log
      // is not held up by that call.
      std::lock_guard lock(self->mutex);
      self->messages.push_back(type);
      self->threads.insert(std::this_thread::get_id());
    }
    // These two messages wait for an answer, which must carry back the argument as the
    // notification's id. The wake messages are only logged.
    if ((type == kIOMessageSystemWillSleep || type == kIOMessageCanSystemSleep) && self->acknowledge) {
      IOAllowPowerChange(self->root, reinterpret_cast<intptr_t>(argument));
    }
  }

  void start() {
    thread = std::thread([this] {
      root = IORegisterForSystemPower(this, &port, &callback, &notifier);
      // A failed registration still sets ready, or start() would spin forever. loop stays null, so
      // stop() skips the run loop and just joins; the caller finds out from root being 0.
      if (root == 0) {
        ready = true;
        return;
      }
      loop = CFRunLoopGetCurrent();
      // Messages are delivered on the run loop that holds this source. It must be added before
      // CFRunLoopRun, which returns at once when its mode has no source or timer.
      CFRunLoopAddSource(loop, IONotificationPortGetRunLoopSource(port), kCFRunLoopCommonModes);
      // Set last: once start() sees it, root and loop are written and can be read from the other
      // thread.
      ready = true;
      CFRunLoopRun();
      // Reached when stop() ends the run loop. The registration is given up before the port that
      // served it is destroyed.
      IODeregisterForSystemPower(&notifier);
      IONotificationPortDestroy(port);
    });
    while (!ready) std::this_thread::yield();
  }
  void stop() {
    if (loop) CFRunLoopStop(loop);
    // After the join the thread has also deregistered, so a test can check the number of
    // registrations straight away.
    thread.join();
  }
  // Returns a copy made under the lock, so the caller can compare it while further messages
  // arrive.
  std::vector<natural_t> received() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST_F(InProcess, PowerEventsReachTheRunLoopThreadAndWaitForAcknowledgement) {
  PowerClient client;
  client.start();
  ASSERT_NE(client.root, 0u);
  EXPECT_EQ(InProcessAudioSystem::power_registrations(), 1u);
  auto report = InProcessAudioSystem::sleep(2000ms);
  // The host must name this client, by its root port, as the one that answered within the limit.
  EXPECT_EQ(report.acknowledged, std::vector<io_connect_t>{client.root});
  EXPECT_TRUE(report.timed_out.empty());
  EXPECT_TRUE(InProcessAudioSystem::model().sleeping());
  InProcessAudioSystem::wake();
  // The sleep message was already handled, since it was acknowledged. The two wake messages may
  // still be on their way, so the test waits until there are three.
  ASSERT_TRUE(eventually([&] { return client.received().size() >= 3; }));
  EXPECT_EQ(client.received(), (std::vector<natural_t>{kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn,
                                                       kIOMessageSystemHasPoweredOn}));
  {
    std::lock_guard lock(client.mutex);
    // Compared before stop(), because a joined thread no longer has an id to compare with.
    EXPECT_EQ(client.threads, std::set<std::thread::id>{client.thread.get_id()});
  }
  EXPECT_FALSE(InProcessAudioSystem::model().sleeping());
  client.stop();
  EXPECT_EQ(InProcessAudioSystem::power_registrations(), 0u);
}

TEST_F(InProcess, SilentPowerClientsTimeOutAndCanSleepCanBeVetoed) {
  PowerClient client;
  client.acknowledge = false;
  client.start();
  // The client will not answer, so the sleep lasts for the whole limit; 100 ms keeps the test
  // short.
  auto report = InProcessAudioSystem::sleep(100ms);
  EXPECT_TRUE(report.acknowledged.empty());
  EXPECT_EQ(report.timed_out, std::vector<io_connect_t>{client.root});
  InProcessAudioSystem::wake();
  // Stopped before the next part, so that this silent client takes no part in the sleep that is to
  // be vetoed.
  client.stop();

  struct Vetoer {
    io_connect_t root = 0;
    static void callback(void* refcon, io_service_t, natural_t type, void* argument) {
      auto* self = static_cast<Vetoer*>(refcon);
      // A veto is possible only for the question whether the system can sleep. Will-sleep
      // announces a decision already made.
      if (type == kIOMessageCanSystemSleep) IOCancelPowerChange(self->root, reinterpret_cast<intptr_t>(argument));
    }
  } vetoer;
  IONotificationPortRef port = nullptr;
  io_object_t notifier = 0;
  // Registered on the test's thread, although the messages are served by the loop thread below.
  // root is assigned before that thread starts, so the callback reads it without a lock.
  vetoer.root = IORegisterForSystemPower(&vetoer, &port, &Vetoer::callback, &notifier);
  std::atomic<bool> done{false};
  std::thread loop([&] {
    // Added to the default mode, the one this thread runs. It does so in slices of 0.01 s, so it
    // notices done without being stopped from outside.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    while (!done) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);
  });
  // Passing true makes the machine ask first whether it can sleep, which the sleeps above did not
  // do. The veto must leave it awake.
  auto vetoed = InProcessAudioSystem::sleep(1000ms, true);
  EXPECT_TRUE(vetoed.vetoed);
  EXPECT_FALSE(InProcessAudioSystem::model().sleeping());
  done = true;
  // The loop thread ends before the registration and port are released, so no callback can still
  // be using them.
  loop.join();
  EXPECT_EQ(IODeregisterForSystemPower(&notifier), kIOReturnSuccess);
  IONotificationPortDestroy(port);
}

}  // namespace
