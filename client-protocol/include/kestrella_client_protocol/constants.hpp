#pragma once
// What every client of the daemon's socket agrees on besides the messages.

#include <chrono>
#include <string_view>

#include "kestrella_core/line_framer.hpp"
#include "kestrella_core/virtual_device.hpp"

namespace kestrella_client_protocol {

// The UID of the plug-in's virtual output device.
inline constexpr std::string_view KESTRELLA_DEVICE_UID = kestrella_core::VIRTUAL_DEVICE_UID;

// The daemon pushes a heartbeat this often; a client that hears nothing for
// several periods may take the connection for dead.
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{10};

// The longest line either side accepts.
using kestrella_core::MAX_LINE_LENGTH;

}  // namespace kestrella_client_protocol
