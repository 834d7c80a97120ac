/*
 * Runs the output IO of one audio device owned by a loaded plug-in: each cycle pulls audio from
 * the running clients, mixes it and passes it through the plug-in's IO operations. Control calls
 * change the client map under control_ and then publish a new Snapshot. The IO side reads that
 * snapshot without a lock, guarded by one hazard pointer, so control work does not block it.
 * Cycles come from a thread paced by the plug-in's zero time stamps, or from run_cycle() when the
 * clock is manual. A client must be added before it can be started.
 */
#include "platform_plugin_host/plugin_device_io.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/mach_time.h"

namespace platform::plugin_host {

namespace {

// The operations this host runs, as bits of a client's will-do mask.
enum OpBit : UInt32 {
  kBitThread = 1u << 0,
  kBitCycle = 1u << 1,
  kBitProcessOutput = 1u << 2,
  kBitMixOutput = 1u << 3,
  kBitProcessMix = 1u << 4,
  kBitWriteMix = 1u << 5,
};

struct OpEntry {
  UInt32 operation;
  UInt32 bit;
};
// start() walks this table to build a client's mask. An operation missing here never gets its bit,
// so cycle() would not run it.
constexpr OpEntry kOperations[] = {
    {kAudioServerPlugInIOOperationThread, kBitThread},
    {kAudioServerPlugInIOOperationCycle, kBitCycle},
    {kAudioServerPlugInIOOperationProcessOutput, kBitProcessOutput},
    {kAudioServerPlugInIOOperationMixOutput, kBitMixOutput},
    {kAudioServerPlugInIOOperationProcessMix, kBitProcessMix},
    {kAudioServerPlugInIOOperationWriteMix, kBitWriteMix},
};

AudioTimeStamp time_stamp(Float64 sample_time, UInt64 host_time) {
  AudioTimeStamp t{};
  t.mSampleTime = sample_time;
  t.mHostTime = host_time;
  t.mRateScalar = 1.0;
  t.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
  return t;
}

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

// Owned by clients_ through a unique_ptr, so its address holds while snapshots keep raw pointers
// to it.
struct PluginDeviceIo::Client {
  ClientInfo info;
  FillCallback fill;
  std::vector<float> buffer;
  bool running = false;
  // Written in start() before the client is published, which is why the IO side may read it
  // without a lock.
  UInt32 will_do = 0;
  [[nodiscard]] bool will(UInt32 bit) const noexcept { return (will_do & bit) != 0; }
};

// Not changed once publish_locked() has stored it. The pointers are borrowed from clients_, so a
// client has to leave the published set before it is erased.
struct PluginDeviceIo::Snapshot {
  std::vector<Client*> clients;  // running clients, in client-id order
  // The mix belongs to the device, not to a client, so ProcessMix and WriteMix each run at most
  // once per cycle, under the id of one chosen client. Null skips the step.
  Client* process_mix = nullptr;
  Client* write_mix = nullptr;
};

// Reads and checks the device's properties before an object exists, so cycle() can rely on nonzero
// channels, frames and rate.
std::expected<std::unique_ptr<PluginDeviceIo>, DeviceIoError> PluginDeviceIo::create(const PluginBundle& bundle,
                                                                                     DeviceIoConfig config) {
  const AudioObjectID device = config.device;
  auto fail = [](OSStatus s, std::string what) { return std::unexpected(DeviceIoError{s, std::move(what)}); };
  DeviceFormat format;
  auto streams =
      bundle.get_array<AudioObjectID>(device, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput));
  if (!streams) return fail(streams.error(), "cannot read the device's output streams");
  if (streams->empty()) return fail(kAudioHardwareBadStreamError, "the device has no output stream");
  format.output_stream = streams->front();

  auto asbd = bundle.get<AudioStreamBasicDescription>(format.output_stream, address(kAudioStreamPropertyVirtualFormat));
  if (!asbd) return fail(asbd.error(), "cannot read the output stream's format");
  if (asbd->mChannelsPerFrame == 0 || asbd->mChannelsPerFrame > 64)
    return fail(kAudioDeviceUnsupportedFormatError, "unsupported channel count");
  format.channels = asbd->mChannelsPerFrame;

  auto rate = bundle.get<Float64>(device, address(kAudioDevicePropertyNominalSampleRate));
  if (!rate) return fail(rate.error(), "cannot read the nominal sample rate");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(*rate >= 1000.0 && *rate <= 1'000'000.0)) return fail(kAudioDeviceUnsupportedFormatError, "bad sample rate");
  format.sample_rate = *rate;

  auto period = bundle.get<UInt32>(device, address(kAudioDevicePropertyZeroTimeStampPeriod));
  if (!period) return fail(period.error(), "cannot read the zero time stamp period");
  if (*period == 0) return fail(kAudioHardwareIllegalOperationError, "zero time stamp period is 0");
  format.zero_time_stamp_period = *period;

  UInt32 frames = config.frames_per_cycle;
  // 0 in the config means the device decides: its buffer size if that can be read and is not 0,
  // else the zero time stamp period. A failed read is therefore not an error here; with a period
  // of 512 the cycle becomes 512 frames.
  if (frames == 0) {
    auto buffer = bundle.get<UInt32>(device, address(kAudioDevicePropertyBufferFrameSize));
    frames = buffer && *buffer != 0 ? *buffer : *period;
  }
  if (frames == 0 || frames > config.max_frames)
    return fail(kAudioHardwareIllegalOperationError, "frames per cycle out of range");
  format.frames_per_cycle = frames;
  if (config.max_clients == 0) config.max_clients = 1;

  return std::unique_ptr<PluginDeviceIo>(new PluginDeviceIo(bundle, std::move(config), format));
}

PluginDeviceIo::PluginDeviceIo(const PluginBundle& bundle, DeviceIoConfig config, DeviceFormat format)
    : bundle_(bundle),
      config_(std::move(config)),
      format_(format),
      mix_(std::size_t(format.frames_per_cycle) * format.channels, 0.0f) {
  // An empty set, so the IO side finds a valid snapshot even before the first start().
  current_.store(new Snapshot{});
}

PluginDeviceIo::~PluginDeviceIo() {
  std::vector<UInt32> ids;
  {
    // The ids are copied first because remove_client() takes control_ itself and erases from the
    // map this loop walks.
    std::lock_guard lock(control_);
    for (const auto& [id, c] : clients_) ids.push_back(id);
  }
  for (UInt32 id : ids) (void)remove_client(id);
  std::lock_guard lock(control_);
  stop_thread_locked();
  // Freed without a hazard check, so a caller driving a manual clock must have left run_cycle() by
  // now.
  delete current_.exchange(nullptr);
}

OSStatus PluginDeviceIo::add_client(const ClientInfo& client, FillCallback fill) {
  std::lock_guard lock(control_);
  if (clients_.contains(client.client_id) || clients_.size() >= config_.max_clients)
    return kAudioHardwareIllegalOperationError;
  // The plug-in is asked before the map changes, so a refusal leaves no trace here.
  if (OSStatus s = bundle_.add_device_client(config_.device, client); s != kAudioHardwareNoError) return s;
  auto c = std::make_unique<Client>();
  c->info = client;
  c->fill = std::move(fill);
  // Sized for one full cycle up front, so cycle() needs no allocation.
  c->buffer.assign(std::size_t(format_.frames_per_cycle) * format_.channels, 0.0f);
  clients_.emplace(client.client_id, std::move(c));
  return kAudioHardwareNoError;
}

OSStatus PluginDeviceIo::remove_client(UInt32 client_id) {
  (void)stop(client_id);
  std::lock_guard lock(control_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return kAudioHardwareBadObjectError;
  // The plug-in's status is returned, but the client is erased whatever it says.
  const OSStatus s = bundle_.remove_device_client(config_.device, it->second->info);
  // Not in the running set any more (stop() published without it), so the
  // IO side cannot be looking at it.
  clients_.erase(it);
  return s;
}

// The order matters: the plug-in starts IO first, then the mask is filled, and only then is the
// client published, because publish_locked() reads the mask to choose the ProcessMix and WriteMix
// clients.
OSStatus PluginDeviceIo::start(UInt32 client_id) {
  std::lock_guard lock(control_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return kAudioHardwareBadObjectError;
  Client& c = *it->second;
  if (c.running) return kAudioHardwareNoError;
  if (OSStatus s = bundle_.start_io(config_.device, client_id); s != kAudioHardwareNoError) return s;
  c.will_do = 0;
  for (const auto& op : kOperations) {
    auto w = bundle_.will_do_io_operation(config_.device, client_id, op.operation);
    // A failed query counts as "will not do", so the operation is skipped for this client.
    if (w && w->will_do) c.will_do |= op.bit;
  }
  c.running = true;
  ++running_;
  publish_locked();
  // The first running client lends its id to the thread, which uses it for the Thread operation
  // and for zero time stamps.
  if (running_ == 1 && !config_.manual_clock) start_thread_locked(client_id);
  return kAudioHardwareNoError;
}

// Unpublishes the client, joins the thread if it was the last one, and only then tells the
// plug-in, so no cycle operation for this client follows its StopIO. It must not be called from
// fill() or on_mix: it waits for the current cycle to end.
OSStatus PluginDeviceIo::stop(UInt32 client_id) {
  std::lock_guard lock(control_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return kAudioHardwareBadObjectError;
  Client& c = *it->second;
  if (!c.running) return kAudioHardwareNoError;
  c.running = false;
  --running_;
  // Once published, no cycle calls this client's fill() or uses its id.
  publish_locked();
  if (running_ == 0) stop_thread_locked();
  return bundle_.stop_io(config_.device, client_id);
}

bool PluginDeviceIo::io_running() const noexcept {
  std::lock_guard lock(control_);
  return running_ > 0;
}

std::size_t PluginDeviceIo::running_clients() const {
  std::lock_guard lock(control_);
  return running_;
}

std::size_t PluginDeviceIo::client_count() const {
  std::lock_guard lock(control_);
  return clients_.size();
}

DeviceIoStats PluginDeviceIo::stats() const noexcept {
  // The counters are loaded one by one, so together they need not describe a single moment.
  return DeviceIoStats{cycles_.load(std::memory_order_relaxed), late_cycles_.load(std::memory_order_relaxed),
                       reanchors_.load(std::memory_order_relaxed), failed_ops_.load(std::memory_order_relaxed)};
}

void PluginDeviceIo::publish_locked() {
  auto* next = new Snapshot{};
  next->clients.reserve(running_);
  for (const auto& [id, c] : clients_) {
    if (!c->running) continue;
    next->clients.push_back(c.get());
    // The first match in client-id order wins: if clients 3 and 7 both do ProcessMix, 3 gets it.
    if (next->process_mix == nullptr && c->will(kBitProcessMix)) next->process_mix = c.get();
    if (next->write_mix == nullptr && c->will(kBitWriteMix)) next->write_mix = c.get();
  }
  // Sequentially consistent together with the hazard accesses: either the reader's second load
  // sees the new set, or the loop below sees the reader's hazard.
  Snapshot* old = current_.exchange(next, std::memory_order_seq_cst);
  // Deferred free: wait until the IO side has left the old set (at most the
  // rest of one cycle). Never done on the IO thread.
  while (old != nullptr && hazard_.load(std::memory_order_seq_cst) == old)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  delete old;
}

const PluginDeviceIo::Snapshot* PluginDeviceIo::acquire_snapshot() noexcept {
  Snapshot* p = current_.load(std::memory_order_seq_cst);
  for (;;) {
    hazard_.store(p, std::memory_order_seq_cst);
    // Between the first load and the hazard store a publish may already have freed p. Only an
    // unchanged current_ proves that the hazard was set in time; otherwise try again with the
    // newer set. There is one hazard slot, so only one thread may run cycles at a time.
    Snapshot* again = current_.load(std::memory_order_seq_cst);
    if (again == p) return p;
    p = again;
  }
}

void PluginDeviceIo::release_snapshot() noexcept { hazard_.store(nullptr, std::memory_order_seq_cst); }

// Refused while the clock is not manual, since the IO thread then owns the cycles. With no running
// client it still succeeds, but runs nothing and counts no cycle.
OSStatus PluginDeviceIo::run_cycle(Float64 sample_time, UInt64 host_time) noexcept {
  if (!config_.manual_clock) return kAudioHardwareIllegalOperationError;
  const Snapshot* snap = acquire_snapshot();
  if (snap != nullptr && !snap->clients.empty()) cycle(*snap, sample_time, host_time);
  release_snapshot();
  return kAudioHardwareNoError;
}

void PluginDeviceIo::cycle(const Snapshot& snap, Float64 sample_time, UInt64 host_time) noexcept {
  const AudioObjectID device = config_.device;
  const AudioObjectID stream = format_.output_stream;
  const UInt32 frames = format_.frames_per_cycle;
  const std::size_t samples = std::size_t(frames) * format_.channels;
  UInt64 failures = 0;
  auto check = [&failures](OSStatus s) {
    // Counts failed calls, not failed operations: one whose begin and do both fail adds 2.
    if (s != kAudioHardwareNoError) ++failures;
  };
  auto run_op = [&](const Client& c, UInt32 op, void* main, void* secondary, const AudioServerPlugInIOCycleInfo& info) {
    // A failed begin does not stop the do or the end, so begin and end calls stay paired.
    check(bundle_.begin_io_operation(device, c.info.client_id, op, frames, info));
    check(bundle_.do_io_operation(device, stream, c.info.client_id, op, frames, info, main, secondary));
    check(bundle_.end_io_operation(device, c.info.client_id, op, frames, info));
  };

  AudioServerPlugInIOCycleInfo info{};
  info.mIOCycleCounter = cycle_counter_++;
  info.mNominalIOBufferFrameSize = frames;
  info.mOutputTime = time_stamp(sample_time, host_time);
  // Length of a cycle in nanoseconds: 512 frames at 48000 Hz give 10,666,666.
  const auto period_ns = UInt64(double(frames) * 1e9 / format_.sample_rate);
  // Input is stamped one cycle before output. Near host time 0 it is held at 0, as the unsigned
  // subtraction would wrap.
  info.mInputTime = time_stamp(sample_time - frames, host_time > period_ns ? host_time - period_ns : 0);
  const UInt64 now = mach_absolute_time();
  info.mMainHostTime = time_stamp(sample_time, now);
  info.mDeviceHostTime = time_stamp(sample_time, now);

  for (const Client* c : snap.clients)
    if (c->will(kBitCycle))
      check(bundle_.begin_io_operation(device, c->info.client_id, kAudioServerPlugInIOOperationCycle, frames, info));

  for (Client* c : snap.clients) {
    float* buf = c->buffer.data();
    if (c->fill) {
      c->fill(buf, frames);
    } else {
      // Without a fill callback the buffer must be cleared, or the last cycle's audio would play
      // again.
      std::fill(buf, buf + samples, 0.0f);
    }
    if (c->will(kBitProcessOutput)) run_op(*c, kAudioServerPlugInIOOperationProcessOutput, buf, nullptr, info);
  }

  float* mix = mix_.data();
  std::fill(mix, mix + samples, 0.0f);
  for (Client* c : snap.clients) {
    // A client whose plug-in mixes hands over its buffer as main and the mix as secondary.
    // Otherwise the samples are summed here, with no clipping.
    if (c->will(kBitMixOutput)) {
      run_op(*c, kAudioServerPlugInIOOperationMixOutput, c->buffer.data(), mix, info);
    } else {
      const float* buf = c->buffer.data();
      for (std::size_t i = 0; i < samples; ++i) mix[i] += buf[i];
    }
  }

  // ProcessMix comes before WriteMix, and on_mix is last, so both sinks get the processed mix.
  if (snap.process_mix != nullptr)
    run_op(*snap.process_mix, kAudioServerPlugInIOOperationProcessMix, mix, nullptr, info);
  if (snap.write_mix != nullptr) run_op(*snap.write_mix, kAudioServerPlugInIOOperationWriteMix, mix, nullptr, info);
  if (config_.on_mix) config_.on_mix(mix, frames, info);

  for (const Client* c : snap.clients)
    if (c->will(kBitCycle))
      check(bundle_.end_io_operation(device, c->info.client_id, kAudioServerPlugInIOOperationCycle, frames, info));

  if (failures != 0) failed_ops_.fetch_add(failures, std::memory_order_relaxed);
  cycles_.fetch_add(1, std::memory_order_relaxed);
}

void PluginDeviceIo::start_thread_locked(UInt32 client_id) {
  // Clears the request left by an earlier stop; otherwise the new thread would leave its loop at
  // once.
  stop_requested_.store(false);
  thread_ = std::thread([this, client_id] { io_thread_main(client_id); });
  if (config_.realtime_priority) {
    sched_param param{};
    // Where the highest SCHED_FIFO priority is 99, as on Linux, this gives 89. The lower bound of
    // 1 also covers an error result of -1.
    param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 10);
    (void)pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);  // EPERM without privileges
  }
}

void PluginDeviceIo::stop_thread_locked() {
  // Makes a second call harmless. After the join thread_ can be assigned again, which would end
  // the process if it were still joinable.
  if (!thread_.joinable()) return;
  stop_requested_.store(true);
  thread_.join();
}

void PluginDeviceIo::io_thread_main(UInt32 thread_client) noexcept {
  if (config_.on_io_thread_start) config_.on_io_thread_start();
  const AudioObjectID device = config_.device;
  const UInt32 frames = format_.frames_per_cycle;
  const double ns_per_frame = 1e9 / format_.sample_rate;
  const auto cycle_ns = UInt64(double(frames) * ns_per_frame);

  AudioServerPlugInIOCycleInfo thread_info{};
  const bool thread_op = [&] {
    auto w = bundle_.will_do_io_operation(device, thread_client, kAudioServerPlugInIOOperationThread);
    return w && w->will_do;
  }();
  if (thread_op)
    (void)bundle_.begin_io_operation(device, thread_client, kAudioServerPlugInIOOperationThread, frames, thread_info);

  // The device's time line: sample time `anchor_sample` happened at host time
  // `anchor_host`. Taken from the plug-in's zero time stamps; while the
  // plug-in has none yet (host time 0), from our own clock.
  Float64 anchor_sample = 0;
  UInt64 anchor_host = mach_absolute_time();
  UInt64 seed = 0;
  bool own_clock = true;
  auto refresh = [&]() -> bool {  // true when the time line restarted
    // Until the plug-in gives a usable stamp the current anchor stays in force. The first usable
    // stamp, or one with a new seed, counts as a restart; others just move the anchor, so
    // deadlines follow the plug-in's clock.
    auto z = bundle_.get_zero_time_stamp(device, thread_client);
    if (!z || z->host_time == 0) return false;
    const bool restarted = own_clock || z->seed != seed;
    own_clock = false;
    anchor_sample = z->sample_time;
    anchor_host = z->host_time;
    seed = z->seed;
    return restarted;
  };
  // First cycle boundary at or after `now` on the current time line.
  auto next_boundary = [&](UInt64 now) {
    // With the anchor at sample 0, 512-frame cycles and 48000 Hz, 15 ms is 720 frames or 1.41
    // cycles, rounded up to sample 1024.
    const double elapsed = now > anchor_host ? double(now - anchor_host) / ns_per_frame : 0.0;
    return anchor_sample + std::ceil(elapsed / frames) * frames;
  };
  auto deadline_of = [&](Float64 sample_time) {
    // The inverse: sample 1024 is due 21,333,333 ns after the anchor. A sample at or before the
    // anchor is due at the anchor itself, which avoids converting a negative offset.
    const double offset = (sample_time - anchor_sample) * ns_per_frame;
    return offset <= 0 ? anchor_host : anchor_host + UInt64(offset);
  };

  // The result is dropped, so taking the first anchor before the loop does not count as a
  // re-anchor.
  refresh();
  Float64 next = next_boundary(mach_absolute_time());
  while (!stop_requested_.load(std::memory_order_acquire)) {
    const UInt64 deadline = deadline_of(next);
    mach_wait_until(deadline);
    // Checked again because a stop may have been requested during the wait.
    if (stop_requested_.load(std::memory_order_acquire)) break;
    const Snapshot* snap = acquire_snapshot();
    // A cycle due before stalled_until_ is dropped, yet `next` still advances, so the time line
    // keeps its pace.
    const bool stalled = deadline < stalled_until_.load(std::memory_order_relaxed);
    if (snap != nullptr && !snap->clients.empty() && !stalled) cycle(*snap, next, deadline);
    release_snapshot();
    next += frames;

    if (refresh()) {
      reanchors_.fetch_add(1, std::memory_order_relaxed);
      // `next` belonged to the old time line, so it is worked out afresh on the new one.
      next = next_boundary(mach_absolute_time());
      continue;
    }
    const UInt64 now = mach_absolute_time();
    // Up to one cycle of lateness is caught up by running the following cycles at once. Beyond
    // that `next` jumps ahead, and late_cycles_ rises by one however many cycles were lost.
    if (now > deadline_of(next) + cycle_ns) {
      // Overloaded or descheduled: skip the lost cycles rather than race.
      late_cycles_.fetch_add(1, std::memory_order_relaxed);
      next = next_boundary(now);
    }
  }

  if (thread_op)
    (void)bundle_.end_io_operation(device, thread_client, kAudioServerPlugInIOOperationThread, frames, thread_info);
  if (config_.on_io_thread_stop) config_.on_io_thread_stop();
}

}  // namespace platform::plugin_host
