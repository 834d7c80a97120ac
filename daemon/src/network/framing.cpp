#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "kestrella_daemon/network/framing.hpp"

namespace kestrella_daemon::network::client {

namespace {

using kestrella_driver_protocol::DriverMessage;
using request::Request;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> smallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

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
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                             // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80) {
      return 3;                                                                        // U+2000-200A, 2028, 2029, 202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                             // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                             // U+3000
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    if (leading_space(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string LineError::message() const {
  switch (kind) {
    case LineErrorKind::InvalidUtf8:
      return "stream did not contain valid UTF-8";
    case LineErrorKind::TooLong:
      return fmt::format("line exceeds the maximum length of {} bytes", MAX_LINE_LENGTH);
    case LineErrorKind::Io:
      break;
  }
  return io.message();
}

std::optional<std::expected<std::string, LineError>> LineFramer::next() {
  std::string line;
  const std::size_t newline = buffer_.find('\n', scanned_);
  if (newline != std::string::npos) {
    line = buffer_.substr(0, newline);
    buffer_.erase(0, newline + 1);
    scanned_ = 0;
    if (!line.empty() && line.back() == '\r') line.pop_back();
  } else {
    scanned_ = buffer_.size();
    if (buffer_.size() > max_line_) {
      buffer_.clear();
      scanned_ = 0;
      return std::expected<std::string, LineError>(std::unexpected(LineError{LineErrorKind::TooLong, {}}));
    }
    if (!finished_ || buffer_.empty()) return std::nullopt;
    line = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
  }
  if (line.size() > max_line_) {
    return std::expected<std::string, LineError>(std::unexpected(LineError{LineErrorKind::TooLong, {}}));
  }
  if (!valid_utf8(line)) {
    return std::expected<std::string, LineError>(std::unexpected(LineError{LineErrorKind::InvalidUtf8, {}}));
  }
  return std::expected<std::string, LineError>(std::move(line));
}

std::string_view trim_line(std::string_view line) {
  while (const std::size_t n = leading_space(line)) line.remove_prefix(n);
  while (const std::size_t n = trailing_space(line)) line.remove_suffix(n);
  return line;
}

Classified classify_line(std::string_view line) {
  if (auto message = DriverMessage::from_json(line)) return DriverLine{std::move(*message)};
  auto request = Request::from_json(line);
  if (request) return RequestLine{std::move(*request)};
  return InvalidLine{"invalid json: " + request.error().to_string()};
}

}  // namespace kestrella_daemon::network::client
