#include "backend.hpp"

namespace platform::coreaudio {

namespace {
class Unavailable final : public Backend {
 public:
  bool has_property(AudioObjectID, const hal::Address&, bool) override { return false; }
  OSStatus is_settable(AudioObjectID, const hal::Address&, bool*, bool) override { return kAudioHardwareNotRunningError; }
  OSStatus get_size(AudioObjectID, const hal::Address&, const hal::Qualifier&, UInt32*, bool) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus get(AudioObjectID, const hal::Address&, const hal::Qualifier&, UInt32, hal::PropertyData*, bool) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus set(AudioObjectID, const hal::Address&, const hal::Qualifier&, std::span<const std::uint8_t>, bool) override {
    return kAudioHardwareNotRunningError;
  }
  OSStatus listen(AudioObjectID, const hal::Address&) override { return kAudioHardwareNotRunningError; }
  std::expected<std::uint64_t, OSStatus> open_stream(const std::string&, const std::string&) override {
    return std::unexpected(kAudioHardwareNotRunningError);
  }
  void close_stream(std::uint64_t) override {}
  std::expected<io_connect_t, IOReturn> power_register() override { return std::unexpected(kIOReturnError); }
  IOReturn power_unregister(io_connect_t) override { return kIOReturnError; }
  IOReturn power_reply(io_connect_t, intptr_t, bool) override { return kIOReturnError; }
};
}  // namespace

std::shared_ptr<Backend> remote_backend(const std::string&) {
  static auto* backend = new std::shared_ptr<Backend>(std::make_shared<Unavailable>());
  return *backend;
}

}  // namespace platform::coreaudio
