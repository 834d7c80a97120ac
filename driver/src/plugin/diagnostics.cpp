/*
 * Reports what the IO operations do without logging from the thread that runs them. The queue_
 * functions condense a call into a fixed-size record and push it onto a shared queue of 128
 * entries. drain_io_log(), called from elsewhere, pops the records and does the string formatting
 * and logging. Buffers are summarised at queue time, because their contents cannot be relied on
 * once the operation has returned.
 */
#include "kestrella_driver/plugin/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_logging/logger.hpp"
#include "platform/audio_server_plugin.h"

namespace kestrella_driver::plugin::diagnostics {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::diagnostics");
  return logger;
}

std::string op_text(std::uint32_t operation) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<unsigned char>((operation >> (24 - 8 * i)) & 0xFF);
    if (byte >= 0x80) return "????";
    text[std::size_t(i)] = char(byte);
  }
  return text;
}

// Room for every line of a run: five detailed lines for each of the
// sixteen operation groups and one will-do line per operation.
// Built when the plug-in is loaded, so that the IO thread's first push
// meets no initialisation guard.
FixedEventQueue<IoLogRecord, 128> g_io_log;

FixedEventQueue<IoLogRecord, 128>& io_log() noexcept { return g_io_log; }

// Held by drains only, so that two of them cannot interleave their records. The pushing side does
// not take it and therefore cannot be blocked by a slow log write.
std::mutex& drain_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Limits the work per call whatever the buffer size. With 512 frames of 2 channels there are 1024
// samples, of which 200 are searched for the peak and 1000 bytes for nonzero content. With 10
// frames it is 20 samples and 80 bytes, so nothing past the end is read.
BufferSummary summarise(const void* buffer, std::uint32_t frames, std::uint32_t channels) noexcept {
  BufferSummary s;
  s.null = buffer == nullptr;
  if (buffer == nullptr || frames == 0) return s;
  // Widened before multiplying, so that a large frame count cannot wrap around in 32 bits.
  const std::size_t held = std::size_t(frames) * channels;
  const std::size_t samples = std::min<std::size_t>(held, 200);
  const std::size_t bytes = std::min<std::size_t>(held * sizeof(float), 1000);
  // The buffer may be misaligned (DoIOOperation refuses it only afterwards),
  // so the samples are read bytewise.
  const auto* raw = static_cast<const std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < samples; ++i) {
    float sample = 0.0f;
    std::memcpy(&sample, raw + i * sizeof(float), sizeof sample);
    const float v = std::fabs(sample);
    if (v > s.max_abs) s.max_abs = v;  // NaN never compares greater
  }
  s.nonzero_bytes = static_cast<std::uint32_t>(std::count_if(raw, raw + bytes, [](std::uint8_t b) { return b != 0; }));
  // A buffer shorter than the raw field fills only its beginning.
  std::memcpy(s.raw.data(), raw, std::min<std::size_t>(s.raw.size(), bytes));
  return s;
}

void log_will_do(const IoLogRecord& r) {
  log()->info("DIAG-WILL-DO: op={} '{}' (0x{:08x}) -> will_do={}, in_place={}", op_to_name(r.operation),
              op_text(r.operation), r.operation, r.will_do, r.in_place);
}

void log_do_io_detailed(const IoLogRecord& r) {
  std::vector<std::string> raw;
  raw.reserve(r.main.raw.size());
  for (const std::uint8_t b : r.main.raw) raw.push_back(fmt::format("{:02x}", b));
  log()->info(
      "DIAG-DO-IO: op={} '{}' (0x{:08x}) stream={} frames={} main[null={}, max_f32={:.6f}, nonzero_bytes={}, "
      "raw=[{}]] sec[null={}, max_f32={:.6f}, nonzero_bytes={}]",
      op_to_name(r.operation), op_text(r.operation), r.operation, r.stream, r.frames, r.main.null, r.main.max_abs,
      r.main.nonzero_bytes, fmt::join(raw, ", "), r.secondary.null, r.secondary.max_abs, r.secondary.nonzero_bytes);
}

}  // namespace

// The names are string literals, so the returned view stays valid for good.
std::string_view op_to_name(std::uint32_t operation) {
  switch (operation) {
    case kAudioServerPlugInIOOperationThread:
      return "Thread";
    case kAudioServerPlugInIOOperationCycle:
      return "Cycle";
    case kAudioServerPlugInIOOperationReadInput:
      return "ReadInput";
    case kAudioServerPlugInIOOperationConvertInput:
      return "ConvertInput";
    case kAudioServerPlugInIOOperationProcessInput:
      return "ProcessInput";
    case kAudioServerPlugInIOOperationProcessOutput:
      return "ProcessOutput";
    case kAudioServerPlugInIOOperationMixOutput:
      return "MixOutput";
    case kAudioServerPlugInIOOperationProcessMix:
      return "ProcessMix";
    case kAudioServerPlugInIOOperationConvertMix:
      return "ConvertMix";
    case kAudioServerPlugInIOOperationWriteMix:
      return "WriteMix";
    default:
      return "Unknown";
  }
}

// Runs without allocating text or logging. The result of push() is discarded, so the caller does
// not learn whether the record was kept.
void queue_will_do(std::uint32_t operation, bool will_do, bool in_place) noexcept {
  IoLogRecord record;
  record.kind = IoLogRecord::Kind::WillDo;
  record.operation = operation;
  record.will_do = will_do;
  record.in_place = in_place;
  (void)io_log().push(record);
}

void queue_do_io_detailed(std::uint32_t operation, std::uint32_t stream, std::uint32_t frames, std::uint32_t channels,
                          const void* main_buffer, const void* secondary_buffer) noexcept {
  IoLogRecord record;
  record.kind = IoLogRecord::Kind::DoIo;
  record.operation = operation;
  record.stream = stream;
  record.frames = frames;
  record.main = summarise(main_buffer, frames, channels);
  record.secondary = summarise(secondary_buffer, frames, channels);
  // The log line prints raw bytes for the main buffer alone, so those of the secondary one are
  // cleared.
  record.secondary.raw = {};
  // Reports whether either buffer held a peak above 0.0001, about -80 dB relative to full scale.
  // It is recorded before the push and so does not depend on room in the queue.
  kestrella_diagnostics::state::record_io_op(record.main.max_abs > 0.0001f || record.secondary.max_abs > 0.0001f);
  (void)io_log().push(record);
}

// Empties the queue, including records pushed while it runs, and returns how many lines it wrote.
std::size_t drain_io_log() {
  std::lock_guard lock(drain_mutex());
  std::size_t written = 0;
  while (const auto record = io_log().pop()) {
    if (record->kind == IoLogRecord::Kind::WillDo) {
      log_will_do(*record);
    } else {
      log_do_io_detailed(*record);
    }
    ++written;
  }
  return written;
}

std::uint64_t io_log_dropped() noexcept { return io_log().dropped(); }

}  // namespace kestrella_driver::plugin::diagnostics
