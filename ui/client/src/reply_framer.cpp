#include "kestrella_ui/client/reply_framer.hpp"

#include <algorithm>
#include <cstring>

namespace kestrella_ui {

namespace {

// What the framer keeps between lines; a buffer grown for a long line is
// given back once it has been emptied.
constexpr std::size_t kKeptBytes = 256 * 1024;

}  // namespace

ReplyFramer::ReplyFramer(Limits limits) : limits_(limits) {}

std::span<char> ReplyFramer::space(std::size_t want) {
  if (start_ == end_) {
    start_ = scanned_ = end_ = 0;
    if (capacity_ > kKeptBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  const std::size_t held = end_ - start_;
  if (capacity_ - end_ < want) {
    if (capacity_ - held >= want) {
      // Only what follows the last line moves, once per completed line.
      std::memmove(buffer_.get(), buffer_.get() + start_, held);
    } else {
      // Doubling keeps the copies of a growing line linear in its length.
      // A line past the warning limit may grow to the hard cap: room for
      // all of it is made at once, so it is copied no more (pages not
      // written cost nothing), and never for more than the cap.
      const std::size_t needed = held + want;
      const std::size_t grown = needed > limits_.warnBytes ? std::max(needed, limits_.hardCapBytes + want)
                                                           : std::max({needed, capacity_ * 2, kKeptBytes});
      std::unique_ptr<char[]> larger(new char[grown]);
      if (held > 0) std::memcpy(larger.get(), buffer_.get() + start_, held);
      buffer_ = std::move(larger);
      capacity_ = grown;
    }
    scanned_ -= start_;
    end_ = held;
    start_ = 0;
  }
  return {buffer_.get() + end_, std::min(want, capacity_ - end_)};
}

void ReplyFramer::commit(std::size_t written) { end_ += std::min(written, capacity_ - end_); }

void ReplyFramer::feed(std::string_view bytes) {
  auto room = space(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::optional<ReplyFramer::Event> ReplyFramer::next() {
  if (gaveUp_ || start_ == end_) return std::nullopt;
  // Only bytes not yet searched are searched: a long line is scanned once
  // however many reads it takes.
  const char* base = buffer_.get();
  const auto* found = static_cast<const char*>(std::memchr(base + scanned_, '\n', end_ - scanned_));
  const std::size_t lineEnd = found ? static_cast<std::size_t>(found - base) : end_;
  scanned_ = lineEnd;
  if (lineEnd - start_ > limits_.warnBytes && !currentOversize_) {
    currentOversize_ = true;
    if (oversizeInARow_ + 1 >= limits_.oversizeInARow) {
      gaveUp_ = true;
      return Event{Kind::OversizeInARow, {}};
    }
    if (!warned_) {
      warned_ = true;
      return Event{Kind::FirstOversize, {}};
    }
  }
  // The cap holds however the bytes came: in one read or in many.
  if (lineEnd - start_ > limits_.hardCapBytes) {
    gaveUp_ = true;
    return Event{Kind::PastHardCap, {}};
  }
  if (found) {
    const std::string_view line(base + start_, lineEnd - start_);
    start_ = scanned_ = lineEnd + 1;
    oversizeInARow_ = currentOversize_ ? oversizeInARow_ + 1 : 0;
    currentOversize_ = false;
    return Event{Kind::Line, line};
  }
  return std::nullopt;
}

void ReplyFramer::reset() {
  start_ = scanned_ = end_ = 0;
  currentOversize_ = false;
  oversizeInARow_ = 0;
  warned_ = false;
  gaveUp_ = false;
  if (capacity_ > kKeptBytes) {
    buffer_.reset();
    capacity_ = 0;
  }
}

}  // namespace kestrella_ui
