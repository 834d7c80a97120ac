#pragma once
// Drives the output IO of one plug-in device the way the audio server does.
//
//   auto io = PluginDeviceIo::create(*bundle, {.device = 2, .on_mix = forward_to_hardware});
//   io.value()->add_client({.client_id = 7, .pid = 1234, .bundle_id = "org.example.player"},
//                          [](float* out, UInt32 frames) { /* fill frames × channels() samples */ });
//   io.value()->start(7);   // StartIO; the first running client starts the IO thread
//   …
//   io.value()->stop(7);    // StopIO; the last one stops the thread
//   io.value()->remove_client(7);
//
// Each IO cycle, paced by the device's zero time stamps (absolute deadlines
// on the host clock), runs for the running clients in this order:
//   BeginIOOperation(Cycle)                        per client that will do it
//   fill() then Begin/Do/End(ProcessOutput)        per client, on its own buffer
//   Begin/Do/End(MixOutput) for clients that mix themselves, else the host
//                                                  adds the client into the mix
//   Begin/Do/End(ProcessMix), Begin/Do/End(WriteMix) on the mix, once, with
//                                                  the first client that will do it
//   on_mix(mix, frames, cycle info)                the owner's copy of the mix
//   EndIOOperation(Cycle)                          per client
// WillDoIOOperation is asked once per client when it starts; input operations
// are not run (devices driven here are output devices).
//
// Threading: the control functions (add/remove/start/stop) may be called
// from any non-real-time threads; they serialise on a mutex and publish the
// set of running clients to the IO thread lock-free. The IO thread takes no
// lock and allocates nothing: client buffers and the mix are allocated when a
// client is added. fill() and on_mix() run on the IO thread and must be
// real-time safe themselves.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_server_plugin.h"
#include "platform_plugin_host/plugin_bundle.hpp"

namespace platform::plugin_host {

// Fills `frames` interleaved frames of the device's channel count.
using FillCallback = std::function<void(float* interleaved, UInt32 frames)>;
// The device mix of one cycle, after WriteMix (the plug-in may have changed
// it in place).
using MixCallback =
    std::function<void(const float* interleaved, UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle)>;

struct DeviceIoConfig {
  AudioObjectID device = 0;
  // Frames per IO cycle; 0 takes the device's buffer frame size.
  UInt32 frames_per_cycle = 0;
  UInt32 max_frames = 4096;
  // The audio server plays for every application that asks: the bound is
  // only against a runaway, far above what a machine runs at once.
  UInt32 max_clients = 1024;
  MixCallback on_mix{};
  // No IO thread: the owner calls run_cycle() itself (tests, benchmarks).
  bool manual_clock = false;
  // Ask for SCHED_FIFO on the IO thread (silently skipped when not allowed).
  bool realtime_priority = true;
  // Called on the IO thread when it starts and before it ends (thread-local
  // set-up, real-time checks in tests).
  std::function<void()> on_io_thread_start{};
  std::function<void()> on_io_thread_stop{};
};

struct DeviceIoError {
  OSStatus status = kAudioHardwareUnspecifiedError;
  std::string message;
};

// What the driver learnt about the device when it was created.
struct DeviceFormat {
  AudioObjectID output_stream = 0;
  UInt32 channels = 0;
  Float64 sample_rate = 0;
  UInt32 zero_time_stamp_period = 0;  // frames
  UInt32 frames_per_cycle = 0;
};

struct DeviceIoStats {
  UInt64 cycles = 0;
  UInt64 late_cycles = 0;        // deadlines missed by more than a period: the time line was skipped ahead
  UInt64 reanchors = 0;          // the plug-in's time line restarted (new seed)
  UInt64 failed_operations = 0;  // IO operations that answered an error
};

class PluginDeviceIo {
 public:
  // Reads the device's output stream, stream format, nominal rate, zero time
  // stamp period and buffer size from the plug-in. `bundle` must outlive the
  // object.
  static std::expected<std::unique_ptr<PluginDeviceIo>, DeviceIoError> create(const PluginBundle& bundle,
                                                                              DeviceIoConfig config);
  // Stops IO and removes every client still registered.
  ~PluginDeviceIo();
  PluginDeviceIo(const PluginDeviceIo&) = delete;
  PluginDeviceIo& operator=(const PluginDeviceIo&) = delete;

  // AddDeviceClient; the client plays only once started. Fails for a client
  // id already present, a full table, or the plug-in's error.
  OSStatus add_client(const ClientInfo& client, FillCallback fill);
  // Stops the client if it runs, then RemoveDeviceClient.
  OSStatus remove_client(UInt32 client_id);
  // StartIO / StopIO for one client. Starting a running client or stopping
  // a stopped one does nothing and answers 0. The IO thread runs while at
  // least one client runs.
  OSStatus start(UInt32 client_id);
  OSStatus stop(UInt32 client_id);

  // One cycle on the calling thread, only with manual_clock (else 'nope').
  // Real-time safe. The times are the cycle's output time.
  OSStatus run_cycle(Float64 sample_time, UInt64 host_time) noexcept;

  // An audio server that stops serving the device for a while: until the
  // host time `until`, the IO thread lets its cycles pass without calling
  // the plug-in (the device's time line keeps running). Any thread.
  void stall_until(UInt64 until) noexcept { stalled_until_.store(until, std::memory_order_relaxed); }

  [[nodiscard]] const DeviceFormat& format() const noexcept { return format_; }
  [[nodiscard]] bool io_running() const noexcept;
  [[nodiscard]] std::size_t running_clients() const;
  [[nodiscard]] std::size_t client_count() const;
  [[nodiscard]] DeviceIoStats stats() const noexcept;

  struct Client;
  struct Snapshot;

 private:
  PluginDeviceIo(const PluginBundle& bundle, DeviceIoConfig config, DeviceFormat format);
  void publish_locked();  // rebuilds the running set and swaps it in; caller holds control_
  const Snapshot* acquire_snapshot() noexcept;
  void release_snapshot() noexcept;
  void cycle(const Snapshot& snap, Float64 sample_time, UInt64 host_time) noexcept;
  void io_thread_main(UInt32 thread_client) noexcept;
  void start_thread_locked(UInt32 client_id);
  void stop_thread_locked();

  const PluginBundle& bundle_;
  DeviceIoConfig config_;
  DeviceFormat format_;

  mutable std::mutex control_;
  std::map<UInt32, std::unique_ptr<Client>> clients_;  // guarded by control_
  std::size_t running_ = 0;                            // guarded by control_
  std::thread thread_;                                 // guarded by control_

  // Running set, swapped by the control side; the IO side marks the one it
  // reads in hazard_ so it is not freed under it.
  std::atomic<Snapshot*> current_{nullptr};
  std::atomic<const Snapshot*> hazard_{nullptr};
  std::atomic<bool> stop_requested_{false};
  std::atomic<UInt64> stalled_until_{0};

  std::vector<float> mix_;    // IO side only
  UInt64 cycle_counter_ = 0;  // IO side only
  std::atomic<UInt64> cycles_{0};
  std::atomic<UInt64> late_cycles_{0};
  std::atomic<UInt64> reanchors_{0};
  std::atomic<UInt64> failed_ops_{0};
};

}  // namespace platform::plugin_host
