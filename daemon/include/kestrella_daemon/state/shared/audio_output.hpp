#pragma once
// The shared state's audio-output record: installing a started output,
// the one routine that creates (and recreates) the output for the configured
// device, the format the plug-in must produce, and the plug-in's last
// extended diagnostics.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "kestrella_core/diagnostics.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared.hpp"
#include "kestrella_driver_protocol/audio_format.hpp"

namespace kestrella_daemon::state::shared {

using audio_output::AudioOutputError;
using kestrella_driver_protocol::AudioFormat;

inline constexpr std::chrono::milliseconds RECREATION_DEBOUNCE{300};
inline constexpr std::uint32_t CREATION_ATTEMPTS = 5;

// Puts a created and started output in place (the replaced one is stopped
// before this returns) and raises consumer_ready, both under the lock.
asio::awaitable<void> set_audio_output(const SharedState& state, std::unique_ptr<AudioOutput> output);

// A copy of the plug-in's last extended report; none before the first.
asio::awaitable<std::optional<kestrella_core::diagnostics::DriverExtendedDiagnostics>> driver_diagnostics(
    const SharedState& state);

// Creates, starts and installs an output for the configured output device:
// serialised, optionally debounced (300 ms: a creation held back is answered
// Debounced and one creation for it runs when the window ends, unless the
// system sleeps by then), five attempts with back-off,
// abandoned when the output device changes meanwhile. With a driver sender
// the resulting format goes to the plug-in.
asio::awaitable<std::expected<void, AudioOutputError>> create_audio_output(
    const SharedState& state, std::string reason,
    std::optional<network::notifications::DriverNotificationSender> driver_tx, bool debounce, bool reset_ring);

// create_audio_output with debounce and a ring reset.
asio::awaitable<std::expected<void, AudioOutputError>> recreate_audio_output(
    const SharedState& state, std::string reason,
    std::optional<network::notifications::DriverNotificationSender> driver_tx);

// The format the plug-in must produce for the configured output device.
asio::awaitable<AudioFormat> current_output_format(const SharedState& state);

}  // namespace kestrella_daemon::state::shared
