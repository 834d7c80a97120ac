#pragma once
// One mapping of a POSIX shared-memory object.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "audio_ring/error.hpp"

namespace audio_ring::shm {

// Owns one mapping of a shared-memory object and its descriptor (kept open
// for the life of the mapping). The owner (the handle that created the
// object) also removes the name when it is released; any other handle only
// unmaps. Move-only; a moved-from handle releases nothing.
class ShmHandle {
 public:
  ShmHandle(std::string name, void* address, std::size_t length, int fd, bool owner) noexcept;
  ~ShmHandle();
  ShmHandle(ShmHandle&& other) noexcept;
  ShmHandle& operator=(ShmHandle&& other) noexcept;
  ShmHandle(const ShmHandle&) = delete;
  ShmHandle& operator=(const ShmHandle&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] void* address() const noexcept { return address_; }
  [[nodiscard]] std::size_t length() const noexcept { return length_; }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] bool owner() const noexcept { return owner_; }

 private:
  void release() noexcept;

  std::string name_;
  void* address_ = nullptr;
  std::size_t length_ = 0;
  int fd_ = -1;
  bool owner_ = false;
};

// The name as the OS takes it: the same bytes, refused when one is NUL.
[[nodiscard]] std::expected<std::string, error::NulError> to_os_name(std::string_view name);

}  // namespace audio_ring::shm
