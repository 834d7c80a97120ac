#pragma once
// Loading an audio-server plug-in bundle and calling its driver interface the
// way the audio server does.
//
//   auto bundle = PluginBundle::load("/…/HAL/PassThrough.driver");   // factory + QueryInterface
//   bundle.value()->initialize([](AudioObjectID obj, std::span<const AudioObjectPropertyAddress> a) {
//     /* the plug-in announced property changes; called on the plug-in's thread */
//   });
//   auto devices = bundle.value()->get_array<AudioObjectID>(kPlugInObjectID,
//                                                           {kAudioPlugInPropertyDeviceList, …});
//
// A bundle is a folder `Name.driver` holding `Contents/Info.plist` (its
// CFBundleExecutable names the binary) and `Contents/MacOS/<executable>`, a
// shared object that exports `AudioServerPlugInFactory`.
//
// Loaded code is never unloaded (plug-ins keep threads of their own running,
// as they may under the real server), and the host interface handed to the
// plug-in stays valid for the life of the process: after the PluginBundle is
// destroyed, PropertiesChanged from the plug-in is accepted and ignored.
//
// Thread safety: the wrappers only forward to the plug-in, which must cope
// with calls from several threads as under the real server. The IO wrappers
// (zero time stamp, will-do, begin/do/end) are real-time safe on our side.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_server_plugin.h"
#include "platform/core_audio_types.h"

namespace platform::plugin_host {

// The plug-in object's id as the plug-in numbers it.
inline constexpr AudioObjectID kPlugInObjectID = 1;

enum class BundleErrorCode {
  not_a_bundle,         // folder or Contents/Info.plist missing
  bad_info_plist,       // no usable CFBundleExecutable
  dlopen_failed,        // the executable could not be loaded
  no_factory,           // no AudioServerPlugInFactory symbol
  factory_refused,      // the factory returned null for the plug-in type
  no_driver_interface,  // QueryInterface did not hand back the driver interface
};

struct BundleError {
  BundleErrorCode code;
  std::string message;
};

// What the server tells a plug-in about one of its clients.
struct ClientInfo {
  UInt32 client_id = 0;
  pid_t pid = 0;
  std::string bundle_id;
};

struct ZeroTimeStamp {
  Float64 sample_time = 0;
  UInt64 host_time = 0;
  UInt64 seed = 0;
};

struct WillDo {
  bool will_do = false;
  bool in_place = false;
};

// Called when the plug-in calls the host's PropertiesChanged: object id as
// the plug-in numbers it, and the changed addresses (valid during the call).
using PropertiesChangedHandler =
    std::function<void(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses)>;

// Reads CFBundleExecutable from `bundle`/Contents/Info.plist and returns the
// path of the executable (which need not exist yet).
std::expected<std::filesystem::path, BundleError> bundle_executable(const std::filesystem::path& bundle);

struct HostShim;

class PluginBundle {
 public:
  // Loads the bundle's executable, calls its factory with the plug-in type
  // UUID and asks the result for the driver interface. The plug-in is not yet
  // initialised.
  static std::expected<std::unique_ptr<PluginBundle>, BundleError> load(const std::filesystem::path& bundle);

  ~PluginBundle();
  PluginBundle(const PluginBundle&) = delete;
  PluginBundle& operator=(const PluginBundle&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] AudioServerPlugInDriverRef driver() const noexcept { return driver_; }

  // Calls the bundle's factory again with any type UUID (text form) and
  // returns what it returns; a plug-in must answer null for a type other than
  // kAudioServerPlugInTypeUUIDString. A non-null answer is released again.
  [[nodiscard]] bool factory_accepts(std::string_view type_uuid) const;
  // QueryInterface with any interface UUID; returns the status and, on
  // success, releases the extra reference it took.
  [[nodiscard]] HRESULT query_interface(std::string_view interface_uuid) const;

  // Initialize with our host interface; `on_properties_changed` may be empty.
  OSStatus initialize(PropertiesChangedHandler on_properties_changed);

  // ---- properties ----
  [[nodiscard]] bool has_property(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  pid_t client_pid = 0) const;
  [[nodiscard]] std::expected<bool, OSStatus> is_property_settable(AudioObjectID object,
                                                                   const AudioObjectPropertyAddress& address,
                                                                   pid_t client_pid = 0) const;
  [[nodiscard]] std::expected<UInt32, OSStatus> property_size(AudioObjectID object,
                                                              const AudioObjectPropertyAddress& address,
                                                              std::span<const std::byte> qualifier = {},
                                                              pid_t client_pid = 0) const;
  // Raw read: `io_size` is the buffer size in, the bytes written out.
  OSStatus get_property(AudioObjectID object, const AudioObjectPropertyAddress& address, void* data, UInt32& io_size,
                        std::span<const std::byte> qualifier = {}, pid_t client_pid = 0) const;
  OSStatus set_property(AudioObjectID object, const AudioObjectPropertyAddress& address, const void* data, UInt32 size,
                        std::span<const std::byte> qualifier = {}, pid_t client_pid = 0) const;

  // A fixed-size value; fails with kAudioHardwareBadPropertySizeError when
  // the plug-in wrote a different size.
  template <class T>
  std::expected<T, OSStatus> get(AudioObjectID object, const AudioObjectPropertyAddress& address) const {
    T value{};
    UInt32 size = sizeof(T);
    if (OSStatus s = get_property(object, address, &value, size); s != kAudioHardwareNoError) return std::unexpected(s);
    if (size != sizeof(T)) return std::unexpected(kAudioHardwareBadPropertySizeError);
    return value;
  }
  // A list of values (size query, then read).
  template <class T>
  std::expected<std::vector<T>, OSStatus> get_array(AudioObjectID object,
                                                    const AudioObjectPropertyAddress& address) const {
    auto size = property_size(object, address);
    if (!size) return std::unexpected(size.error());
    std::vector<T> values(*size / sizeof(T));
    UInt32 io = UInt32(values.size() * sizeof(T));
    if (io == 0) return values;
    if (OSStatus s = get_property(object, address, values.data(), io); s != kAudioHardwareNoError)
      return std::unexpected(s);
    values.resize(io / sizeof(T));
    return values;
  }
  // A CFString property as UTF-8 text (the string is released).
  [[nodiscard]] std::expected<std::string, OSStatus> get_string(AudioObjectID object,
                                                                const AudioObjectPropertyAddress& address) const;
  template <class T>
  OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& address, const T& value) const {
    return set_property(object, address, &value, sizeof(T));
  }

  // ---- devices and clients ----
  OSStatus create_device(CFDictionaryRef description, const ClientInfo* client, AudioObjectID& out_device) const;
  OSStatus destroy_device(AudioObjectID device) const;
  OSStatus add_device_client(AudioObjectID device, const ClientInfo& client) const;
  OSStatus remove_device_client(AudioObjectID device, const ClientInfo& client) const;
  OSStatus perform_device_configuration_change(AudioObjectID device, UInt64 action, void* info) const;
  OSStatus abort_device_configuration_change(AudioObjectID device, UInt64 action, void* info) const;

  // ---- IO (real-time safe on our side) ----
  OSStatus start_io(AudioObjectID device, UInt32 client_id) const;
  OSStatus stop_io(AudioObjectID device, UInt32 client_id) const;
  std::expected<ZeroTimeStamp, OSStatus> get_zero_time_stamp(AudioObjectID device, UInt32 client_id) const noexcept;
  std::expected<WillDo, OSStatus> will_do_io_operation(AudioObjectID device, UInt32 client_id,
                                                       UInt32 operation) const noexcept;
  OSStatus begin_io_operation(AudioObjectID device, UInt32 client_id, UInt32 operation, UInt32 frames,
                              const AudioServerPlugInIOCycleInfo& cycle) const noexcept;
  OSStatus do_io_operation(AudioObjectID device, AudioObjectID stream, UInt32 client_id, UInt32 operation,
                           UInt32 frames, const AudioServerPlugInIOCycleInfo& cycle, void* main_buffer,
                           void* secondary_buffer) const noexcept;
  OSStatus end_io_operation(AudioObjectID device, UInt32 client_id, UInt32 operation, UInt32 frames,
                            const AudioServerPlugInIOCycleInfo& cycle) const noexcept;

 private:
  PluginBundle(std::filesystem::path path, void* handle, AudioServerPlugInFactoryFunction factory,
               AudioServerPlugInDriverRef driver, HostShim* shim) noexcept;
  [[nodiscard]] AudioServerPlugInDriverInterface& vtable() const noexcept { return **driver_; }

  std::filesystem::path path_;
  void* handle_ = nullptr;
  AudioServerPlugInFactoryFunction factory_ = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  HostShim* shim_ = nullptr;  // lives for the process; see the header comment
};

}  // namespace platform::plugin_host
