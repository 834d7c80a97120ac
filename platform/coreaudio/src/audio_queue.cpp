// Output audio queues. Enqueued buffers are copied into a stream ring that
// the device reads on its IO thread; the queue's own thread hands each
// buffer back (the callback) once the device has consumed its last frame.
// So the callbacks are paced by the device, and a device that stops reading
// stops them. The thread does not poll: the device publishes the ring's
// read clock every cycle, from which the thread works out the cycle that
// will read a buffer's last frame and sleeps until just after it, so it
// wakes about once per buffer.

#include "platform/audio_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend.hpp"
#include "platform/mach_time.h"
#include "platform_audio_util/stream_ring.hpp"

using platform::audio_util::StreamRing;
using platform::coreaudio::Backend;

struct OpaqueAudioQueue {
  struct Pending {
    AudioQueueBuffer* buffer;
    UInt32 frames;
    UInt32 written = 0;
    std::uint64_t end = 0;  // ring position after its last frame
  };

  AudioStreamBasicDescription format{};
  bool int16 = false;
  UInt32 bytes_per_frame = 0;
  AudioQueueOutputCallback callback = nullptr;
  void* user_data = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  std::string device_uid;  // empty: the default output device
  std::set<AudioQueueBuffer*> buffers;
  std::deque<Pending> fifo;
  bool running = false;
  bool stop_when_drained = false;
  bool disposing = false;
  bool in_callback = false;
  std::thread thread;
  std::thread::id thread_id;

  // The current run: its ring and the backend's stream.
  std::optional<StreamRing> ring;
  std::string ring_name;
  std::shared_ptr<Backend> backend;
  std::uint64_t stream = 0;
  std::uint64_t ring_position = 0;
  std::vector<float> scratch;

  // Waits after a device cycle that missed its predicted time (late, or
  // stopped): grows while nothing moves, back to the shortest on progress.
  std::chrono::nanoseconds stall_wait{};

  void run();
  void feed_locked();
  // How long to sleep before the front buffer may be handed back; nullopt:
  // until something changes (nothing is waiting for the device).
  std::optional<std::chrono::nanoseconds> next_wait_locked();
  // Ends the current run; the stream is closed outside the lock.
  void end_run_locked(std::unique_lock<std::mutex>& lock);
};

namespace {

std::atomic<std::uint64_t> g_ring_counter{0};

std::string new_ring_name() {
  return "/aq-" + std::to_string(getpid()) + "-" + std::to_string(g_ring_counter.fetch_add(1) + 1);
}

bool owns(AudioQueueRef queue, AudioQueueBufferRef buffer) { return queue->buffers.count(buffer) != 0; }

bool in_fifo(AudioQueueRef queue, AudioQueueBufferRef buffer) {
  return std::any_of(queue->fifo.begin(), queue->fifo.end(),
                     [&](const OpaqueAudioQueue::Pending& p) { return p.buffer == buffer; });
}

// The UID of the device a run starts on.
std::optional<std::string> resolve_device(Backend& backend, const std::string& wanted) {
  if (!wanted.empty()) return wanted;
  platform::hal::PropertyData data;
  if (backend.get(kAudioObjectSystemObject,
                  {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal, 0}, {}, 4, &data,
                  false) != 0 ||
      data.bytes.size() < 4) {
    return std::nullopt;
  }
  AudioObjectID id;
  std::memcpy(&id, data.bytes.data(), 4);
  if (backend.get(id, {kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0}, {}, 8, &data, false) != 0 ||
      !data.string) {
    return std::nullopt;
  }
  return *data.string;
}

void free_buffer(AudioQueueBuffer* buffer) {
  std::free(buffer->mAudioData);
  buffer->~AudioQueueBuffer();
  ::operator delete(buffer);
}

}  // namespace

void OpaqueAudioQueue::feed_locked() {
  if (!ring) return;
  for (auto& p : fifo) {
    if (p.written == p.frames) continue;
    const UInt32 channels = format.mChannelsPerFrame;
    const auto* base =
        static_cast<const std::uint8_t*>(p.buffer->mAudioData) + std::size_t(p.written) * bytes_per_frame;
    std::size_t n;
    const std::size_t want = std::min<std::size_t>(p.frames - p.written, ring->free_frames());
    if (want == 0) return;
    if (int16) {
      n = 0;
      while (n < want) {
        const std::size_t chunk = std::min<std::size_t>(want - n, scratch.size() / channels);
        const auto* in = reinterpret_cast<const std::int16_t*>(base) + n * channels;
        for (std::size_t i = 0; i < chunk * channels; ++i) scratch[i] = float(in[i]) / 32768.0f;
        const std::size_t wrote = ring->write(scratch.data(), chunk);
        n += wrote;
        if (wrote < chunk) break;
      }
    } else {
      n = ring->write(reinterpret_cast<const float*>(base), want);
    }
    p.written += UInt32(n);
    ring_position += n;
    if (p.written < p.frames) return;  // the ring is full
    p.end = ring_position;
  }
}

void OpaqueAudioQueue::end_run_locked(std::unique_lock<std::mutex>& lock) {
  running = false;
  stop_when_drained = false;
  fifo.clear();  // unplayed buffers go back to the owner
  auto old_backend = std::move(backend);
  const std::uint64_t old_stream = stream;
  std::optional<StreamRing> old_ring = std::move(ring);
  ring.reset();
  const std::string old_name = ring_name;
  stream = 0;
  lock.unlock();
  if (old_backend) old_backend->close_stream(old_stream);
  if (!old_name.empty()) StreamRing::unlink(old_name);
  old_ring.reset();
  lock.lock();
}

namespace {

// Past the predicted cycle: what the device's IO thread may run late by
// before a wake finds the buffer not yet read.
constexpr std::chrono::nanoseconds kCycleMargin = std::chrono::microseconds(1000);
constexpr std::chrono::nanoseconds kStallWaitMin = std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kStallWaitMax = std::chrono::milliseconds(20);

}  // namespace

std::optional<std::chrono::nanoseconds> OpaqueAudioQueue::next_wait_locked() {
  if (fifo.empty()) return std::nullopt;  // the next enqueue or stop wakes us
  const double rate = std::max(format.mSampleRate, 1.0);
  const auto clock = ring->read_clock();
  const Pending& front = fifo.front();
  if (clock && clock->cycle_frames > 0) {
    // The read position to wait for: the end of the front buffer when it is
    // all written, else (the ring was full) room for the rest of it.
    const std::uint64_t rest = front.frames - front.written;
    const std::uint64_t capacity = ring->capacity_frames();
    const std::uint64_t target = front.written == front.frames     ? front.end
                                 : ring_position + rest > capacity ? ring_position + rest - capacity
                                                                   : 0;
    const std::uint64_t left = target > clock->position ? target - clock->position : 0;
    const std::uint64_t cycles = (left + clock->cycle_frames - 1) / clock->cycle_frames;
    const auto due = clock->host_time + std::uint64_t(double(cycles * clock->cycle_frames) * 1e9 / rate) +
                     std::uint64_t(kCycleMargin.count());
    const std::uint64_t now = mach_absolute_time();
    if (due > now) {
      stall_wait = kStallWaitMin;
      return std::chrono::nanoseconds(due - now);
    }
  }
  // The device has not read yet, runs late or has stopped: check again
  // after a while, less often the longer nothing moves.
  const auto wait = std::clamp(stall_wait, kStallWaitMin, kStallWaitMax);
  stall_wait = std::min(wait * 2, kStallWaitMax);
  return wait;
}

void OpaqueAudioQueue::run() {
  pthread_setname_np(pthread_self(), "audio-queue");
  std::unique_lock lock(mutex);
  while (!disposing) {
    if (!running) {
      changed.wait(lock);
      continue;
    }
    feed_locked();
    if (!fifo.empty()) {
      const Pending& front = fifo.front();
      if (front.written == front.frames && ring->frames_read() >= front.end) {
        AudioQueueBuffer* buffer = front.buffer;
        fifo.pop_front();
        stall_wait = kStallWaitMin;
        in_callback = true;
        lock.unlock();
        callback(user_data, this, buffer);
        lock.lock();
        in_callback = false;
        changed.notify_all();
        continue;
      }
    } else if (stop_when_drained) {
      end_run_locked(lock);
      changed.notify_all();
      continue;
    }
    if (const auto wait = next_wait_locked()) {
      changed.wait_for(lock, *wait);
    } else {
      changed.wait(lock);
    }
  }
}

extern "C" {

OSStatus AudioQueueNewOutput(const AudioStreamBasicDescription* inFormat, AudioQueueOutputCallback inCallbackProc,
                             void* inUserData, CFRunLoopRef, CFStringRef, UInt32 inFlags, AudioQueueRef* outAQ) {
  if (inFormat == nullptr || inCallbackProc == nullptr || outAQ == nullptr || inFlags != 0) {
    return kAudioQueueErr_InvalidParameter;
  }
  const auto& f = *inFormat;
  const bool is_float = (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const bool float32 = is_float && f.mBitsPerChannel == 32;
  const bool int16 = !is_float && (f.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 && f.mBitsPerChannel == 16;
  if (f.mFormatID != kAudioFormatLinearPCM || (!float32 && !int16) ||
      (f.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian)) != 0 ||
      f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > StreamRing::kMaxChannels || !(f.mSampleRate > 0) ||
      f.mSampleRate > 768000 || f.mFramesPerPacket != 1 ||
      f.mBytesPerFrame != f.mChannelsPerFrame * (f.mBitsPerChannel / 8)) {
    return kAudioFormatUnsupportedDataFormatError;
  }
  auto* queue = new OpaqueAudioQueue;
  queue->format = f;
  queue->int16 = int16;
  queue->bytes_per_frame = f.mBytesPerFrame;
  queue->callback = inCallbackProc;
  queue->user_data = inUserData;
  queue->scratch.resize(std::size_t(1024) * f.mChannelsPerFrame);
  *outAQ = queue;
  return kAudioHardwareNoError;
}

OSStatus AudioQueueAllocateBuffer(AudioQueueRef inAQ, UInt32 inBufferByteSize, AudioQueueBufferRef* outBuffer) {
  if (inAQ == nullptr || outBuffer == nullptr || inBufferByteSize == 0) return kAudioQueueErr_InvalidParameter;
  void* data = std::calloc(1, inBufferByteSize);
  if (data == nullptr) return kAudioQueueErr_InvalidParameter;
  auto* buffer = new (::operator new(sizeof(AudioQueueBuffer)))
      AudioQueueBuffer{inBufferByteSize, data, 0, nullptr, 0, nullptr, 0};
  std::lock_guard lock(inAQ->mutex);
  inAQ->buffers.insert(buffer);
  *outBuffer = buffer;
  return kAudioHardwareNoError;
}

OSStatus AudioQueueFreeBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer) {
  if (inAQ == nullptr) return kAudioQueueErr_InvalidParameter;
  std::lock_guard lock(inAQ->mutex);
  if (!owns(inAQ, inBuffer)) return kAudioQueueErr_InvalidBuffer;
  if (in_fifo(inAQ, inBuffer)) return kAudioQueueErr_BufferInQueue;
  inAQ->buffers.erase(inBuffer);
  free_buffer(inBuffer);
  return kAudioHardwareNoError;
}

OSStatus AudioQueueEnqueueBuffer(AudioQueueRef inAQ, AudioQueueBufferRef inBuffer, UInt32,
                                 const AudioStreamPacketDescription*) {
  if (inAQ == nullptr) return kAudioQueueErr_InvalidParameter;
  std::lock_guard lock(inAQ->mutex);
  if (!owns(inAQ, inBuffer) || inBuffer->mAudioDataByteSize > inBuffer->mAudioDataBytesCapacity) {
    return kAudioQueueErr_InvalidBuffer;
  }
  if (in_fifo(inAQ, inBuffer)) return kAudioQueueErr_BufferInQueue;
  const UInt32 frames = inBuffer->mAudioDataByteSize / inAQ->bytes_per_frame;
  if (frames == 0) return kAudioQueueErr_BufferEmpty;
  inAQ->fifo.push_back({inBuffer, frames});
  inAQ->changed.notify_all();
  return kAudioHardwareNoError;
}

OSStatus AudioQueueSetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, const void* inData, UInt32 inDataSize) {
  if (inAQ == nullptr) return kAudioQueueErr_InvalidParameter;
  if (inID != kAudioQueueProperty_CurrentDevice) return kAudioQueueErr_InvalidProperty;
  if (inData == nullptr || inDataSize != sizeof(CFStringRef)) return kAudioQueueErr_InvalidPropertySize;
  CFStringRef uid_string;
  std::memcpy(&uid_string, inData, sizeof uid_string);
  std::string uid;
  if (uid_string != nullptr) {
    const char* chars = CFStringGetCStringPtr(uid_string, kCFStringEncodingUTF8);
    if (chars == nullptr) return kAudioQueueErr_InvalidDevice;
    uid = chars;
    auto backend = platform::coreaudio::current_backend();
    platform::hal::PropertyData data;
    platform::hal::Qualifier q;
    q.string = uid;
    if (backend->get(kAudioObjectSystemObject,
                     {kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal, 0}, q, 4, &data,
                     false) != 0 ||
        data.bytes.size() < 4 || (data.bytes[0] | data.bytes[1] | data.bytes[2] | data.bytes[3]) == 0) {
      return kAudioQueueErr_InvalidDevice;
    }
  }
  std::unique_lock lock(inAQ->mutex);
  inAQ->device_uid = uid;
  if (!inAQ->running) return kAudioHardwareNoError;
  // Running: the device reads the same ring from now on.
  auto backend = inAQ->backend;
  auto target = resolve_device(*backend, uid);
  if (!target) return kAudioQueueErr_InvalidDevice;
  auto stream = backend->open_stream(inAQ->ring_name, *target);
  if (!stream) return kAudioQueueErr_InvalidDevice;
  const std::uint64_t old = inAQ->stream;
  inAQ->stream = *stream;
  lock.unlock();
  backend->close_stream(old);
  return kAudioHardwareNoError;
}

OSStatus AudioQueueGetProperty(AudioQueueRef inAQ, AudioQueuePropertyID inID, void* outData, UInt32* ioDataSize) {
  if (inAQ == nullptr || outData == nullptr || ioDataSize == nullptr) return kAudioQueueErr_InvalidParameter;
  std::lock_guard lock(inAQ->mutex);
  if (inID == kAudioQueueProperty_IsRunning) {
    if (*ioDataSize < sizeof(UInt32)) return kAudioQueueErr_InvalidPropertySize;
    const UInt32 running = inAQ->running ? 1 : 0;
    std::memcpy(outData, &running, sizeof running);
    *ioDataSize = sizeof running;
    return kAudioHardwareNoError;
  }
  if (inID == kAudioQueueProperty_CurrentDevice) {
    if (*ioDataSize < sizeof(CFStringRef)) return kAudioQueueErr_InvalidPropertySize;
    CFStringRef uid = inAQ->device_uid.empty()
                          ? nullptr
                          : CFStringCreateWithCString(nullptr, inAQ->device_uid.c_str(), kCFStringEncodingUTF8);
    std::memcpy(outData, &uid, sizeof uid);
    *ioDataSize = sizeof uid;
    return kAudioHardwareNoError;
  }
  return kAudioQueueErr_InvalidProperty;
}

OSStatus AudioQueueStart(AudioQueueRef inAQ, const AudioTimeStamp*) {
  if (inAQ == nullptr) return kAudioQueueErr_InvalidParameter;
  std::unique_lock lock(inAQ->mutex);
  if (inAQ->disposing) return kAudioQueueErr_InvalidParameter;
  if (inAQ->running) {
    inAQ->stop_when_drained = false;
    return kAudioHardwareNoError;
  }
  auto backend = platform::coreaudio::current_backend();
  auto device = resolve_device(*backend, inAQ->device_uid);
  if (!device) return kAudioQueueErr_InvalidDevice;
  // Room for everything the owner can enqueue, and at least half a second.
  std::size_t frames = 0;
  for (auto* buffer : inAQ->buffers) frames += buffer->mAudioDataBytesCapacity / inAQ->bytes_per_frame;
  const auto rate = static_cast<std::uint32_t>(inAQ->format.mSampleRate + 0.5);
  const std::size_t capacity =
      std::clamp<std::size_t>(std::max<std::size_t>(frames * 2, rate / 2), 4096, StreamRing::kMaxCapacityFrames);
  const std::string name = new_ring_name();
  auto ring = StreamRing::create(
      name,
      {.channels = inAQ->format.mChannelsPerFrame, .sample_rate = rate, .capacity_frames = std::uint32_t(capacity)},
      true);
  if (!ring) return kAudioQueueErr_CannotStart;
  inAQ->ring = std::move(*ring);
  inAQ->ring_name = name;
  inAQ->ring_position = 0;
  for (auto& p : inAQ->fifo) p.written = 0;
  inAQ->feed_locked();  // what was primed plays from the first cycle on
  auto stream = backend->open_stream(name, *device);
  if (!stream) {
    inAQ->ring.reset();
    StreamRing::unlink(name);
    inAQ->ring_name.clear();
    return stream.error() == kAudioHardwareBadDeviceError ? kAudioQueueErr_InvalidDevice : kAudioQueueErr_CannotStart;
  }
  inAQ->backend = backend;
  inAQ->stream = *stream;
  inAQ->running = true;
  if (!inAQ->thread.joinable()) {
    inAQ->thread = std::thread([inAQ] { inAQ->run(); });
    inAQ->thread_id = inAQ->thread.get_id();
  }
  inAQ->changed.notify_all();
  return kAudioHardwareNoError;
}

OSStatus AudioQueueStop(AudioQueueRef inAQ, Boolean inImmediate) {
  if (inAQ == nullptr) return kAudioQueueErr_InvalidParameter;
  std::unique_lock lock(inAQ->mutex);
  if (!inAQ->running) return kAudioHardwareNoError;
  if (!inImmediate) {
    // Plays what is enqueued, then stops by itself.
    inAQ->stop_when_drained = true;
    inAQ->changed.notify_all();
    return kAudioHardwareNoError;
  }
  inAQ->running = false;
  // A callback in progress finishes first (unless this is that callback).
  if (std::this_thread::get_id() != inAQ->thread_id) {
    inAQ->changed.wait(lock, [&] { return !inAQ->in_callback; });
  }
  inAQ->end_run_locked(lock);
  inAQ->changed.notify_all();
  return kAudioHardwareNoError;
}

OSStatus AudioQueueDispose(AudioQueueRef inAQ, Boolean) {
  if (inAQ == nullptr) return kAudioQueueErr_InvalidParameter;
  {
    std::lock_guard lock(inAQ->mutex);
    // Not from its own callback: the queue's thread is the one to end.
    if (inAQ->thread.joinable() && std::this_thread::get_id() == inAQ->thread_id) {
      return kAudioQueueErr_InvalidParameter;
    }
  }
  AudioQueueStop(inAQ, true);
  std::thread thread;
  {
    std::lock_guard lock(inAQ->mutex);
    if (inAQ->disposing) return kAudioQueueErr_InvalidParameter;
    inAQ->disposing = true;
    inAQ->changed.notify_all();
    thread = std::move(inAQ->thread);
  }
  if (thread.joinable()) thread.join();
  for (auto* buffer : inAQ->buffers) free_buffer(buffer);
  delete inAQ;
  return kAudioHardwareNoError;
}

}  // extern "C"
