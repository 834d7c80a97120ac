/*
 * Checks and repairs UTF-8. The public functions all rely on scan(), which reports how many bytes
 * to take and whether they form a valid sequence. It takes at least one byte, so the loops built
 * on it advance and end.
 */
#include "kestrella_core/utf8.hpp"

namespace kestrella_core {

namespace {

struct Scan {
  std::size_t length;  // bytes taken
  bool valid;
};

// The sequence starting at text[at]: a valid one, or the maximal subpart
// that could have begun one (at least one byte).
Scan scan(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // 0x80 to 0xBF can only continue a sequence, 0xC0 and 0xC1 would be overlong, and leads from
    // 0xF5 up would pass U+10FFFF.
    return {1, false};
  }
  std::size_t taken = 1;
  while (taken < length && at + taken < text.size()) {
    const unsigned char next = byte(taken);
    if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
    ++taken;
  }
  return {taken, taken == length};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) noexcept {
  if (at >= text.size()) return 0;
  const Scan s = scan(text, at);
  return s.valid ? s.length : 0;
}

bool valid_utf8(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    const Scan s = scan(text, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Scan s = scan(bytes, at);
    if (s.valid) {
      out.append(bytes.substr(at, s.length));
    } else {
      // One U+FFFD stands for the whole invalid part: E2 82 41 gives one replacement for E2 82,
      // then 'A'.
      out.append("\xEF\xBF\xBD");
    }
    at += s.length;
  }
  return out;
}

}  // namespace kestrella_core
