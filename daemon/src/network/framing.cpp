/*
 * Trims Unicode white space from both ends of a line and sorts a line into plug-in message, client
 * request or invalid input. Classifying does not trim, so a caller that wants both must trim
 * first.
 */
#include "kestrella_daemon/network/framing.hpp"

namespace kestrella_daemon::network::client {

namespace {

using kestrella_driver_protocol::DriverMessage;
using request::Request;

// Byte length of the Unicode white-space character that `text` starts with
// (0 when none). `text` is valid UTF-8.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80) {
      return 3;  // U+2000-200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// A tail counts only if one white-space character fills it exactly. For "a" followed by E3 80 80,
// lengths 1 and 2 match nothing and length 3 does; for " a", length 2 finds a space of 1 byte and
// is refused.
std::size_t trailing_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (leading_space(tail) == length) return length;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's buffer, empty when the line is all white space.
std::string_view trim_line(std::string_view line) {
  while (const std::size_t n = leading_space(line)) line.remove_prefix(n);
  while (const std::size_t n = trailing_space(line)) line.remove_suffix(n);
  return line;
}

Classified classify_line(std::string_view line) {
  // The plug-in format is tried first and wins if both would parse; its own parse error is
  // dropped, so InvalidLine carries the request parser's.
  if (auto message = DriverMessage::from_json(line)) return DriverLine{std::move(*message)};
  auto request = Request::from_json(line);
  if (request) return RequestLine{std::move(*request)};
  return InvalidLine{"invalid json: " + request.error().to_string()};
}

}  // namespace kestrella_daemon::network::client
