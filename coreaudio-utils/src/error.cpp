/*
 * Turns CoreAudio codes and device errors into text. Errors have two forms: message() gives a
 * readable sentence with the property selector as a four-character code, while debug() names the
 * kind and its raw fields, with the selector as a decimal number and text quoted.
 */
#include "coreaudio_utils/error.hpp"

#include <fmt/format.h>

namespace coreaudio_utils::error {

// Takes the bytes from the highest down, so the result doesn't depend on the machine's byte order:
// 0x644F7574 gives dOut. If one byte isn't printable ASCII, the whole code is shown in hex, padded
// to eight digits, so 5 gives 0x00000005.
std::string fourcc_to_string(std::uint32_t code) {
  const char bytes[4] = {char((code >> 24) & 0xFF), char((code >> 16) & 0xFF), char((code >> 8) & 0xFF),
                         char(code & 0xFF)};
  for (const char c : bytes) {
    // char may be signed, and a byte such as 0xCE would then be negative; the cast makes both
    // range tests work on 0 to 255.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return fmt::format("{:#010x}", code);
  }
  return std::string(bytes, 4);
}

std::string status_to_string(std::int32_t status) {
  if (status == 0) return "0";
  const std::string code = fourcc_to_string(static_cast<std::uint32_t>(status));
  // The 0x prefix shows that the code had no printable form, so it goes without quotes: -50 gives
  // -50 (0xffffffce), while 560947818 gives 560947818 ('!obj').
  if (code.starts_with("0x")) return fmt::format("{} ({})", status, code);
  return fmt::format("{} ('{}')", status, code);
}

std::string DeviceError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("device not found: {}", text_);
    case Kind::PropertyQuery:
      return fmt::format("property query failed: '{}' (OSStatus {})", fourcc_to_string(selector_), status_);
    case Kind::PropertySet:
      return fmt::format("property set failed: '{}' (OSStatus {})", fourcc_to_string(selector_), status_);
    case Kind::CFStringConversion:
      return fmt::format("CFString conversion failed: {}", text_);
    case Kind::NoDevices:
      return "no output devices available";
    case Kind::NoDefaultDevice:
      return "no default output device";
    case Kind::NotReady:
      return fmt::format("device not ready: {}", text_);
    case Kind::SetDefaultFailed:
      return fmt::format("failed to set default device: {}", text_);
    case Kind::CoreAudio:
      return fmt::format("CoreAudio error: {} (OSStatus {})", text_, status_);
  }
  // Reached only if kind_ holds a value outside the cases above.
  return {};
}

namespace {

// A string in its diagnostic form: quoted, with quotes, backslashes and
// control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string DeviceError::debug() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("NotFound({})", quoted(text_));
    case Kind::PropertyQuery:
      return fmt::format("PropertyQuery {{ selector: {}, status: {} }}", selector_, status_);
    case Kind::PropertySet:
      return fmt::format("PropertySet {{ selector: {}, status: {} }}", selector_, status_);
    case Kind::CFStringConversion:
      return fmt::format("CFStringConversion({})", quoted(text_));
    case Kind::NoDevices:
      return "NoDevices";
    case Kind::NoDefaultDevice:
      return "NoDefaultDevice";
    case Kind::NotReady:
      return fmt::format("NotReady({})", quoted(text_));
    case Kind::SetDefaultFailed:
      return fmt::format("SetDefaultFailed({})", quoted(text_));
    case Kind::CoreAudio:
      return fmt::format("CoreAudio {{ message: {}, status: {} }}", quoted(text_), status_);
  }
  return {};
}

}  // namespace coreaudio_utils::error
