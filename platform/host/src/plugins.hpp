#pragma once
// Audio-server plug-ins loaded by the host: their objects published in the
// system's id space (the plug-in's object 1 is not the system object 1),
// property calls forwarded with ids translated both ways, their property
// changes turned into notifications, and their devices' IO driven for the
// streams that play to them.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform_hal/model.hpp"
#include "platform_hal/stream_source.hpp"
#include "platform_plugin_host/plugin_bundle.hpp"
#include "platform_plugin_host/plugin_device_io.hpp"

namespace platform::host {

class Plugins final : public hal::ExternalObjects {
 public:
  // `post` receives property changes (system ids), on any thread, and must
  // only queue them. `defer` runs a task later on another thread (never
  // inside the plug-in's own call): device-list rescans and the restart of a
  // device's IO after its format changed.
  Plugins(hal::AudioSystemModel& model,
          std::function<void(AudioObjectID, std::vector<AudioObjectPropertyAddress>)> post,
          std::function<void(std::function<void()>)> defer);
  ~Plugins() override;

  // Loads every *.driver bundle in `folder` (a missing folder loads none).
  // Returns one line per bundle for the log.
  std::vector<std::string> load_folder(const std::filesystem::path& folder);
  // Re-reads every plug-in's device list; new devices get new ids, gone ones
  // lose theirs. Tells the model what changed.
  void rescan();
  // The device's rate or format changed: its IO restarts with the new format
  // and the same clients.
  void reformat(AudioObjectID device);
  // Stops calling every plug-in device's IO until the host time `until`;
  // returns how many devices had IO running.
  std::size_t stall_until(UInt64 until);

  // A client playing to a plug-in device: AddDeviceClient + StartIO, its
  // frames pulled from `source` on the device's IO cycle.
  OSStatus attach(AudioObjectID device, UInt32 client_id, pid_t pid, const std::string& bundle_id,
                  std::shared_ptr<hal::StreamSource> source);
  void detach(AudioObjectID device, UInt32 client_id);

  struct PluginInfo {
    AudioObjectID id;
    std::string path;
    std::string bundle_id;
    std::vector<AudioObjectID> devices;
  };
  std::vector<PluginInfo> info();
  std::vector<hal::DeviceSummary> device_summaries();

  // ---- hal::ExternalObjects ----
  bool owns(AudioObjectID id) override;
  std::vector<AudioObjectID> plugin_ids() override;
  std::vector<AudioObjectID> device_ids() override;
  AudioObjectID translate_uid(const std::string& uid) override;
  std::optional<std::string> device_uid(AudioObjectID id) override;
  bool can_be_default(AudioObjectID device) override;
  bool has_property(AudioObjectID id, const hal::Address& address) override;
  OSStatus is_settable(AudioObjectID id, const hal::Address& address, bool* settable) override;
  OSStatus get_size(AudioObjectID id, const hal::Address& address, const hal::Qualifier& qualifier,
                    UInt32* size) override;
  OSStatus get(AudioObjectID id, const hal::Address& address, const hal::Qualifier& qualifier, UInt32 capacity,
               hal::PropertyData* out) override;
  OSStatus set(AudioObjectID id, const hal::Address& address, const hal::Qualifier& qualifier,
               std::span<const std::uint8_t> data) override;

 private:
  struct Device {
    AudioObjectID local = 0;
    AudioObjectID system = 0;
    std::string uid;
    std::unique_ptr<plugin_host::PluginDeviceIo> io;
    struct Client {
      plugin_host::ClientInfo info;
      std::shared_ptr<hal::StreamSource> source;
    };
    std::map<UInt32, Client> clients;
  };
  struct Plugin {
    std::unique_ptr<plugin_host::PluginBundle> bundle;
    AudioObjectID system_id = 0;
    std::string bundle_id;
    std::map<AudioObjectID, AudioObjectID> to_system;  // local -> system
    std::map<AudioObjectID, AudioObjectID> to_local;   // system -> local
    std::vector<std::shared_ptr<Device>> devices;
  };
  struct Target {
    Plugin* plugin;
    AudioObjectID local;
  };

  std::optional<Target> find_locked(AudioObjectID system_id);
  std::pair<std::shared_ptr<Device>, Plugin*> device_locked(AudioObjectID system_id);
  OSStatus start_client(Plugin& plugin, Device& device, const Device::Client& client);
  AudioObjectID map_local_locked(Plugin& plugin, AudioObjectID local, std::vector<AudioObjectID>& pool);
  void walk(Plugin& plugin, std::vector<AudioObjectID>& added, std::vector<AudioObjectID>& removed);
  std::vector<std::uint8_t> local_qualifier(const hal::Address& address, const hal::Qualifier& qualifier,
                                            CFStringRef* temporary);
  void translate_ids_out(Plugin& plugin, AudioObjectPropertySelector selector, std::vector<std::uint8_t>& bytes);

  hal::AudioSystemModel& model_;
  std::function<void(AudioObjectID, std::vector<AudioObjectPropertyAddress>)> post_;
  std::function<void(std::function<void()>)> defer_;
  std::mutex mutex_;  // guards the tables; never held across a call into a plug-in
  std::mutex walk_mutex_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace platform::host
