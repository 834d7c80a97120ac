#pragma once
// Making the virtual device the system's default output (when applications
// start to play, and at launch for a configured device), and giving the
// remembered real device back when the daemon stops.

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_manager::lifecycle {

inline constexpr std::string_view KESTRELLA_DEVICE_UID = kestrella_core::VIRTUAL_DEVICE_UID;

struct SwitchToKestrellaError {
  enum class Kind { NoDefaultDevice, AudioOutput, SetDefaultFailed };
  Kind kind = Kind::NoDefaultDevice;
  std::string detail;  // the audio-output or device error's message

  // "no default output device", the audio-output message, or
  // "failed to set default device: {detail}".
  [[nodiscard]] std::string message() const;
};

// Remembers the real device (the configured output, else the current system
// default) as the device to give back later, makes it the output when none
// was configured, and makes the virtual device the system default, which
// enables Kestrella. Pushes "device_auto_switched" with `reason` on success.
asio::awaitable<std::expected<void, SwitchToKestrellaError>> switch_to_kestrella(
    const state::shared::SharedState& state, const network::NotificationContext& notify, std::string reason);

// The launch steps of the device manager's loop.
asio::awaitable<void> on_launch(state::shared::SharedState state, network::NotificationContext context);
// Gives the remembered previous default back when the daemon stops (with
// automatic output management on).
asio::awaitable<void> restore_previous_device_on_shutdown(state::shared::SharedState state);

}  // namespace kestrella_daemon::device_manager::lifecycle
