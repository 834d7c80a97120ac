/*
 * Makes text fit for a single log line by replacing control characters with visible escapes.
 * untrusted also escapes backslashes and cuts long input, while escape_controls does neither and
 * appends to the caller's string.
 */
#include "kestrella_logging/untrusted.hpp"

#include <fmt/format.h>

namespace kestrella_logging {

namespace {

void escape_byte(std::string& out, unsigned char c, bool escape_backslash) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\\':
      // Left single for escape_controls, so text that untrusted has already escaped is not escaped
      // a second time.
      out += escape_backslash ? "\\\\" : "\\";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string untrusted(std::string_view text) {
  std::string out;
  // The cut counts input bytes before escaping: 256 bytes of 0x01 become 1024 characters of
  // output.
  const std::string_view kept = text.substr(0, UNTRUSTED_TEXT_LIMIT);
  out.reserve(kept.size() + 16);
  for (const char c : kept) escape_byte(out, static_cast<unsigned char>(c), true);
  if (kept.size() < text.size()) out += fmt::format("\u2026({} bytes)", text.size());
  return out;
}

void escape_controls(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else {
      escape_byte(out, byte, false);
    }
  }
}

}  // namespace kestrella_logging
