#pragma once
// The simulated machine's audio objects: the system object, output devices
// with their streams, the default output device, and everything a script can
// do to them "from outside" (plug, unplug, re-plug, late readiness, changes of
// default / volume / mute / rate, injected failures).
//
// Property values are plain bytes, except string-valued properties, which
// carry text (the client library turns it into a CFString). Every change is
// announced through the notifier, called outside the model's lock.
//
// Objects of an audio server plug-in can be published beside the simulated
// ones through ExternalObjects (the audio host does so); their ids come from
// the same id space (allocate_id).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core_audio_types.h"
#include "platform_hal/config.hpp"
#include "platform_hal/device_io.hpp"

namespace platform::hal {

using Address = AudioObjectPropertyAddress;

struct PropertyData {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> string;  // a CFString-valued property
  UInt32 element_size = 0;            // arrays: a short buffer takes whole elements
  [[nodiscard]] UInt32 size() const { return string ? UInt32(sizeof(void*)) : UInt32(bytes.size()); }
};

// The qualifier of a property read; only the UID translation uses one (text).
struct Qualifier {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> string;
};

// Listener address `wanted` matches a changed address (wildcards on either
// side; a change in the global scope matches a listener of any scope).
bool address_matches(const Address& wanted, const Address& changed);

template <typename T>
PropertyData pod(const T& value, UInt32 element_size = 0) {
  PropertyData data;
  data.bytes.resize(sizeof(T));
  std::memcpy(data.bytes.data(), &value, sizeof(T));
  data.element_size = element_size;
  return data;
}

// The model calls these with its own lock held: an implementation must never
// call back into the model while it holds a lock of its own.
class ExternalObjects {
 public:
  virtual ~ExternalObjects() = default;
  virtual bool owns(AudioObjectID id) = 0;
  virtual std::vector<AudioObjectID> plugin_ids() = 0;
  virtual std::vector<AudioObjectID> device_ids() = 0;
  virtual AudioObjectID translate_uid(const std::string& uid) = 0;  // 0: none
  virtual std::optional<std::string> device_uid(AudioObjectID id) = 0;
  virtual bool can_be_default(AudioObjectID device) = 0;
  virtual bool has_property(AudioObjectID id, const Address& address) = 0;
  virtual OSStatus is_settable(AudioObjectID id, const Address& address, bool* settable) = 0;
  virtual OSStatus get_size(AudioObjectID id, const Address& address, const Qualifier& qualifier, UInt32* size) = 0;
  virtual OSStatus get(AudioObjectID id, const Address& address, const Qualifier& qualifier, UInt32 capacity,
                       PropertyData* out) = 0;
  virtual OSStatus set(AudioObjectID id, const Address& address, const Qualifier& qualifier,
                       std::span<const std::uint8_t> data) = 0;
};

enum class FailureOp { get, size, set, listen, any };

struct FailureSpec {
  std::string target = "*";  // a device UID, "system", or "*" for any object
  AudioObjectPropertySelector selector = kAudioObjectPropertySelectorWildcard;
  FailureOp op = FailureOp::get;
  OSStatus status = kAudioHardwareUnspecifiedError;
  int count = 1;  // calls that fail; -1 for every call until cleared
};

std::optional<FailureOp> parse_failure_op(const std::string& text);
std::string failure_op_text(FailureOp op);

struct DeviceSummary {
  AudioObjectID id = 0;
  AudioObjectID stream_id = 0;
  std::string uid;
  std::string name;
  std::string manufacturer;
  UInt32 transport = 0;
  UInt32 channels = 0;
  double nominal_rate = 0;
  UInt32 buffer_frames = 0;
  bool alive = false;
  bool ready = false;
  bool running = false;
  bool is_default = false;
  bool is_default_system = false;
  bool external = false;  // published by a plug-in
  std::optional<float> master_volume;
  std::vector<float> channel_volumes;
  std::optional<float> virtual_main_volume;
  std::optional<bool> master_mute;
  std::vector<bool> channel_mutes;
};
nlohmann::json summary_to_json(const DeviceSummary& summary);

class AudioSystemModel {
 public:
  using Notifier = std::function<void(AudioObjectID, const std::vector<Address>&)>;
  using Clock = std::chrono::steady_clock;

  explicit AudioSystemModel(SystemConfig config = default_system_config());
  ~AudioSystemModel();
  AudioSystemModel(const AudioSystemModel&) = delete;
  AudioSystemModel& operator=(const AudioSystemModel&) = delete;

  void set_notifier(Notifier notifier);
  // Not owned; must outlive the model or be reset to null first.
  void set_external(ExternalObjects* external);
  AudioObjectID allocate_id();

  // ---- the property API (what the audio-object functions reach) ----
  // `hardware_service`: called through the AudioHardwareService functions,
  // which also reach the virtual main volume.
  bool has_property(AudioObjectID id, const Address& address, bool hardware_service = false);
  OSStatus is_settable(AudioObjectID id, const Address& address, bool* settable, bool hardware_service = false);
  OSStatus get_size(AudioObjectID id, const Address& address, const Qualifier& qualifier, UInt32* size,
                    bool hardware_service = false);
  // Fills `out` with at most `capacity` bytes' worth (whole elements for
  // arrays); a scalar that does not fit fails with '!siz'.
  OSStatus get(AudioObjectID id, const Address& address, const Qualifier& qualifier, UInt32 capacity, PropertyData* out,
               bool hardware_service = false);
  OSStatus set(AudioObjectID id, const Address& address, const Qualifier& qualifier, std::span<const std::uint8_t> data,
               bool hardware_service = false);
  // For listener registration: the object exists and has the property (or
  // the selector is a wildcard); injected 'listen' failures apply.
  OSStatus check_listener(AudioObjectID id, const Address& address);
  bool object_exists(AudioObjectID id);

  // ---- scripting ----
  std::expected<AudioObjectID, std::string> add_device(const DeviceConfig& device);
  std::expected<void, std::string> remove_device(const std::string& uid);
  // Unplug and plug again: the device comes back with new object ids.
  std::expected<AudioObjectID, std::string> replug_device(const std::string& uid);
  // Plugs a removed device back in, in the state it was removed in (new
  // object ids); fails for a device that is present or was never removed.
  std::expected<AudioObjectID, std::string> plug_back(const std::string& uid);
  std::expected<void, std::string> set_default_output(const std::string& uid);
  std::expected<void, std::string> set_volume(const std::string& uid, UInt32 element, float volume);
  std::expected<void, std::string> set_virtual_main_volume(const std::string& uid, float volume);
  std::expected<void, std::string> set_mute(const std::string& uid, UInt32 element, bool muted);
  std::expected<void, std::string> set_nominal_rate(const std::string& uid, double rate);
  // Ready after `ms` from now; -1 never; 0 at once.
  std::expected<void, std::string> set_ready_after(const std::string& uid, std::int64_t ms);
  void inject_failure(const FailureSpec& failure);
  void clear_failures();
  // Pauses every device's IO (the machine sleeps).
  void set_sleeping(bool sleeping);
  [[nodiscard]] bool sleeping() const;
  // The plug-in's device list changed (ids added or gone).
  void external_devices_changed(const std::vector<AudioObjectID>& added, const std::vector<AudioObjectID>& removed);
  // Announces a change of the external objects to the notifier.
  void notify(AudioObjectID id, const std::vector<Address>& addresses);

  std::vector<DeviceSummary> devices();
  std::optional<DeviceSummary> device(const std::string& uid);
  AudioObjectID device_id(const std::string& uid);  // simulated or external; 0 when none
  std::optional<std::string> uid_of(AudioObjectID device);
  AudioObjectID default_output();
  [[nodiscard]] const SystemConfig& config() const { return config_; }

  // The IO engine of a simulated device, for attaching sources; null for an
  // unknown or external device.
  std::shared_ptr<DeviceIo> device_io(const std::string& uid);
  std::shared_ptr<DeviceIo> device_io(AudioObjectID id);

 private:
  struct Device;
  using Pending = std::vector<std::pair<AudioObjectID, std::vector<Address>>>;

  Device* find_device_locked(AudioObjectID id);  // the device or its stream
  Device* find_device_locked(const std::string& uid);
  bool is_ready_locked(const Device& device) const;
  bool is_alive_locked(const Device& device) const;
  std::optional<OSStatus> take_failure_locked(AudioObjectID id, AudioObjectPropertySelector selector, FailureOp op);
  std::optional<std::string> failure_target_locked(AudioObjectID id);
  std::optional<OSStatus> take_external_failure(ExternalObjects* external, AudioObjectID id,
                                                AudioObjectPropertySelector selector, FailureOp op);
  std::expected<PropertyData, OSStatus> evaluate_locked(AudioObjectID id, const Address& address,
                                                        const Qualifier& qualifier, bool hardware_service,
                                                        std::vector<AudioObjectID>& external_devices);
  std::expected<PropertyData, OSStatus> evaluate_system_locked(const Address& address, const Qualifier& qualifier,
                                                               std::vector<AudioObjectID>& external_devices);
  std::expected<PropertyData, OSStatus> evaluate_device_locked(Device& device, const Address& address,
                                                               bool hardware_service);
  std::expected<PropertyData, OSStatus> evaluate_stream_locked(Device& device, const Address& address);
  bool settable_locked(AudioObjectID id, const Address& address, bool hardware_service, bool* exists);
  OSStatus set_locked(AudioObjectID id, const Address& address, std::span<const std::uint8_t> data,
                      bool hardware_service, Pending& pending, std::vector<AudioObjectID>& external_devices,
                      std::optional<std::pair<std::shared_ptr<DeviceIo>, double>>& reformat);
  OSStatus set_default_locked(AudioObjectPropertySelector which, AudioObjectID device,
                              const std::vector<AudioObjectID>& external_devices, Pending& pending);
  OSStatus apply_volume_locked(Device& device, UInt32 element, float volume, Pending& pending);
  OSStatus apply_virtual_main_locked(Device& device, float volume, Pending& pending);
  OSStatus apply_mute_locked(Device& device, UInt32 element, bool muted, Pending& pending);
  OSStatus apply_rate_locked(Device& device, double rate, Pending& pending,
                             std::optional<std::pair<std::shared_ptr<DeviceIo>, double>>& reformat);
  void fix_defaults_locked(const std::vector<AudioObjectID>& external_devices, Pending& pending);
  std::unique_ptr<Device> make_device_locked(const DeviceConfig& config, Pending& pending);
  // The device's configuration with its current rate, volume and mute.
  DeviceConfig current_config_locked(const Device& device) const;
  std::vector<AudioObjectID> external_device_ids();
  DeviceSummary summarize_locked(const Device& device) const;
  void deliver(Pending& pending);
  void timer_loop();

  SystemConfig config_;
  mutable std::mutex mutex_;
  std::condition_variable timer_wake_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::map<std::string, DeviceConfig> unplugged_;  // removed devices, as they were
  AudioObjectID next_id_ = 2;
  AudioObjectID default_output_ = kAudioObjectUnknown;
  AudioObjectID default_system_output_ = kAudioObjectUnknown;
  std::vector<FailureSpec> failures_;
  bool sleeping_ = false;
  bool stopping_ = false;
  std::mutex notifier_mutex_;
  Notifier notifier_;
  ExternalObjects* external_ = nullptr;
  std::thread timer_;
};

}  // namespace platform::hal
