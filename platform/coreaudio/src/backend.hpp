#pragma once
// What the audio-object, audio-queue and power functions need from the
// machine: the in-process model, or the audio host over its socket.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/power.h"
#include "platform_hal/model.hpp"

namespace platform::coreaudio {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual bool has_property(AudioObjectID id, const hal::Address& address, bool hw) = 0;
  virtual OSStatus is_settable(AudioObjectID id, const hal::Address& address, bool* settable, bool hw) = 0;
  virtual OSStatus get_size(AudioObjectID id, const hal::Address& address, const hal::Qualifier& qualifier,
                            UInt32* size, bool hw) = 0;
  virtual OSStatus get(AudioObjectID id, const hal::Address& address, const hal::Qualifier& qualifier, UInt32 capacity,
                       hal::PropertyData* out, bool hw) = 0;
  virtual OSStatus set(AudioObjectID id, const hal::Address& address, const hal::Qualifier& qualifier,
                       std::span<const std::uint8_t> data, bool hw) = 0;
  // Checks a listener registration and makes sure changes reach Listeners.
  virtual OSStatus listen(AudioObjectID id, const hal::Address& address) = 0;

  // Plays the stream ring `ring_name` on the device `device_uid`.
  virtual std::expected<std::uint64_t, OSStatus> open_stream(const std::string& ring_name,
                                                             const std::string& device_uid) = 0;
  // Returns once the device reads the stream no more.
  virtual void close_stream(std::uint64_t handle) = 0;

  virtual std::expected<io_connect_t, IOReturn> power_register() = 0;
  virtual IOReturn power_unregister(io_connect_t registration) = 0;
  virtual IOReturn power_reply(io_connect_t registration, intptr_t notification, bool allow) = 0;
};

// The backend for this call: the audio host when AUDIOHOST_SOCKET names one,
// else the in-process machine. The returned reference stays valid for the
// life of the process.
std::shared_ptr<Backend> current_backend();

// In-process backend (in_process.cpp) and remote backend (remote.cpp).
std::shared_ptr<Backend> in_process_backend();
std::shared_ptr<Backend> remote_backend(const std::string& socket_path);

// Delivers a power message to a registration's notification port (power.cpp).
void deliver_power_message(io_connect_t registration, natural_t type, intptr_t argument);

}  // namespace platform::coreaudio
