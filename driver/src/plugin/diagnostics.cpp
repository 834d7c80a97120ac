#include "kestrella_driver/plugin/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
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

struct BufferSummary {
  bool null = true;
  float max_abs = 0.0f;
  std::size_t nonzero_bytes = 0;
  std::vector<std::uint8_t> raw;
};

BufferSummary summarise(const void* buffer, std::uint32_t frames, std::uint32_t channels, bool with_raw) {
  BufferSummary s;
  s.null = buffer == nullptr;
  if (with_raw) s.raw.assign(8, 0);
  if (buffer == nullptr || frames == 0) return s;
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
  s.nonzero_bytes = std::size_t(std::count_if(raw, raw + bytes, [](std::uint8_t b) { return b != 0; }));
  if (with_raw) std::memcpy(s.raw.data(), raw, std::min<std::size_t>(8, bytes));
  return s;
}

}  // namespace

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

void log_will_do(std::uint32_t operation, bool will_do, bool in_place) {
  log()->info("DIAG-WILL-DO: op={} '{}' (0x{:08x}) -> will_do={}, in_place={}", op_to_name(operation),
              op_text(operation), operation, will_do, in_place);
}

void log_do_io_detailed(std::uint32_t operation, std::uint32_t stream, std::uint32_t frames, std::uint32_t channels,
                        const void* main_buffer, const void* secondary_buffer) {
  const BufferSummary main = summarise(main_buffer, frames, channels, true);
  const BufferSummary sec = summarise(secondary_buffer, frames, channels, false);
  kestrella_diagnostics::state::record_io_op(main.max_abs > 0.0001f || sec.max_abs > 0.0001f);
  std::vector<std::string> raw;
  raw.reserve(main.raw.size());
  for (const std::uint8_t b : main.raw) raw.push_back(fmt::format("{:02x}", b));
  log()->info(
      "DIAG-DO-IO: op={} '{}' (0x{:08x}) stream={} frames={} main[null={}, max_f32={:.6f}, nonzero_bytes={}, "
      "raw=[{}]] sec[null={}, max_f32={:.6f}, nonzero_bytes={}]",
      op_to_name(operation), op_text(operation), operation, stream, frames, main.null, main.max_abs,
      main.nonzero_bytes, fmt::join(raw, ", "), sec.null, sec.max_abs, sec.nonzero_bytes);
}

}  // namespace kestrella_driver::plugin::diagnostics
