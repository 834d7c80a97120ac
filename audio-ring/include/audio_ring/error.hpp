#pragma once
// Errors of creating and attaching the shared-memory audio ring.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace audio_ring::error {

// A ring name that cannot be handed to the OS because it holds a NUL byte.
struct NulError {
  std::size_t position = 0;  // index of the first NUL byte

  // "nul byte found in provided data at position: {}"
  [[nodiscard]] std::string to_string() const;
};

enum class RingBufferErrorKind {
  CreateFailed,
  AttachFailed,
  SetSizeFailed,
  MapFailed,
  InvalidName,
  MagicMismatch,
  VersionMismatch,
  // The name is held by an object of another user: never reused, never
  // attached.
  ForeignOwner,
  // The object is not the ring's size: mapping it would fault on access.
  WrongSize,
};

class RingBufferError {
 public:
  using Kind = RingBufferErrorKind;

  [[nodiscard]] static RingBufferError create_failed(std::string name, int os_error);
  [[nodiscard]] static RingBufferError attach_failed(std::string name, int os_error);
  [[nodiscard]] static RingBufferError set_size_failed(int os_error);
  [[nodiscard]] static RingBufferError map_failed(int os_error);
  [[nodiscard]] static RingBufferError invalid_name(NulError cause);
  [[nodiscard]] static RingBufferError magic_mismatch(std::uint32_t expected, std::uint32_t actual);
  [[nodiscard]] static RingBufferError version_mismatch(std::uint32_t expected, std::uint32_t actual);
  // `expected` is the uid the object should belong to, `actual` its owner.
  [[nodiscard]] static RingBufferError foreign_owner(std::string name, std::uint32_t expected, std::uint32_t actual);
  [[nodiscard]] static RingBufferError wrong_size(std::string name, std::uint32_t expected, std::uint32_t actual);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The ring name (CreateFailed, AttachFailed, ForeignOwner, WrongSize); empty otherwise.
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // errno right after the failing call (the four OS-level kinds); 0 otherwise.
  [[nodiscard]] int os_error() const noexcept { return os_error_; }
  // The name-conversion error (InvalidName).
  [[nodiscard]] std::optional<NulError> name_error() const noexcept;
  // The expected and found words (MagicMismatch, VersionMismatch), uids
  // (ForeignOwner) or sizes (WrongSize); 0 otherwise.
  [[nodiscard]] std::uint32_t expected() const noexcept { return expected_; }
  [[nodiscard]] std::uint32_t actual() const noexcept { return actual_; }

  // The display text, e.g. "failed to attach to shared memory '/x'".
  [[nodiscard]] std::string to_string() const;
  // The text of the cause: the OS error ("No such file or directory (os
  // error 2)") or the name-conversion error; nothing for the mismatches.
  [[nodiscard]] std::optional<std::string> source() const;

  friend bool operator==(const RingBufferError&, const RingBufferError&) = default;

 private:
  explicit RingBufferError(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  std::string name_;
  int os_error_ = 0;
  std::size_t nul_position_ = 0;
  std::uint32_t expected_ = 0;
  std::uint32_t actual_ = 0;
};

}  // namespace audio_ring::error

// Lets callers log the error directly: log->warn("...: {}", error).
template <>
struct fmt::formatter<audio_ring::error::RingBufferError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const audio_ring::error::RingBufferError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
