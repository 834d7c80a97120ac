/*
 * Converts between CFString and UTF-8 text, returning failures as message texts. On the way out,
 * cfstring_to_string uses up the caller's reference, copies the characters into a buffer and runs
 * them through utf8_error before returning them. On the way in, string_to_cfstring gives the
 * caller a new reference to release.
 */
#include "coreaudio_utils/cfstring.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace coreaudio_utils::cfstring {

// Returns the first problem found, or an empty string for valid text. The index is where the
// failing sequence starts, and the count is the bytes before the one that broke it: E2 82 41 gives
// "2 bytes from index 0", while E2 82 at the end of the text gives the "incomplete" message.
std::string utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // C0 and C1 could only start overlong forms, 80 to BF are continuation bytes, and F5 upwards
    // lies beyond U+10FFFF, so all of these end in the one-byte error.
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Allowed range of the second byte (no overlong forms, no surrogates,
    // nothing above U+10FFFF); the later bytes are plain continuations.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char cc = s[i + k];
      const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return {};
}

std::expected<std::string, std::string> cfstring_to_string(CFStringRef string) {
  if (string == nullptr) return std::unexpected(std::string("CFString has zero length"));
  const CFIndex length = CFStringGetLength(string);
  if (length < 1) {
    CFRelease(string);
    return std::unexpected(std::string("CFString has zero length"));
  }
  // Every UTF-16 unit needs at most 4 UTF-8 bytes; one more for the zero.
  std::vector<char> buffer(static_cast<std::size_t>(length) * 4 + 1, '\0');
  const Boolean copied = CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8);
  CFRelease(string);
  if (!copied) return std::unexpected(std::string("Failed to convert CFString to C string"));
  // The buffer is sized for the worst case, so the text ends at the first zero: "abc" fills 4 of
  // 13 bytes.
  const void* zero = std::memchr(buffer.data(), '\0', buffer.size());
  const std::size_t size = zero ? std::size_t(static_cast<const char*>(zero) - buffer.data()) : buffer.size();
  std::string text(buffer.data(), size);
  if (std::string problem = utf8_error(text); !problem.empty()) {
    return std::unexpected(fmt::format("Invalid UTF-8 in CFString: {}", problem));
  }
  return text;
}

std::expected<CFStringRef, std::string> string_to_cfstring(std::string_view text) {
  // CFStringCreateWithCString stops at the first zero byte, so an embedded one would silently cut
  // the text short.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("String contains null byte"));
  const std::string copy(text);
  CFStringRef result = CFStringCreateWithCString(nullptr, copy.c_str(), kCFStringEncodingUTF8);
  if (result == nullptr) return std::unexpected(std::string("Failed to create CFString"));
  return result;
}

}  // namespace coreaudio_utils::cfstring
