#pragma once
// The plug-in's process-wide state behind its real-time-safe read-write lock.
//
// The host's ordinary threads and the connection thread take the lock
// waiting; StartIO, StopIO, the IO thread and the diagnostics thread only try
// it. The client and activity tables (activity.hpp) and the globals
// (globals.hpp) live outside the lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrella_driver/ipc/cache.hpp"
#include "kestrella_driver/plugin/device.hpp"
#include "kestrella_driver/plugin/rt_safe.hpp"
#include "kestrella_driver/plugin/state/daemon_link.hpp"
#include "platform/audio_server_plugin.h"

namespace kestrella_driver::plugin::state {

namespace plugin_state {

struct PluginState {
  AudioServerPlugInHostRef host = nullptr;
  bool initialized = false;
  std::optional<device::Device> device;
  // stream id -> pid, one entry per registered client.
  std::map<std::uint32_t, std::uint32_t> streams;
  // The daemon connection, created once by connect_ipc.
  std::unique_ptr<DaemonLink> ipc_client;
  // Shared with the daemon connection, which fills it; the IO cycle reads it.
  ipc::cache::SettingsCache settings_cache;
  std::uint32_t next_stream_id = 1000;
  std::uint32_t io_count = 0;
  bool io_running = false;

  bool initialize(AudioServerPlugInHostRef host_ref);
  std::uint32_t add_client(std::uint32_t pid);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> remove_client(std::uint32_t stream_id);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> remove_client_by_pid(std::uint32_t pid);
  // Creates the device when there is none; returns its id.
  std::uint32_t create_device();
  void clear_device();
  void connect_ipc(const std::string& socket_path);
  void start_io();
  void stop_io();
};

}  // namespace plugin_state

using plugin_state::PluginState;

// The one process-wide state, created on first use, never destroyed.
rt_safe::RTSafeRwLock<PluginState>& PLUGIN_STATE();

// IO starts and stops deferred because the lock was busy, and all deferrals.
inline std::atomic<std::uint32_t> PENDING_START_IO{0};
inline std::atomic<std::uint32_t> PENDING_STOP_IO{0};
inline std::atomic<std::uint32_t> DEFERRED_IO_COUNT{0};

bool initialize_plugin(AudioServerPlugInHostRef host);
bool is_plugin_initialized();
// Creates the device if needed and makes sure the clock and diagnostics
// threads run; returns (true, device id).
std::pair<bool, std::uint32_t> create_device();
// Removes the device and tells the host that the plug-in's device list changed.
void destroy_device();
std::optional<std::uint32_t> get_device_id();
std::optional<AudioServerPlugInHostRef> get_host_interface();
bool is_io_running();
std::optional<device::StreamRecord> get_stream(std::uint32_t stream_object_id);

enum class DeviceText { Name, ModelName, Uid, Manufacturer };
// The device's text, or nothing without a device.
std::optional<std::string> device_text(DeviceText which);

enum class UidMatch { Equal, Different, NoDevice };
// Only tries the lock; a busy lock counts as no device.
UidMatch try_match_device_uid(std::string_view uid);
// The output stream ids; nothing while the lock is busy or without a device.
std::optional<std::vector<std::uint32_t>> try_output_stream_ids();

std::uint32_t add_client(std::uint32_t pid);
std::optional<std::pair<std::uint32_t, std::uint32_t>> remove_client_by_pid(std::uint32_t pid);
// (stream id, pid) of every registered client, in stream-id order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_active_clients();

void connect_ipc(const std::string& socket_path);
// Runs op on the daemon connection when one exists (waiting for the lock).
bool with_ipc_client(const std::function<void(DaemonLink&)>& op);
// Runs op only when the lock is free at once and a connection exists.
bool try_with_ipc_client(const std::function<void(DaemonLink&)>& op);

// The settings cache (a shared handle; never waits).
ipc::cache::SettingsCache settings_cache();
// Settings lookup of the IO cycle: only tries the state lock and the cache
// lock; nothing when either is busy or the pid has no entry. Real-time safe.
struct GainMute {
  float gain;
  bool mute;
};
std::optional<GainMute> try_get_settings(std::uint32_t pid) noexcept;

// Reference-counted IO start and stop; never wait, deferred while busy.
void start_io();
void stop_io();
// Replays deferred stops, then starts; returns how many ran.
std::uint32_t process_pending_io();

}  // namespace kestrella_driver::plugin::state
