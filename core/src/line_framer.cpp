/*
 * Cuts a byte buffer into text lines. next() gives one line or one error per call, or nothing
 * while more bytes are needed. start_ marks the first unconsumed byte, and scanned_ the point up
 * to which no newline was found, so a repeated call resumes its search there. Length and UTF-8 are
 * checked before a line is returned.
 */
#include "kestrella_core/line_framer.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kestrella_core/utf8.hpp"

namespace kestrella_core {

namespace {

using Next = std::expected<std::string, LineError>;

Next failure(LineErrorKind kind) { return Next(std::unexpected(LineError{kind, {}})); }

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
  const std::size_t newline = buffer_.find('\n', std::max(start_, scanned_));
  if (newline != std::string::npos) {
    line.assign(buffer_, start_, newline - start_);
    start_ = newline + 1;
    scanned_ = start_;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
  } else {
    const std::size_t pending = buffer_.size() - start_;
    if (pending > max_line_) {
      buffer_.clear();
      start_ = scanned_ = 0;
      return failure(LineErrorKind::TooLong);
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // With 10 bytes and no newline scanned_ becomes 10, so the next search skips those bytes.
    scanned_ = buffer_.size();
    if (!finished_ || buffer_.empty()) return std::nullopt;
    // After the end of input, a last line without a newline still counts.
    line = std::exchange(buffer_, {});
    scanned_ = 0;
  }
  if (line.size() > max_line_) return failure(LineErrorKind::TooLong);
  if (!valid_utf8(line)) return failure(LineErrorKind::InvalidUtf8);
  return Next(std::move(line));
}

}  // namespace kestrella_core
