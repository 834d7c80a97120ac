/*
 * Polls for conditions, reads audio-object properties, and plays and finds a test signal through
 * an audio queue. The property helpers build on address() and turn a failed call into an empty
 * optional, an empty list or id 0, so a test can check the result directly. For playback, a test
 * fills in QueuePlayer's fields, calls create() and then starts the queue itself. From then on the
 * queue's callback refills each buffer from the signal. known_signal() and find_exact() belong
 * together: one makes the samples, the other locates them in a recording.
 */
#pragma once
// Helpers shared by the client-library tests (in-process and against a host).

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_object.h"
#include "platform/audio_queue.h"

namespace platform_test {

using namespace std::chrono_literals;

// The predicate runs about every 2 ms until it holds, so it must tolerate repeated calls.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a zero timeout one check.
  return pred();
}

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                          AudioObjectPropertyElement element = 0) {
  return {selector, scope, element};
}

template <typename T>
std::optional<T> read(AudioObjectID id, AudioObjectPropertyAddress a) {
  // Value-initialised, so bytes that a shorter reply leaves unwritten read as zero.
  T value{};
  UInt32 size = sizeof value;
  if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &value) != 0) return std::nullopt;
  return value;
}

inline std::optional<std::string> read_string(AudioObjectID id, AudioObjectPropertySelector selector) {
  auto a = address(selector);
  CFStringRef text = nullptr;
  UInt32 size = sizeof text;
  if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &text) != 0 || text == nullptr) return std::nullopt;
  // The pointer refers to storage inside the CFString, so the text is copied before the release
  // below.
  std::string result = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  CFRelease(text);
  return result;
}

inline std::vector<AudioObjectID> device_ids() {
  auto a = address(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) return {};
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (size == 0) return ids;
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0) return {};
  // The call updates size to what it wrote. If a device vanished between the two calls, the list
  // shrinks with it, for example from 12 bytes to 8, three ids to two.
  ids.resize(size / sizeof(AudioObjectID));
  return ids;
}

inline AudioObjectID translate_uid(const std::string& uid) {
  auto a = address(kAudioHardwarePropertyTranslateUIDToDevice);
  CFStringRef text = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
  AudioObjectID id = 0;
  UInt32 size = sizeof id;
  // The UID travels as the qualifier: the address of the CFStringRef and the size of that
  // reference, not the characters. It is released only after the call has used it.
  const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof text, &text, &size, &id);
  CFRelease(text);
  return status == 0 ? id : 0;
}

// A known, non-repeating signal: every sample differs from its neighbours.
inline std::vector<float> known_signal(std::size_t frames, std::uint32_t channels, std::uint32_t seed = 1) {
  std::vector<float> signal(frames * channels);
  std::uint32_t state = seed * 2654435761u + 12345u;
  for (auto& s : signal) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly and scale to about -0.8 to 0.8; 8388608, half of 2^24,
    // gives 0.5 * 1.6 - 0.8 = 0.
    s = (float(state >> 8) / float(1u << 24)) * 1.6f - 0.8f;
  }
  return signal;
}

// Where `needle` starts inside `haystack`, both interleaved, exactly.
inline std::optional<std::size_t> find_exact(const std::vector<float>& haystack, const std::vector<float>& needle,
                                             std::uint32_t channels) {
  if (needle.empty() || haystack.size() < needle.size()) return std::nullopt;
  const std::size_t frames = haystack.size() / channels;
  const std::size_t needle_frames = needle.size() / channels;
  // Steps by whole frames, so a match never starts in the middle of one. With 4 stereo frames and
  // a needle of 2, f takes 0, 1 and 2.
  for (std::size_t f = 0; f + needle_frames <= frames; ++f) {
    if (haystack[f * channels] != needle[0]) continue;
    if (std::memcmp(&haystack[f * channels], needle.data(), needle.size() * sizeof(float)) == 0) return f;
  }
  return std::nullopt;
}

// Plays `signal` through a queue bound to `uid` (empty: default device),
// `buffer_frames` per buffer with `buffers` buffers, then silence.
struct QueuePlayer {
  AudioQueueRef queue = nullptr;
  std::vector<AudioQueueBufferRef> buffers;
  // Set signal, channels and buffer_frames before create(), which sizes and fills the first
  // buffers from them.
  std::vector<float> signal;
  std::uint32_t channels = 2;
  std::uint32_t buffer_frames = 1024;
  // Counts on through the silence after the signal. create() already moves it ahead by the primed
  // buffers, 3 * 1024 = 3072 frames by default.
  std::atomic<std::size_t> next_frame{0};
  std::atomic<int> callbacks{0};
  std::atomic<bool> in_callback{false};
  std::function<void()> during_callback;  // set before the queue starts
  std::atomic<int> callback_sleep_ms{0};
  std::atomic<std::thread::id> callback_thread{};

  static void callback(void* user, AudioQueueRef q, AudioQueueBufferRef buffer) {
    auto* self = static_cast<QueuePlayer*>(user);
    self->in_callback = true;
    self->callback_thread = std::this_thread::get_id();
    ++self->callbacks;
    if (self->during_callback) self->during_callback();
    // Sleeping before the refill holds the buffer back from the queue, which imitates a slow
    // client.
    if (int ms = self->callback_sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    self->fill(buffer);
    AudioQueueEnqueueBuffer(q, buffer, 0, nullptr);
    self->in_callback = false;
  }

  void fill(AudioQueueBufferRef buffer) {
    auto* out = static_cast<float*>(buffer->mAudioData);
    for (std::uint32_t f = 0; f < buffer_frames; ++f) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        // With a stereo signal of 2000 samples, frame 999 channel 1 is sample 1999, the last one;
        // frame 1000 starts the silence.
        const std::size_t i = next_frame * channels + c;
        out[f * channels + c] = i < signal.size() ? signal[i] : 0.0f;
      }
      ++next_frame;
    }
    buffer->mAudioDataByteSize = buffer_frames * channels * 4;
  }

  OSStatus create(const std::string& uid, double rate = 48000, int buffer_count = 3) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked;
    format.mBytesPerPacket = format.mBytesPerFrame = 4 * channels;
    format.mFramesPerPacket = 1;
    format.mChannelsPerFrame = channels;
    format.mBitsPerChannel = 32;
    // The queue keeps this object's address for its callback, so the object must stay in place
    // until the queue is disposed of. With no run loop given, the callback runs on a thread of the
    // queue's own.
    OSStatus status = AudioQueueNewOutput(&format, &callback, this, nullptr, nullptr, 0, &queue);
    if (status != 0) return status;
    if (!uid.empty()) {
      CFStringRef text = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
      status = AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &text, sizeof text);
      CFRelease(text);
      if (status != 0) return status;
    }
    // Primes the queue with filled buffers but does not start it. An early return leaves the queue
    // in its member for the destructor to dispose of.
    for (int i = 0; i < buffer_count; ++i) {
      AudioQueueBufferRef buffer;
      status = AudioQueueAllocateBuffer(queue, buffer_frames * channels * 4, &buffer);
      if (status != 0) return status;
      buffers.push_back(buffer);
      fill(buffer);
      AudioQueueEnqueueBuffer(queue, buffer, 0, nullptr);
    }
    return 0;
  }

  ~QueuePlayer() {
    // Immediate disposal is synchronous and runs before the members are destroyed, so the callback
    // does not outlive the signal and hook it uses.
    if (queue) AudioQueueDispose(queue, true);
  }
};

}  // namespace platform_test
