#include "audio_ring/shm.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "kestrella_logging/logger.hpp"
#include "platform/paths.h"

namespace audio_ring::shm {

std::expected<std::string, error::NulError> to_os_name(std::string_view name) {
  if (const auto nul = name.find('\0'); nul != std::string_view::npos) return std::unexpected(error::NulError{nul});
  // Shared-memory names are one machine-wide namespace; a private platform
  // root gets its own names so that tests and demos never meet.
  return platform::map_shm_name(name);
}

ShmHandle::ShmHandle(std::string name, void* address, std::size_t length, int fd, bool owner) noexcept
    : name_(std::move(name)), address_(address), length_(length), fd_(fd), owner_(owner) {}

ShmHandle::~ShmHandle() { release(); }

ShmHandle::ShmHandle(ShmHandle&& other) noexcept
    : name_(std::move(other.name_)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)) {}

ShmHandle& ShmHandle::operator=(ShmHandle&& other) noexcept {
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

void ShmHandle::release() noexcept {
  if (address_ == nullptr) return;
  ::munmap(address_, length_);
  address_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The name was checked when the object was opened; check again rather
  // than hand the OS a name cut short at a NUL byte.
  const bool convertible = name_.find('\0') == std::string::npos;
  if (owner_ && convertible) ::shm_unlink(name_.c_str());
  try {
    const auto log = kestrella_logging::logger("audio_ring::shm");
    if (!owner_) {
      log->debug("Shared memory ring buffer '{}' detached (not owner, not unlinking)", name_);
    } else if (convertible) {
      log->debug("Shared memory ring buffer '{}' unlinked (owner)", name_);
    } else {
      log->debug("Failed to unlink shm '{}': name contains null byte", name_);
    }
  } catch (...) {
    // Logging must never turn a release into a crash.
  }
}

}  // namespace audio_ring::shm
