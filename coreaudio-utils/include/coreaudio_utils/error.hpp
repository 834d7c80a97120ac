#pragma once
// The error of every fallible audio-object helper, with its fixed message
// texts, and the rendering of four-character codes.
//
//   DeviceError::property_query(kAudioHardwarePropertyDevices, kAudioHardwareUnknownPropertyError).message()
//     == "property query failed: 'dev#' (OSStatus 2003332927)"

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace coreaudio_utils::error {

// Big-endian characters when all four are printable ASCII ('dev#' -> dev#,
// 'uid ' -> "uid "), else "0x" and eight lower-case hex digits (-50 -> 0xffffffce).
std::string fourcc_to_string(std::uint32_t code);

// An OSStatus as number and four-character code, for log lines:
// "2003332927 ('who?')", "-50 (0xffffffce)", "0".
std::string status_to_string(std::int32_t status);

class DeviceError {
 public:
  // In this order; the daemon relies on the kinds, not on their numbers.
  enum class Kind {
    NotFound,            // text: the device UID
    PropertyQuery,       // selector, status
    PropertySet,         // selector, status
    CFStringConversion,  // text: the conversion's message
    NoDevices,
    NoDefaultDevice,
    NotReady,          // text
    SetDefaultFailed,  // text
    CoreAudio,         // text, status
  };

  static DeviceError not_found(std::string uid) { return {Kind::NotFound, std::move(uid), 0, 0}; }
  static DeviceError property_query(std::uint32_t selector, std::int32_t status) {
    return {Kind::PropertyQuery, {}, selector, status};
  }
  static DeviceError property_set(std::uint32_t selector, std::int32_t status) {
    return {Kind::PropertySet, {}, selector, status};
  }
  static DeviceError cfstring_conversion(std::string message) {
    return {Kind::CFStringConversion, std::move(message), 0, 0};
  }
  static DeviceError no_devices() { return {Kind::NoDevices, {}, 0, 0}; }
  static DeviceError no_default_device() { return {Kind::NoDefaultDevice, {}, 0, 0}; }
  static DeviceError not_ready(std::string message) { return {Kind::NotReady, std::move(message), 0, 0}; }
  static DeviceError set_default_failed(std::string message) {
    return {Kind::SetDefaultFailed, std::move(message), 0, 0};
  }
  static DeviceError core_audio(std::string message, std::int32_t status) {
    return {Kind::CoreAudio, std::move(message), 0, status};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The UID (NotFound) or message (CFStringConversion, NotReady,
  // SetDefaultFailed, CoreAudio); empty for the others.
  [[nodiscard]] const std::string& text() const { return text_; }
  // PropertyQuery / PropertySet only.
  [[nodiscard]] std::uint32_t selector() const { return selector_; }
  // PropertyQuery / PropertySet / CoreAudio only.
  [[nodiscard]] std::int32_t status() const { return status_; }

  // The display form, e.g. "device not found: BT-01".
  [[nodiscard]] std::string message() const;
  // The diagnostic form naming the variant and its fields, e.g.
  // PropertyQuery { selector: 1684370979, status: 2003332927 }.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;

 private:
  DeviceError(Kind kind, std::string text, std::uint32_t selector, std::int32_t status)
      : kind_(kind), text_(std::move(text)), selector_(selector), status_(status) {}

  Kind kind_;
  std::string text_;
  std::uint32_t selector_;
  std::int32_t status_;
};

}  // namespace coreaudio_utils::error

namespace coreaudio_utils {
using error::DeviceError;
}

// "{}" is the display form, so log lines read log->warn("...: {}", error).
template <>
struct fmt::formatter<coreaudio_utils::error::DeviceError> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const coreaudio_utils::error::DeviceError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
