/*
 * Builds the device record from fixed constants, with one output and one input stream that differ
 * only in id and direction.
 */
#include "kestrella_driver/plugin/device.hpp"

#include <fmt/format.h>

namespace kestrella_driver::plugin::device {

Device Device::create() {
  return Device{
      .id = DEVICE_OBJECT_ID,
      .name = std::string(DEVICE_NAME),
      .uid = std::string(DEVICE_UID),
      .manufacturer = std::string(DEVICE_MANUFACTURER),
      .output_stream = StreamRecord{OUTPUT_STREAM_ID, 1, 32, DIRECTION_OUTPUT},
      .input_stream = StreamRecord{INPUT_STREAM_ID, 1, 32, DIRECTION_INPUT},
  };
}

// Derived from name on each call: "Foo" gives "Foo Virtual Audio Device".
std::string Device::model_name() const { return fmt::format("{} Virtual Audio Device", name); }

}  // namespace kestrella_driver::plugin::device
