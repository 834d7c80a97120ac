/*
 * Builds the errors of the shared-memory ring and turns them into text. Each factory sets the kind
 * and just the fields that kind uses, and the readers choose by kind before touching those fields,
 * so a new kind needs a factory and a case in both switches. to_string() says what failed;
 * source() gives the underlying cause, such as the OS error, where there is one.
 */
#include "audio_ring/error.hpp"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace audio_ring::error {

namespace {

// The code is passed in rather than read from errno, so later calls cannot change it; on Linux, 2
// gives "No such file or directory (os error 2)".
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

}  // namespace

std::string NulError::to_string() const {
  return fmt::format("nul byte found in provided data at position: {}", position);
}

RingBufferError RingBufferError::create_failed(std::string name, int os_error) {
  RingBufferError e(Kind::CreateFailed);
  e.name_ = std::move(name);
  e.os_error_ = os_error;
  return e;
}

RingBufferError RingBufferError::attach_failed(std::string name, int os_error) {
  RingBufferError e(Kind::AttachFailed);
  e.name_ = std::move(name);
  e.os_error_ = os_error;
  return e;
}

RingBufferError RingBufferError::set_size_failed(int os_error) {
  RingBufferError e(Kind::SetSizeFailed);
  e.os_error_ = os_error;
  return e;
}

RingBufferError RingBufferError::map_failed(int os_error) {
  RingBufferError e(Kind::MapFailed);
  e.os_error_ = os_error;
  return e;
}

// Keeps only the position of the NUL byte; name_error() and both text methods rebuild a NulError
// from it.
RingBufferError RingBufferError::invalid_name(NulError cause) {
  RingBufferError e(Kind::InvalidName);
  e.nul_position_ = cause.position;
  return e;
}

RingBufferError RingBufferError::magic_mismatch(std::uint32_t expected, std::uint32_t actual) {
  RingBufferError e(Kind::MagicMismatch);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

RingBufferError RingBufferError::version_mismatch(std::uint32_t expected, std::uint32_t actual) {
  RingBufferError e(Kind::VersionMismatch);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

RingBufferError RingBufferError::foreign_owner(std::string name, std::uint32_t expected, std::uint32_t actual) {
  RingBufferError e(Kind::ForeignOwner);
  e.name_ = std::move(name);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

RingBufferError RingBufferError::wrong_size(std::string name, std::uint32_t expected, std::uint32_t actual) {
  RingBufferError e(Kind::WrongSize);
  e.name_ = std::move(name);
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

// Empty for every kind but InvalidName, since no other factory sets nul_position_.
std::optional<NulError> RingBufferError::name_error() const noexcept {
  if (kind_ != Kind::InvalidName) return std::nullopt;
  return NulError{nul_position_};
}

std::string RingBufferError::to_string() const {
  switch (kind_) {
    case Kind::CreateFailed:
      return fmt::format("failed to create shared memory '{}'", name_);
    case Kind::AttachFailed:
      return fmt::format("failed to attach to shared memory '{}'", name_);
    case Kind::SetSizeFailed:
      return "failed to set shared memory size";
    case Kind::MapFailed:
      return "failed to map shared memory";
    case Kind::InvalidName:
      return fmt::format("invalid shared memory name: {}", NulError{nul_position_}.to_string());
    case Kind::MagicMismatch:
      // Padded to eight hex digits, so a value of 1 prints as 0x00000001.
      return fmt::format("magic mismatch: expected 0x{:08X}, got 0x{:08X}", expected_, actual_);
    case Kind::VersionMismatch:
      return fmt::format("version mismatch: expected {}, got {}", expected_, actual_);
    case Kind::ForeignOwner:
      // The uid found comes first: expected 0 and actual 65534 read "belongs to uid 65534, not uid
      // 0".
      return fmt::format("shared memory '{}' belongs to uid {}, not uid {}", name_, actual_, expected_);
    case Kind::WrongSize:
      return fmt::format("shared memory '{}' has {} bytes, not {}", name_, actual_, expected_);
  }
  // Reached only if kind_ holds a value outside the cases above; without it the function would end
  // without returning a string.
  return "unknown shared memory error";
}

std::optional<std::string> RingBufferError::source() const {
  switch (kind_) {
    case Kind::CreateFailed:
    case Kind::AttachFailed:
    case Kind::SetSizeFailed:
    case Kind::MapFailed:
      return os_error_text(os_error_);
    case Kind::InvalidName:
      return NulError{nul_position_}.to_string();
    // Both compared values are already in the to_string() text, so there is no deeper cause to
    // report.
    case Kind::MagicMismatch:
    case Kind::VersionMismatch:
    case Kind::ForeignOwner:
    case Kind::WrongSize:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace audio_ring::error
