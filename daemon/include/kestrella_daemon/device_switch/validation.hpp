#pragma once
// The checks around a switch of the output device: whether the device may be
// used at the switch's validation level, whether it is already the output,
// and whether the switch took.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "coreaudio_utils/error.hpp"
#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::device_switch {

// Validation of a device at a level; the device's Bluetooth flag or the
// reason it may not be used.
asio::awaitable<std::expected<bool, coreaudio_utils::error::DeviceError>> validate_device(std::string uid,
                                                                                          ValidationLevel level);

asio::awaitable<std::optional<DeviceSwitchOutcome>> check_already_current(const state::shared::SharedState& state,
                                                                          std::string device_uid,
                                                                          std::string_view context_name);

// After a switch: the output (if any) still on its device, the device alive,
// the ring created by this process.
asio::awaitable<bool> verify_switch(const state::shared::SharedState& state, std::string device_uid);

}  // namespace kestrella_daemon::device_switch
