/*
 * Keeps the plug-in's device, clients, IO count and daemon link in one PluginState behind a
 * reader-writer lock, and wraps each access in a free function that takes the lock. Functions that
 * use read() or write() wait for it, while those built on try_read() or try_write() give up at
 * once when it is taken. A start or stop of IO that misses the lock is counted in an atomic and
 * replayed by the next start, stop or process_pending_io that gets it. Creating the device also
 * starts the render thread and the background logger.
 */
#include "kestrella_driver/plugin/state/plugin_state.hpp"

#include <mutex>

#include "kestrella_driver/plugin/host.hpp"
#include "kestrella_driver/plugin/render_thread.hpp"
#include "kestrella_driver/plugin/state/background_logger.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::state {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::state::plugin_state");
  return logger;
}

// The factory has a mutex of its own, so it can be set without touching the plug-in state or its
// lock.
std::mutex& link_factory_mutex() {
  static std::mutex m;
  return m;
}

DaemonLinkFactory& link_factory() {
  static DaemonLinkFactory factory;
  return factory;
}

}  // namespace

void set_daemon_link_factory(DaemonLinkFactory factory) {
  std::lock_guard lock(link_factory_mutex());
  link_factory() = std::move(factory);
}

rt_safe::RTSafeRwLock<PluginState>& PLUGIN_STATE() {
  // Never destroyed: host threads may still call in while the process exits.
  static auto* state = new rt_safe::RTSafeRwLock<PluginState>();
  return *state;
}

namespace plugin_state {

// A refused call changes nothing: a second call keeps the first host, and a null host leaves the
// state uninitialized, so a later call with a real host can still succeed.
bool PluginState::initialize(AudioServerPlugInHostRef host_ref) {
  if (initialized) {
    log()->error(
        "CRITICAL: Plugin initialized twice! This violates CoreAudio's single-instance guarantee. Global state may "
        "be shared unexpectedly.");
    return false;
  }
  if (host_ref == nullptr) {
    log()->error("Cannot initialize with null host interface");
    return false;
  }
  host = host_ref;
  initialized = true;
  log()->info("Plugin initialized with host interface at {}", static_cast<const void*>(host_ref));
  return true;
}

std::uint32_t PluginState::add_client(std::uint32_t pid) {
  const std::uint32_t stream_id = next_stream_id;
  next_stream_id += 1;  // wraps at 2^32
  streams[stream_id] = pid;
  const std::uint32_t daemon_pid = ring_buffer::DAEMON_PID.load();
  // Zero means that no daemon PID is known yet, so it must not match a client. The comparison is
  // made once, with the PID stored at this moment.
  if (daemon_pid != 0 && daemon_pid == pid) {
    ring_buffer::DAEMON_STREAM_ID.store(stream_id);
    log()->info("Daemon stream detected: PID={}, stream_id={} (stored atomically for circular routing guard)", pid,
                stream_id);
  } else {
    log()->info("Added client: PID={}, stream_id={} with audio buffer", pid, stream_id);
  }
  return stream_id;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> PluginState::remove_client(std::uint32_t stream_id) {
  const auto it = streams.find(stream_id);
  if (it == streams.end()) return std::nullopt;
  // The PID is copied out first because erasing the entry invalidates the iterator.
  const std::uint32_t pid = it->second;
  streams.erase(it);
  log()->info("Removed client: PID={}, stream_id={} and cleaned up audio buffer", pid, stream_id);
  return std::pair{pid, stream_id};
}

// Removes one stream per call, so a process with two streams needs two calls. The erase happens
// inside the loop, which is sound only because the function returns straight after it. The pair is
// (PID, stream id).
std::optional<std::pair<std::uint32_t, std::uint32_t>> PluginState::remove_client_by_pid(std::uint32_t pid) {
  for (const auto& [stream_id, owner] : streams) {
    if (owner == pid) return remove_client(stream_id);
  }
  return std::nullopt;
}

// Calling this again is harmless: the existing device stays and its id is returned.
std::uint32_t PluginState::create_device() {
  if (!device) {
    device = device::Device::create();
    log()->info("Created device with ID {}", device->id);
  } else {
    log()->warn("Device already created");
  }
  return device->id;
}

// Drops the IO count to zero whatever it was, so stops that arrive later for the old device return
// early in stop_io. The host reference, the initialized flag and the daemon link survive, and a
// new device can be created afterwards.
void PluginState::clear_device() {
  streams.clear();
  io_count = 0;
  io_running = false;
  ring_buffer::IO_RUNNING_FOR_RECONNECT.store(false);
  ring_buffer::try_clear_output_device_for_reconnect();
  device.reset();
  log()->info("Device and all associated state cleared");
}

void PluginState::connect_ipc(const std::string& socket_path) {
  if (ipc_client) {
    log()->warn("IPC client already connected");
    return;
  }
  // The factory is copied under its mutex and called after the mutex is released, so a slow
  // factory does not block set_daemon_link_factory.
  DaemonLinkFactory factory;
  {
    std::lock_guard lock(link_factory_mutex());
    factory = link_factory();
  }
  if (!factory) {
    log()->info("No daemon connection in this build; running without daemon ({})", socket_path);
    return;
  }
  // The callback captures nothing and works only on the ring buffer's globals. It must not take
  // the plug-in state lock, since connect_ipc runs with the write lock held and would deadlock if
  // the factory called back at once.
  auto on_connected = [](std::uint32_t daemon_pid) {
    log()->info("IPC connected to daemon (PID {}), updating global state", daemon_pid);
    ring_buffer::attach_ring_buffer(daemon_pid);
  };
  ipc_client = factory(socket_path, settings_cache, on_connected);
  if (ipc_client) {
    log()->info("IPC client initialized for {} (connection in background)", socket_path);
  } else {
    log()->error("Unexpected error creating IPC client: {}", "connection could not be created");
  }
}

// Starts nest, and only the step from 0 to 1 has side effects. After two starts and one stop the
// count is 1 and IO still runs; the second stop ends it.
void PluginState::start_io() {
  io_count += 1;
  if (io_running) return;
  io_running = true;
  ring_buffer::IO_RUNNING_FOR_RECONNECT.store(true);
  ring_buffer::try_clear_output_device_for_reconnect();
  if (ipc_client) ipc_client->request_audio_output();
}

void PluginState::stop_io() {
  // A stop without a matching start is ignored; the unsigned count would otherwise wrap to a huge
  // value and IO would never stop.
  if (io_count == 0) return;
  io_count -= 1;
  if (io_count > 0) return;
  io_running = false;
  ring_buffer::IO_RUNNING_FOR_RECONNECT.store(false);
  ring_buffer::try_clear_output_device_for_reconnect();
}

}  // namespace plugin_state

// The temporary guard lives to the end of the full expression, so the write lock covers the whole
// initialize call. The other one-line wrappers rely on the same rule.
bool initialize_plugin(AudioServerPlugInHostRef host) { return PLUGIN_STATE().write()->initialize(host); }

bool is_plugin_initialized() { return PLUGIN_STATE().read()->initialized; }

std::pair<bool, std::uint32_t> create_device() {
  std::uint32_t id = 0;
  {
    // The inner block ends the write lock before the threads are started, so their startup does
    // not hold up other users of the state.
    auto state = PLUGIN_STATE().write();
    id = state->create_device();
  }
  if (!render_thread::ensure_started()) log()->warn("Render thread failed to start - timing may be degraded");
  background_logger::ensure_started();
  return {true, id};
}

// Clears the state under the lock, then tells the host with the lock released. A host that asks
// for the device list from within the notification would otherwise run into the write lock held
// here.
void destroy_device() {
  AudioServerPlugInHostRef host = nullptr;
  {
    auto state = PLUGIN_STATE().write();
    if (!state->device) {
      log()->info("destroy_device: no device to destroy");
      return;
    }
    state->clear_device();
    host = state->host;
  }
  log()->info("Device destroyed, notifying CoreAudio about device list change");
  if (host != nullptr) {
    const AudioObjectPropertyAddress address{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const OSStatus status =
        host::AudioServerPlugInHostInterface::notify_properties_changed(host, device::PLUGIN_OBJECT_ID, 1, &address);
    // The device is already gone at this point, so a failed notification is only logged and
    // nothing is rolled back.
    if (status != 0) log()->error("Failed to notify host about device list change: {}", status);
  }
}

std::optional<std::uint32_t> get_device_id() {
  auto state = PLUGIN_STATE().read();
  if (!state->device) return std::nullopt;
  return state->device->id;
}

std::optional<AudioServerPlugInHostRef> get_host_interface() {
  auto state = PLUGIN_STATE().read();
  if (state->host == nullptr) return std::nullopt;
  return state->host;
}

bool is_io_running() { return PLUGIN_STATE().read()->io_running; }

// Returns a copy of the record, which stays valid after the lock is released and the device is
// destroyed.
std::optional<device::StreamRecord> get_stream(std::uint32_t stream_object_id) {
  auto state = PLUGIN_STATE().read();
  if (!state->device) return std::nullopt;
  if (state->device->output_stream.id == stream_object_id) return state->device->output_stream;
  if (state->device->input_stream.id == stream_object_id) return state->device->input_stream;
  return std::nullopt;
}

std::optional<std::string> device_text(DeviceText which) {
  auto state = PLUGIN_STATE().read();
  if (!state->device) return std::nullopt;
  switch (which) {
    case DeviceText::Name:
      return state->device->name;
    case DeviceText::ModelName:
      return state->device->model_name();
    case DeviceText::Uid:
      log()->debug("Returning device UID: '{}'", state->device->uid);
      return state->device->uid;
    case DeviceText::Manufacturer:
      return state->device->manufacturer;
  }
  // Reached only if the argument holds a value outside the cases above.
  return std::nullopt;
}

// NoDevice also covers a lock that was busy, so it does not prove that the device is missing.
UidMatch try_match_device_uid(std::string_view uid) {
  auto state = PLUGIN_STATE().try_read();
  if (!state || !(*state)->device) return UidMatch::NoDevice;
  return (*state)->device->uid == uid ? UidMatch::Equal : UidMatch::Different;
}

// An empty optional means either a busy lock or no device.
std::optional<std::vector<std::uint32_t>> try_output_stream_ids() {
  auto state = PLUGIN_STATE().try_read();
  if (!state || !(*state)->device) return std::nullopt;
  return std::vector<std::uint32_t>{(*state)->device->output_stream.id};
}

std::uint32_t add_client(std::uint32_t pid) { return PLUGIN_STATE().write()->add_client(pid); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> remove_client_by_pid(std::uint32_t pid) {
  return PLUGIN_STATE().write()->remove_client_by_pid(pid);
}

// Takes a snapshot that may be outdated once the lock is released. The pairs are (stream id, PID),
// the reverse of what remove_client_by_pid returns.
std::vector<std::pair<std::uint32_t, std::uint32_t>> collect_active_clients() {
  auto state = PLUGIN_STATE().read();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> clients;
  clients.reserve(state->streams.size());
  for (const auto& [stream_id, pid] : state->streams) clients.emplace_back(stream_id, pid);
  return clients;
}

void connect_ipc(const std::string& socket_path) { PLUGIN_STATE().write()->connect_ipc(socket_path); }

// The operation runs under the read lock, which keeps the link alive for its duration. It must not
// call anything that waits for the write lock, such as add_client, because that would wait for its
// own caller.
bool with_ipc_client(const std::function<void(DaemonLink&)>& op) {
  auto state = PLUGIN_STATE().read();
  if (!state->ipc_client) return false;
  op(*state->ipc_client);
  return true;
}

// False means the operation did not run, either because the lock was busy or because there is no
// link.
bool try_with_ipc_client(const std::function<void(DaemonLink&)>& op) {
  auto state = PLUGIN_STATE().try_read();
  if (!state || !(*state)->ipc_client) return false;
  op(*(*state)->ipc_client);
  return true;
}

ipc::cache::SettingsCache settings_cache() {
  // The handle never changes after creation; copying it needs the read lock
  // only briefly.
  return PLUGIN_STATE().read()->settings_cache;
}

// Neither step waits: a busy state lock and a cache lookup without a result both give an empty
// optional, and the caller has to choose its own fallback.
std::optional<GainMute> try_get_settings(std::uint32_t pid) noexcept {
  auto state = PLUGIN_STATE().try_read();
  if (!state) return std::nullopt;
  const auto settings = (*state)->settings_cache.try_get(pid);
  if (!settings) return std::nullopt;
  return GainMute{settings->gain, settings->mute};
}

namespace {

// Runs the deferred operations (stops first) and then `extra`, with the write
// lock already held.
std::pair<std::uint32_t, std::uint32_t> replay_pending(PluginState& state) {
  // Reading and zeroing are one atomic step, so a call deferred in between is kept for the next
  // replay and none is counted twice.
  const std::uint32_t starts = PENDING_START_IO.exchange(0);
  const std::uint32_t stops = PENDING_STOP_IO.exchange(0);
  for (std::uint32_t i = 0; i < stops; ++i) state.stop_io();
  for (std::uint32_t i = 0; i < starts; ++i) state.start_io();
  return {starts, stops};
}

}  // namespace

// Never waits for the lock. On contention the call is only counted, and it takes effect when a
// later start_io, stop_io or process_pending_io gets the lock. DEFERRED_IO_COUNT is a running
// total that the replay does not reduce.
void start_io() {
  auto state = PLUGIN_STATE().try_write();
  if (!state) {
    PENDING_START_IO.fetch_add(1);
    DEFERRED_IO_COUNT.fetch_add(1);
    return;
  }
  replay_pending(**state);
  (*state)->start_io();
}

void stop_io() {
  auto state = PLUGIN_STATE().try_write();
  if (!state) {
    PENDING_STOP_IO.fetch_add(1);
    DEFERRED_IO_COUNT.fetch_add(1);
    return;
  }
  // Earlier deferred calls are applied before this one.
  replay_pending(**state);
  (*state)->stop_io();
}

// Looks at the counters first so that an idle call does not touch the lock. If the lock is busy
// the counters stay as they are and 0 is returned; with 2 starts and 1 stop pending, a successful
// call returns 3.
std::uint32_t process_pending_io() {
  if (PENDING_START_IO.load() == 0 && PENDING_STOP_IO.load() == 0) return 0;
  auto state = PLUGIN_STATE().try_write();
  if (!state) return 0;
  const auto [starts, stops] = replay_pending(**state);
  const std::uint32_t total = starts + stops;
  if (total > 0) log()->info("Processed {} pending I/O operations ({} starts, {} stops)", total, starts, stops);
  return total;
}

}  // namespace kestrella_driver::plugin::state
