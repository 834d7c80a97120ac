#pragma once
// Liveness, Bluetooth detection, readiness for output, formats and rates of
// devices named by UID (or by id where said). Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core_audio_types.h"

namespace coreaudio_utils::devices::status {

// The rates offered for a range of nominal rates, in this order.
inline constexpr std::uint32_t STANDARD_SAMPLE_RATES[] = {44100, 48000, 88200, 96000, 176400, 192000};

// False when not found or 'livn' cannot be read.
bool is_device_alive(std::string_view uid);
// Transport 'blue' or 'blea' (read successfully).
bool is_bluetooth_by_id(AudioObjectID device);
// False when the UID is not found.
bool is_bluetooth_device(std::string_view uid);
// Tests at once, then every poll_ms until ready or timeout_ms has passed
// (blocking the calling thread).
bool wait_for_device_ready(std::string_view uid, std::uint64_t timeout_ms, std::uint64_t poll_ms);
// Alive, with at least one output buffer, and for a Bluetooth device a
// readable output format with a rate above 0 and at least one channel.
bool is_device_ready_for_output(std::string_view uid);
// 'asrt' as read, without a range check.
std::optional<double> get_actual_sample_rate(std::string_view uid);
// 'fsiz'; none when 0.
std::optional<std::uint32_t> get_device_buffer_size(std::string_view uid);
// The output stream format ('sfmt', output scope).
std::optional<AudioStreamBasicDescription> get_stream_format_by_id(AudioObjectID device);
// The output stream format's rate; none when unavailable or not above 0.
std::optional<double> get_device_sample_rate(std::string_view uid);
std::optional<double> get_device_sample_rate_by_id(AudioObjectID device);
// The channel total of the output stream configuration; none when 0.
std::optional<std::uint32_t> get_device_channel_count(std::string_view uid);
// (bits per channel, is float) of the output stream format.
std::optional<std::pair<std::uint32_t, bool>> get_device_stream_format(std::string_view uid);
// True for an unknown or non-Bluetooth device; for a Bluetooth device: ready
// for output and an actual rate above 0.
bool is_bluetooth_connection_active(std::string_view uid);
// A Bluetooth device that is alive but whose connection is not active.
bool is_bluetooth_phantom_available(std::string_view uid);
// The nominal rates the device accepts ('nsr#'), sorted, without duplicates.
std::optional<std::vector<std::uint32_t>> get_device_available_sample_rates(std::string_view uid);

}  // namespace coreaudio_utils::devices::status
