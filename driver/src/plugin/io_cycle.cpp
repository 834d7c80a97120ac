// The IO operations: called on the host's real-time IO thread. Nothing here
// waits for a lock, allocates or makes a system call; the diagnostic lines of
// the first calls of each kind are queued for the diagnostics thread.

#include <cmath>
#include <cstdint>

#include "kestrella_core/denormals.hpp"
#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/plugin/device.hpp"
#include "kestrella_driver/plugin/diagnostics.hpp"
#include "kestrella_driver/plugin/interface.hpp"
#include "kestrella_driver/plugin/state/activity.hpp"
#include "kestrella_driver/plugin/state/loopback.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"

namespace kestrella_driver::plugin::interface {
namespace {

namespace activity = state::activity;
namespace timing = state::timing;

constexpr OSStatus NOPE = kAudioHardwareIllegalOperationError;

// Tested before the host's untyped buffer is cast to float*, since reading floats through a
// misaligned pointer is undefined behaviour.
bool aligned(const void* buffer) { return (reinterpret_cast<std::uintptr_t>(buffer) % alignof(float)) == 0; }

// Looks at no more than the first ACTIVITY_WINDOW samples and stops at the first loud one, so the
// cost stays bounded whatever the buffer size. Sound that starts after the window is not seen in
// this call. A NaN sample never counts as loud.
bool is_active(const float* samples, std::size_t n) noexcept {
  const std::size_t window = n < ACTIVITY_WINDOW ? n : ACTIVITY_WINDOW;
  for (std::size_t i = 0; i < window; ++i) {
    if (std::fabs(samples[i]) > ACTIVITY_THRESHOLD) return true;
  }
  return false;
}

}  // namespace

// Scales one client's samples in place, before they are mixed with others. Activity is measured on
// the samples as they arrive, ahead of gain and mute, so an application that is muted here is
// still recorded as playing.
OSStatus process_output(UInt32 client_id, float* buffer, std::size_t n) noexcept {
  const bool active = n > 0 && is_active(buffer, n);
  const auto client = activity::lookup_client(client_id);
  if (!client) return 0;  // not ours to scale: full volume, untouched
  if (active) activity::record_activity(client->pid);

  float gain = 1.0f;
  bool mute = false;
  // Settings that can be read are also copied into the client's slot. When none come back, the
  // last copied pair is used, so the volume does not jump for that buffer. With neither settings
  // nor a slot, the defaults stand: gain 1 and not muted.
  if (const auto settings = state::try_get_settings(client->pid)) {
    gain = settings->gain;
    mute = settings->mute;
    if (const auto slot = activity::find_client_slot(client_id)) {
      activity::CLIENT_CACHED_GAIN[*slot].value.store(gain, std::memory_order_relaxed);
      activity::CLIENT_CACHED_MUTE[*slot].store(mute ? 1 : 0, std::memory_order_relaxed);
    }
  } else if (const auto slot = activity::find_client_slot(client_id)) {
    gain = activity::CLIENT_CACHED_GAIN[*slot].value.load(std::memory_order_relaxed);
    mute = activity::CLIENT_CACHED_MUTE[*slot].load(std::memory_order_relaxed) != 0;
  }

  if (mute) {
    // Zeros are assigned rather than multiplied in, because NaN or infinity times zero would give
    // NaN.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = 0.0f;
    return 0;
  }
  // Near unity the loop is skipped and the samples stay bit for bit as they came. A NaN gain also
  // fails this comparison and leaves the buffer alone.
  if (n > 0 && std::fabs(gain - 1.0f) > UNITY_TOLERANCE) {
    for (std::size_t i = 0; i < n; ++i) buffer[i] *= gain;
  }
  return 0;
}

// Hands the finished mix to both the loopback and the ring buffer. A ring write that does not go
// through is no error for the host: the block is simply missing there, its peak is not logged, and
// the call still returns 0.
OSStatus write_mix(const float* buffer, std::size_t n) noexcept {
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::fabs(buffer[i]);
    if (v > peak) peak = v;  // NaN never compares greater
  }
  state::loopback::loopback_write(buffer, n);
  if (state::ring_buffer::try_write_to_ring_buffer(buffer, n)) kestrella_diagnostics::ring::log_ring_write(peak);
  return 0;
}

OSStatus AudioServerPlugInInterface::start_io_impl(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  timing::IO_ACTIVE.store(true);
  timing::note_io_started();
  state::start_io();
  kestrella_diagnostics::lifecycle::log_io_start();
  return 0;
}

OSStatus AudioServerPlugInInterface::stop_io_impl(AudioServerPlugInDriverRef, AudioObjectID, UInt32) {
  timing::IO_ACTIVE.store(false);
  timing::note_io_stopped();
  state::stop_io();
  kestrella_diagnostics::lifecycle::log_io_stop();
  return 0;
}

OSStatus AudioServerPlugInInterface::get_zero_time_stamp_impl(AudioServerPlugInDriverRef, AudioObjectID, UInt32,
                                                              Float64* out_sample_time, UInt64* out_host_time,
                                                              UInt64* out_seed) {
  double sample_time = 0.0;
  std::uint64_t host_time = 0;
  std::uint64_t seed = 1;
  // Without a timing reading the host gets the defaults above: sample time 0, host time 0 and seed
  // 1.
  if (const auto t = timing::FORMAT_STATE.try_read_timing()) {
    // The period length comes from the same reading as the counter, so the two belong together.
    // With 512 frames a period and a counter of 3, the sample time is 1536 and the host time is
    // the anchor plus three periods of ticks.
    const std::uint64_t frames = timing::decode_format(t->format_word).buffer_frames;
    sample_time = static_cast<double>(t->period_counter * frames);
    host_time = t->anchor + t->period_counter * t->ticks_per_period;
    seed = t->seed;
  }
  if (out_sample_time != nullptr) *out_sample_time = sample_time;
  if (out_host_time != nullptr) *out_host_time = host_time;
  if (out_seed != nullptr) *out_seed = seed;
  return 0;
}

OSStatus AudioServerPlugInInterface::will_do_io_operation_impl(AudioServerPlugInDriverRef, AudioObjectID, UInt32,
                                                               UInt32 operation, Boolean* out_will_do,
                                                               Boolean* out_in_place) {
  bool will_do = false;
  switch (operation) {
    case kAudioServerPlugInIOOperationProcessMix:
    case kAudioServerPlugInIOOperationProcessOutput:
    case kAudioServerPlugInIOOperationWriteMix:
    case kAudioServerPlugInIOOperationThread:
      will_do = true;
      break;
    default:
      break;
  }
  if (out_will_do != nullptr) *out_will_do = will_do ? 1 : 0;
  if (out_in_place != nullptr) *out_in_place = will_do ? 1 : 0;
  // One bit per operation, chosen by the low five bits of its code; codes that agree in those bits
  // share one log entry.
  const std::uint32_t bit = 1u << (operation & 0x1F);
  // The plain load keeps later calls from doing an atomic write. Of several threads that get past
  // it together, only the one whose fetch_or finds the bit clear queues the line.
  if ((diagnostics::LOGGED_WILL_OPS.load(std::memory_order_relaxed) & bit) == 0 &&
      (diagnostics::LOGGED_WILL_OPS.fetch_or(bit) & bit) == 0) {
    diagnostics::queue_will_do(operation, will_do, will_do);
  }
  return 0;
}

OSStatus AudioServerPlugInInterface::begin_io_operation_impl(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32,
                                                             UInt32, const AudioServerPlugInIOCycleInfo*) {
  return 0;
}

OSStatus AudioServerPlugInInterface::do_io_operation_impl(AudioServerPlugInDriverRef, AudioObjectID,
                                                          AudioObjectID stream_id, UInt32 client_id, UInt32 operation,
                                                          UInt32 frames, const AudioServerPlugInIOCycleInfo*,
                                                          void* main_buffer, void* secondary_buffer) {
  // Denormal tails from applications would slow the gain loop many times
  // over; the host owns this thread, so its mode is put back on return.
  const kestrella_core::ScopedFlushDenormals flush;
  // Counts per low four bits of the operation code, and reports the first five calls. This comes
  // before the checks below, so a refused call is reported too.
  if (diagnostics::DETAILED_COUNTERS[operation & 0xF].fetch_add(1, std::memory_order_relaxed) < 5) {
    const std::uint32_t channels = timing::io_channel_count(timing::FORMAT_STATE.format_word());
    diagnostics::queue_do_io_detailed(operation, stream_id, frames, channels, main_buffer, secondary_buffer);
  }
  // Bounds the sample counts below before a buffer is touched.
  if (frames > MAX_IO_FRAMES) return NOPE;

  switch (operation) {
    // The operation is accepted in will_do_io_operation_impl, but the mix passes through
    // unchanged.
    case kAudioServerPlugInIOOperationProcessMix:
      return 0;
    case kAudioServerPlugInIOOperationProcessOutput: {
      if (main_buffer == nullptr) return 0;
      if (!aligned(main_buffer)) return NOPE;
      // Counts samples, not frames: 512 frames of two channels make 1024. The channel count is
      // read afresh on each call, so it follows a format change.
      const std::size_t n = std::size_t(frames) * timing::io_channel_count(timing::FORMAT_STATE.format_word());
      return process_output(client_id, static_cast<float*>(main_buffer), n);
    }
    case kAudioServerPlugInIOOperationReadInput: {
      if (stream_id != device::INPUT_STREAM_ID) return 0;
      if (main_buffer == nullptr) return 0;
      if (!aligned(main_buffer)) return NOPE;
      const std::size_t n = std::size_t(frames) * timing::io_channel_count(timing::FORMAT_STATE.format_word());
      state::loopback::loopback_read(static_cast<float*>(main_buffer), n);
      return 0;
    }
    case kAudioServerPlugInIOOperationWriteMix: {
      if (stream_id != device::OUTPUT_STREAM_ID) return 0;
      if (main_buffer == nullptr) return 0;
      if (!aligned(main_buffer)) return NOPE;
      const std::size_t n = std::size_t(frames) * timing::io_channel_count(timing::FORMAT_STATE.format_word());
      return write_mix(static_cast<const float*>(main_buffer), n);
    }
    default:
      return 0;
  }
}

OSStatus AudioServerPlugInInterface::end_io_operation_impl(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32,
                                                           UInt32, const AudioServerPlugInIOCycleInfo*) {
  return 0;
}

}  // namespace kestrella_driver::plugin::interface
