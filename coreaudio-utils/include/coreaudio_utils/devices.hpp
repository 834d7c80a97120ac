#pragma once
// Output devices of the machine, named by their UID (the stable string of
// 'uid '): the record the daemon lists and writes to JSON, and the modules
// that answer questions about devices and change them:
//   devices/properties.hpp   device ids, UID lookup
//   devices/enumeration.hpp  the output-device list offered to the user
//   devices/status.hpp       liveness, Bluetooth, readiness, formats, rates
//   devices/control.hpp      volume, mute, sample rate, default device

#include <string>
#include <string_view>

namespace coreaudio_utils::devices {

struct AudioDevice {
  static constexpr std::string_view json_name = "AudioDevice";

  std::string uid;
  // "Unknown Device ({id})" when the name cannot be read.
  std::string name;
  // Empty when it cannot be read.
  std::string manufacturer;
  // The system's default output device at the moment of enumeration.
  bool is_default = false;

  // Fields in declaration order; the same order as the JSON keys.
  template <class S, class F>
  static void describe(S& s, F& f) {
    f("uid", s.uid);
    f("name", s.name);
    f("manufacturer", s.manufacturer);
    f("is_default", s.is_default);
  }

  bool operator==(const AudioDevice&) const = default;
};

}  // namespace coreaudio_utils::devices
