#pragma once
// The audio format of a real output device, and the client commands that
// choose, list and remember output devices, set the master volume and mute,
// the sample rate, the native-rate mode and the admission of virtual
// devices, and the diagnostics, maintenance and test commands.

#include <chrono>
#include <expected>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_driver_protocol/audio_format.hpp"

namespace kestrella_daemon::network::device_handlers {

using kestrella_driver_protocol::AudioFormat;

// The UID of the plug-in's virtual output device.
inline constexpr std::string_view KESTRELLA_DEVICE_UID = kestrella_core::VIRTUAL_DEVICE_UID;

// The device's current output format. Never fails: every value that cannot
// be read takes its default with a warning, and a device that is gone at
// the start or at the end of the query gives the whole default format. The
// empty UID gives the default format.
AudioFormat query_device_format(std::string_view uid);

// The bit depth for a stream of `bits` per channel: 32-bit float stays 32,
// 32-bit integer becomes 24 (the plug-in has no 32-bit integer format), 24-
// and 16-bit integer keep their size; none for anything else.
std::optional<kestrella_core::audio::BitDepth> bit_depth_for_stream(std::uint32_t bits, bool is_float);

// Replaces the live settings, metadata and device configuration by the state
// file's content in one step and resets the audio half of the state. The
// file is decoded before any live lock is taken. Nothing live is touched and
// the error says why when there is no file, when it cannot be read or
// decoded (it is then set aside, see read_state_file), or when decoding it
// and taking the locks does not finish within `deadline`. Sends no
// notification.
asio::awaitable<std::expected<void, std::string>> reload_state(const ServerContext& context,
                                                               std::chrono::milliseconds deadline);

}  // namespace kestrella_daemon::network::device_handlers
