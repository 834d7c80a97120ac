#pragma once
// The plug-in's virtual output device, as the plug-in publishes it and as the
// daemon and the interface name it.

#include <string_view>

namespace kestrella_core {

inline constexpr std::string_view VIRTUAL_DEVICE_UID = "io.kestrella.device";

}  // namespace kestrella_core
