// Creation, start, validity check and release of the audio-queue output.

#include <pthread.h>

#include <cstring>

#include <fmt/format.h>

#include "coreaudio_utils/audio_object.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/audio_output.hpp"
#include "kestrella_daemon/audio_output/diagnostics.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::audio_output {

namespace {

auto audio_output_log() { return kestrella_logging::logger("kestrella_daemon::audio_output"); }

// Tells a missing value from an empty one in the log: None for the first, Some("") for the second.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

}  // namespace

// Used for a log line only; whether an output is treated as Bluetooth is decided separately during
// creation. Transports without a case, HDMI for example, read "Unknown".
std::string_view transport_type_name(std::uint32_t transport) noexcept {
  switch (transport) {
    case kAudioDeviceTransportTypeBluetooth:
      return "Bluetooth";
    case kAudioDeviceTransportTypeBluetoothLE:
      return "Bluetooth LE";
    case kAudioDeviceTransportTypeBuiltIn:
      return "Built-in";
    case kAudioDeviceTransportTypeUSB:
      return "USB";
    case kAudioDeviceTransportTypeAggregate:
      return "Aggregate";
    case kAudioDeviceTransportTypeVirtual:
      return "Virtual";
    default:
      return "Unknown";
  }
}

// What text_ holds depends on the kind: the device for a failed creation, which alone also uses
// reason_, and otherwise the detail of the failed step.
std::string AudioOutputError::message() const {
  switch (kind_) {
    case Kind::OutputCreationFailed:
      return fmt::format("failed to create audio output for {}: {}", text_, reason_);
    case Kind::QueueCreationFailed:
      return fmt::format("audio queue creation failed: {}", text_);
    case Kind::SetDeviceFailed:
      return fmt::format("failed to set output device: {}", text_);
    case Kind::BufferAllocationFailed:
      return fmt::format("buffer allocation failed: {}", text_);
    case Kind::StartFailed:
      return fmt::format("failed to start audio: {}", text_);
    case Kind::EnqueueFailed:
      return fmt::format("failed to enqueue buffer: {}", text_);
    case Kind::NoDevice:
      return "no output device specified";
    case Kind::DeviceNotReady:
      return fmt::format("device not ready: {}", text_);
    case Kind::RingBufferUnavailable:
      return "ring buffer not available";
    case Kind::Debounced:
      return "recreation debounced";
    case Kind::DeviceChanged:
      return "output device changed during creation";
  }
  // Reached only if kind_ holds a value that has no case above. Leaving out a default lets the
  // compiler warn when a new kind is not handled.
  return {};
}

// Gives the bare kind without device or status text, so the result is the same for every error of
// one kind.
std::string_view AudioOutputError::debug_name() const {
  switch (kind_) {
    case Kind::OutputCreationFailed:
      return "OutputCreationFailed";
    case Kind::QueueCreationFailed:
      return "QueueCreationFailed";
    case Kind::SetDeviceFailed:
      return "SetDeviceFailed";
    case Kind::BufferAllocationFailed:
      return "BufferAllocationFailed";
    case Kind::StartFailed:
      return "StartFailed";
    case Kind::EnqueueFailed:
      return "EnqueueFailed";
    case Kind::NoDevice:
      return "NoDevice";
    case Kind::DeviceNotReady:
      return "DeviceNotReady";
    case Kind::RingBufferUnavailable:
      return "RingBufferUnavailable";
    case Kind::Debounced:
      return "Debounced";
    case Kind::DeviceChanged:
      return "DeviceChanged";
  }
  return {};
}

// Checks the device and the ring first, then builds the object, the queue and its buffers, and
// starts the diagnostics thread last. Each failure returns an error, and the half-built output is
// cleaned up by its destructor. The output handed back is silent until start() is called.
std::expected<std::unique_ptr<AudioOutput>, AudioOutputError> AudioOutput::create(
    const std::optional<std::string>& device_uid, std::shared_ptr<state::shared::RingSlot> ring, std::uint32_t channels,
    double sample_rate) {
  using namespace coreaudio_utils::devices;
  audio_output_log()->info("AudioOutput::new() - creating AudioQueue output to {} at {} Hz, {} ch",
                           debug_optional(device_uid), sample_rate, channels);
  if (!device_uid) return std::unexpected(AudioOutputError::no_device());
  const std::string& uid = *device_uid;
  // Fix the callback clock's reference before any callback reads it.
  (void)monotonic_micros();

  audio_output_log()->info("Waiting for device {} to be ready...", uid);
  // Blocks the calling thread until the device is ready or the timeout has passed, so creation can
  // take that long.
  if (!status::wait_for_device_ready(uid, DEVICE_READY_TIMEOUT_MS, DEVICE_READY_POLL_MS)) {
    return std::unexpected(
        AudioOutputError::device_not_ready(fmt::format("{} (timeout {}ms)", uid, DEVICE_READY_TIMEOUT_MS)));
  }
  audio_output_log()->info("Device {} is ready", uid);

  // The UID names the device, while the numeric ID can change. The ID found here is kept so that
  // is_device_valid can later notice such a change.
  const auto device_id = properties::get_device_id_by_uid(uid);
  if (!device_id) return std::unexpected(AudioOutputError::output_creation_failed(uid, "device not found"));
  audio_output_log()->info("Found device ID: {}", *device_id);

  // The format and transport reads serve the log only; if one fails, its line is missing and
  // creation goes on.
  if (auto format = status::get_stream_format_by_id(*device_id)) {
    audio_output_log()->info("Device format: {:.0f}Hz, {} channels, {} bits, flags=0x{:x}", format->mSampleRate,
                             format->mChannelsPerFrame, format->mBitsPerChannel, format->mFormatFlags);
  }
  if (auto transport = coreaudio_utils::audio_object::get_property<UInt32>(
          *device_id, coreaudio_utils::audio_object::address(kAudioDevicePropertyTransportType))) {
    audio_output_log()->info("Device transport: {}", transport_type_name(*transport));
  }
  const auto again = properties::get_device_id_by_uid(uid);
  // If the second lookup finds no device, the output is treated as not Bluetooth. The answer is
  // handed to the callback context.
  const bool is_bluetooth = again && status::is_bluetooth_by_id(*again);
  audio_output_log()->info("Device transport type: {}", is_bluetooth ? "Bluetooth" : "Other");

  // The ring must be there for the callback to read; its slot is kept alive
  // below, so the mapping outlives the queue.
  if (!ring || !ring->ring) return std::unexpected(AudioOutputError::ring_buffer_unavailable());

  std::unique_ptr<AudioOutput> output(new AudioOutput());
  output->device_uid_ = uid;
  output->ring_ = std::move(ring);
  output->sample_rate_ = sample_rate;
  output->device_id_ = *device_id;
  output->channels_ = channels;
  // The output and the callback context share this one flag, so both see the same silence state.
  output->silence_detected_ = std::make_shared<std::atomic<bool>>(false);
  // The consumer is taken through output->ring_, because the ring parameter was emptied by the
  // move above.
  output->context_ = std::make_shared<CallbackContext>(output->silence_detected_, output->ring_->ring->consumer(),
                                                       sample_rate, channels, is_bluetooth);

  // Describes interleaved 32-bit float samples, four bytes each. With 2 channels a frame is 2 * 4
  // = 8 bytes, and since uncompressed audio has one frame per packet, a packet is 8 bytes as well.
  AudioStreamBasicDescription format{};
  format.mSampleRate = sample_rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = channels * 4;
  format.mBytesPerPacket = channels * 4;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;

  AudioQueueRef queue = nullptr;
  // The queue keeps a bare pointer to the context, so context_ has to outlive the queue. With no
  // run loop given, the queue calls back on a thread of its own.
  OSStatus status =
      AudioQueueNewOutput(&format, &audio_queue_output_callback, output->context_.get(), nullptr, nullptr, 0, &queue);
  if (status != 0 || queue == nullptr) {
    return std::unexpected(AudioOutputError::queue_creation_failed(fmt::format("OSStatus={}", status)));
  }
  // From here on the destructor disposes of the queue on every failure.
  output->queue_ = queue;
  audio_output_log()->info("AudioQueue created");

  // A C string ends at the first NUL, so the UID would be cut short there and could name another
  // device. A NUL after two characters is reported as position 2.
  if (uid.find('\0') != std::string::npos) {
    return std::unexpected(AudioOutputError::set_device_failed(
        fmt::format("Invalid device UID: nul byte found in provided data at position: {}", uid.find('\0'))));
  }
  // Returns null when the bytes are not valid UTF-8. Otherwise this function owns the string and
  // has to release it.
  CFStringRef cf_uid = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
  if (cf_uid == nullptr) {
    return std::unexpected(AudioOutputError::set_device_failed("Failed to create CFString from device UID"));
  }
  // The property value is the string reference itself, hence its address and the size of a
  // pointer, not the length of the text.
  status = AudioQueueSetProperty(queue, kAudioQueueProperty_CurrentDevice, &cf_uid, sizeof(cf_uid));
  // Released before the status is tested, so the failing path does not leak it.
  CFRelease(cf_uid);
  if (status != 0) return std::unexpected(AudioOutputError::set_device_failed(fmt::format("OSStatus={}", status)));
  audio_output_log()->info("Set output device to: {}", uid);

  const std::uint32_t buffer_bytes = output->context_->buffer_bytes;
  for (std::uint32_t i = 0; i < BUFFER_COUNT; ++i) {
    AudioQueueBufferRef buffer = nullptr;
    status = AudioQueueAllocateBuffer(queue, buffer_bytes, &buffer);
    if (status != 0 || buffer == nullptr) {
      // Gives back the buffers made so far: a failure at buffer 2 frees 0 and 1. The list is then
      // cleared so that no freed pointer stays in it; the queue is left to the destructor.
      for (auto* allocated : output->buffers_) (void)AudioQueueFreeBuffer(queue, allocated);
      output->buffers_.clear();
      return std::unexpected(
          AudioOutputError::buffer_allocation_failed(fmt::format("buffer {}: OSStatus={}", i, status)));
    }
    output->buffers_.push_back(buffer);
  }
  audio_output_log()->info("Allocated {} AudioQueue buffers ({} bytes each)", BUFFER_COUNT, buffer_bytes);

  audio_output_log()->info("AudioOutput initialized (AudioQueue)");
  audio_output_log()->info("  Source: Shared memory ring buffer");
  audio_output_log()->info("  Output: {} (device ID: {}) at {} Hz, {} ch", uid, *device_id, sample_rate, channels);
  // Started last, when the context it reads is complete. The thread keeps a pointer to the output,
  // which stays valid when the unique_ptr is moved because the object itself does not move.
  output->start_diagnostics_thread();
  return output;
}

// Hands every buffer to the queue filled with silence and then starts it. The callback is called
// for a buffer the queue has finished with, so without these first buffers there would be nothing
// to set it going.
std::expected<void, AudioOutputError> AudioOutput::start() {
  const std::uint32_t bytes = context_->buffer_bytes;
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    AudioQueueBufferRef buffer = buffers_[i];
    // All-zero bytes are 0.0 as float samples, which is silence. The size is capped at the
    // buffer's real capacity so the fill cannot run past its end.
    std::memset(buffer->mAudioData, 0, std::min(bytes, buffer->mAudioDataBytesCapacity));
    // The queue plays as many bytes as this field says, so it has to be set before the buffer is
    // enqueued.
    buffer->mAudioDataByteSize = std::min(bytes, buffer->mAudioDataBytesCapacity);
    // Uncompressed audio needs no packet descriptions, hence the zero and the null. An error
    // leaves earlier buffers enqueued and the queue not started.
    const OSStatus status = AudioQueueEnqueueBuffer(queue_, buffer, 0, nullptr);
    if (status != 0) {
      return std::unexpected(AudioOutputError::enqueue_failed(fmt::format("buffer {}: OSStatus={}", i, status)));
    }
  }
  audio_output_log()->info("Primed {} buffers", buffers_.size());
  // A null start time means as soon as possible.
  const OSStatus status = AudioQueueStart(queue_, nullptr);
  if (status != 0) return std::unexpected(AudioOutputError::start_failed(fmt::format("OSStatus={}", status)));
  audio_output_log()->info("AudioQueue started on device {}", device_id_);
  return {};
}

bool AudioOutput::is_device_valid() const { return is_device_valid(device_id_, device_uid_); }

// Needs no output object, so a caller holding just an ID and a UID can ask as well.
bool AudioOutput::is_device_valid(AudioObjectID device_id, const std::string& device_uid) {
  // The health monitor asks twice a second. While the object the output was
  // opened on still carries our UID the answer is yes (a UID names one device),
  // and one read says so; walking the whole device list is left for when the
  // answer may be no, and its log line says why.
  if (const auto uid = coreaudio_utils::devices::properties::get_device_uid_from_id(device_id);
      uid && *uid == device_uid) {
    return true;
  }
  // Searches the other way round, from the UID to its present ID, after the quick read failed or
  // gave another UID.
  const auto current = coreaudio_utils::devices::properties::get_device_id_by_uid(device_uid);
  if (!current) {
    audio_output_log()->debug("Device '{}' no longer exists (cached ID={})", device_uid, device_id);
    return false;
  }
  // The quick read failed, yet the UID still leads to the same object, so the output remains
  // valid.
  if (*current == device_id) return true;
  // The device is back under a new object, say 91 instead of the cached 73. The answer is no,
  // because this output was opened on the old one.
  audio_output_log()->warn("Device ID changed for '{}': cached={}, current={}", device_uid, device_id, *current);
  return false;
}

// The queue goes first and the diagnostics thread second, so the last look at the events comes
// when no callback can add more. Disposing of the queue also frees its buffers, which is why they
// are not freed one by one. An output that failed before it had a queue skips that part.
AudioOutput::~AudioOutput() {
  if (queue_ != nullptr) {
    // Immediate stop: no callback runs after it returns, so the context may go.
    (void)AudioQueueStop(queue_, true);
    (void)AudioQueueDispose(queue_, true);
    queue_ = nullptr;
    audio_output_log()->debug("AudioOutput disposed");
  }
  stop_diagnostics_thread();
}

void AudioOutput::start_diagnostics_thread() {
  // The thread uses this object's members, so it has to be joined before they are destroyed; the
  // destructor sees to that.
  diagnostics_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "audio-diag");
    // The callback cannot wake this thread (it makes no system call), so
    // this thread looks for its events: every 50 ms while the output starts
    // and prebuffers (a line per callback), then once a second, when they
    // are a line every few seconds (the queue holds 256, five seconds of a
    // line per callback).
    std::unique_lock lock(diagnostics_mutex_);
    // The stop flag is read with the mutex held, and the mutex is let go only inside the wait or
    // while logging. A stop set during logging is therefore seen here before the next wait.
    while (!diagnostics_stop_) {
      // Relaxed loads are enough, because the values choose the pace and nothing else. Both
      // conditions must be met to slow down: with prebuffering done but only 10 callbacks so far,
      // the 50 ms pace stays.
      const bool starting = !context_->prebuffer_done.load(std::memory_order_relaxed) ||
                            context_->callback_count.load(std::memory_order_relaxed) < 16;
      // There is no predicate, since waking early merely means looking at the events sooner.
      diagnostics_wake_.wait_for(lock, starting ? std::chrono::milliseconds(50) : std::chrono::seconds(1));
      // Logging happens without the mutex, so whoever sets the stop flag does not have to wait for
      // the log.
      lock.unlock();
      log_callback_events(*context_);
      lock.lock();
    }
  });
}

void AudioOutput::stop_diagnostics_thread() {
  // Covers an output whose creation failed before the thread was started, and makes a second call
  // harmless.
  if (!diagnostics_thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps it from slipping in between the thread's test and its
    // wait, where the wake-up would be lost and the join could take up to a second.
    std::lock_guard lock(diagnostics_mutex_);
    diagnostics_stop_ = true;
  }
  diagnostics_wake_.notify_all();
  // After the join this thread is the only one here that reads the events, so the final look below
  // does not compete with the diagnostics loop.
  diagnostics_thread_.join();
  // What the last callbacks recorded.
  if (context_) log_callback_events(*context_);
}

}  // namespace kestrella_daemon::audio_output
