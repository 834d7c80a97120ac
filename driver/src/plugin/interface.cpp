/*
 * Implements the entry points that the audio server calls through the driver's function table.
 * Initialisation stores the host, creates the device, announces it, connects to the daemon and
 * starts the bundle watch, in that order. Client calls keep the activity records, the plug-in
 * state and the daemon in step, and property calls are forwarded to the properties module. The
 * functions keep no state in the driver object, and pointers they write through are checked first.
 */
#include "kestrella_driver/plugin/interface.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kestrella_core/paths.hpp"
#include "kestrella_core/utf8.hpp"
#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/plugin/app_watcher.hpp"
#include "kestrella_driver/plugin/device.hpp"
#include "kestrella_driver/plugin/host.hpp"
#include "kestrella_driver/plugin/properties.hpp"
#include "kestrella_driver/plugin/state/activity.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_logging/logger.hpp"
#include "platform/paths.h"

namespace kestrella_driver::plugin::interface {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::interface");
  return logger;
}

// The general refusal, used for null arguments and failed set-up; the property calls also pass on
// more specific codes.
constexpr OSStatus NOPE = kAudioHardwareIllegalOperationError;

std::string uuid_debug(const CFUUIDBytes& b) {
  return fmt::format(
      "CFUUIDBytes {{ byte0: {}, byte1: {}, byte2: {}, byte3: {}, byte4: {}, byte5: {}, byte6: {}, byte7: {}, "
      "byte8: {}, byte9: {}, byte10: {}, byte11: {}, byte12: {}, byte13: {}, byte14: {}, byte15: {} }}",
      b.byte0, b.byte1, b.byte2, b.byte3, b.byte4, b.byte5, b.byte6, b.byte7, b.byte8, b.byte9, b.byte10, b.byte11,
      b.byte12, b.byte13, b.byte14, b.byte15);
}

// The host's client record, checked before it is read: a non-null, plausible,
// 8-byte-aligned address and a non-negative pid.
struct ClientIdentity {
  std::uint32_t client_id;
  std::uint32_t pid;
};

// The tests on the address run before the first read through it. For example 0x1004 lies in the
// range but leaves 4 when divided by 8, so it is refused. Since negative pids are refused as well,
// the cast to unsigned cannot change the value.
std::optional<ClientIdentity> read_client_info(const AudioServerPlugInClientInfo* info) {
  const auto address = reinterpret_cast<std::uintptr_t>(info);
  if (info == nullptr || address < 4096 || address > 0x7FFF'FFFF'FFFFull || address % 8 != 0) return std::nullopt;
  if (info->mProcessID < 0) return std::nullopt;
  return ClientIdentity{info->mClientID, static_cast<std::uint32_t>(info->mProcessID)};
}

}  // namespace

HRESULT AudioServerPlugInInterface::query_interface_impl(void* driver, REFIID uuid, LPVOID* out_interface) {
  log()->debug("AudioServerPlugIn::query_interface called, this={}, uuid={}, interface={}", driver, uuid_debug(uuid),
               static_cast<void*>(out_interface));
  if (out_interface == nullptr) {
    log()->error("query_interface: null interface pointer");
    return NOPE;
  }
  if (driver == nullptr) {
    log()->error("query_interface: null this pointer");
    return NOPE;
  }
  *out_interface = driver;
  // Handing out an interface pointer counts as taking a reference, as COM rules ask, even though
  // the count is constant here.
  add_ref_impl(driver);
  return 0;
}

// No count is kept, because driver objects live as long as the process.
ULONG AudioServerPlugInInterface::add_ref_impl(void*) {
  log()->trace("AudioServerPlugIn::add_ref called");
  return 1;
}

// Returns 1 and not 0, since 0 would tell the caller that the object is gone.
ULONG AudioServerPlugInInterface::release_impl(void*) {
  log()->trace("AudioServerPlugIn::release called");
  return 1;
}

// The steps depend on each other: the state needs the host, the announcement needs the device, and
// the daemon link is opened once the device exists. Only a null host, failed state set-up or
// failed device creation is reported as an error; later trouble is logged and the call still
// succeeds.
OSStatus AudioServerPlugInInterface::initialize_impl(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  log()->info("AudioServerPlugIn::initialize called");
  if (host == nullptr) {
    log()->error("Initialize called with null host interface");
    return NOPE;
  }
  // A repeated call succeeds without going through the steps below, so no second device, link or
  // watch is set up.
  if (state::is_plugin_initialized()) {
    log()->warn("Plugin already initialized, returning success");
    return 0;
  }
  if (!state::initialize_plugin(host)) {
    log()->error("Failed to initialize plugin state");
    return NOPE;
  }
  log()->info("Plugin successfully initialized");

  struct stat info {};
  const std::string bundle = platform::map_path(app_watcher::APP_BUNDLE_PATH);
  // Without the app there is nothing to offer, but that is no failure of the plug-in: the call
  // returns success with no device, daemon link or watch.
  if (::stat(bundle.c_str(), &info) != 0) {
    log()->warn("App bundle not found at /Applications — device not registered");
    return 0;
  }

  const auto [created, device_id] = state::create_device();
  if (!created) {
    log()->error("Failed to create virtual device");
    return NOPE;
  }
  log()->info("Created virtual device with ID: {}", device_id);

  // The device list is a property of the plug-in object, so the change is announced on
  // PLUGIN_OBJECT_ID and not on the new device.
  const AudioObjectPropertyAddress address{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  const OSStatus status =
      host::AudioServerPlugInHostInterface::notify_properties_changed(host, device::PLUGIN_OBJECT_ID, 1, &address);
  if (status != 0) {
    log()->error("Failed to notify host about device list change: {}", status);
  } else {
    log()->info("Notified host about new device {}", device_id);
  }

  const auto [path, source] = kestrella_core::paths::resolve_socket_path();
  std::string socket_path = path.string();
  log()->info("Connecting to daemon at {} (source: {:?})", socket_path, source);
  // A path that is not valid UTF-8 is replaced by the default one. This comes after the log line,
  // which therefore still shows the path as resolved.
  if (!kestrella_core::valid_utf8(socket_path)) socket_path = std::string(kestrella_core::paths::DEFAULT_SOCKET_PATH);
  state::connect_ipc(socket_path);
  log()->info("IPC client initialized (will connect to daemon in background if needed)");

  // Started last, when there is a device for its callback to remove. If the watch fails, the
  // device stays up but will not go away with the bundle.
  if (app_watcher::start()) {
    log()->info("App watcher active");
  } else {
    log()->warn("App watcher failed to start (non-fatal)");
  }
  return 0;
}

// Takes the same route as initialisation through state::create_device(); the description and
// client arguments are not used. The output id is written only on success.
OSStatus AudioServerPlugInInterface::create_device_impl(AudioServerPlugInDriverRef, CFDictionaryRef,
                                                        const AudioServerPlugInClientInfo*,
                                                        AudioObjectID* out_device_id) {
  log()->info("AudioServerPlugIn::create_device called (called by CoreAudio, not by us)");
  if (out_device_id == nullptr) {
    log()->error("create_device called with null device_id pointer");
    return NOPE;
  }
  const auto [created, device_id] = state::create_device();
  if (!created) {
    log()->error("Failed to create device");
    return NOPE;
  }
  *out_device_id = device_id;
  log()->info("Created device with ID {}", device_id);
  return 0;
}

// The host cannot remove the device this way. It is taken down by the app watcher, which calls
// state::destroy_device() directly.
OSStatus AudioServerPlugInInterface::destroy_device_impl(AudioServerPlugInDriverRef, AudioObjectID device_id) {
  log()->info("AudioServerPlugIn::destroy_device called for device {}", device_id);
  return kAudioHardwareUnsupportedOperationError;
}

// An unreadable client record still yields success, so the host is not refused, but nothing is
// registered or sent to the daemon for it. Otherwise the client id is tied to its pid first, then
// the state hands out the stream id that the diagnostics and the daemon are given.
OSStatus AudioServerPlugInInterface::add_device_client_impl(AudioServerPlugInDriverRef, AudioObjectID device_id,
                                                            const AudioServerPlugInClientInfo* client_info) {
  log()->debug("AudioServerPlugIn::add_device_client called for device {}", device_id);
  const auto client = read_client_info(client_info);
  if (!client) {
    log()->warn("Failed to extract client_id/PID from client_info, treating as unknown client");
    return 0;
  }
  log()->info("Audio client connected: PID={}, client_id={}", client->pid, client->client_id);
  state::activity::register_client_id(client->client_id, client->pid);
  const std::uint32_t stream_id = state::add_client(client->pid);
  kestrella_diagnostics::lifecycle::log_client_added(client->pid, stream_id);
  // The closure captures plain copies, so it holds no reference into this call's frame.
  const std::uint32_t pid = client->pid;
  state::with_ipc_client([pid, stream_id](state::DaemonLink& link) { link.audio_stream_started(pid, stream_id); });
  return 0;
}

// Mirrors add_device_client_impl(), but looks up the stream by pid, because the host does not know
// our stream ids. If client 7 with pid 500 was given stream 3, id 7 is unregistered and the daemon
// is told that stream 3 of pid 500 has stopped.
OSStatus AudioServerPlugInInterface::remove_device_client_impl(AudioServerPlugInDriverRef, AudioObjectID device_id,
                                                               const AudioServerPlugInClientInfo* client_info) {
  log()->debug("AudioServerPlugIn::remove_device_client called for device {}", device_id);
  const auto client = read_client_info(client_info);
  if (!client) {
    log()->warn("Failed to extract client_id/PID from client_info on removal");
    return 0;
  }
  log()->info("Audio client disconnected: PID={}, client_id={}", client->pid, client->client_id);
  state::activity::unregister_client_id(client->client_id);
  // Empty when the state knows no client with this pid. The daemon then hears nothing, and the
  // host still gets success.
  if (const auto removed = state::remove_client_by_pid(client->pid)) {
    const auto [pid, stream_id] = *removed;
    kestrella_diagnostics::lifecycle::log_client_removed(pid, stream_id);
    state::with_ipc_client([pid, stream_id](state::DaemonLink& link) { link.audio_stream_stopped(pid, stream_id); });
  } else {
    log()->warn("Attempted to remove unknown client with PID={}", client->pid);
  }
  return 0;
}

// Refused whatever the requested action; the device id serves only for the log.
OSStatus AudioServerPlugInInterface::perform_device_configuration_change_impl(AudioServerPlugInDriverRef,
                                                                              AudioObjectID device_id, UInt64, void*) {
  log()->debug("AudioServerPlugIn::perform_device_configuration_change called for device {}", device_id);
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus AudioServerPlugInInterface::abort_device_configuration_change_impl(AudioServerPlugInDriverRef,
                                                                            AudioObjectID device_id, UInt64, void*) {
  log()->debug("AudioServerPlugIn::abort_device_configuration_change called for device {}", device_id);
  return kAudioHardwareUnsupportedOperationError;
}

Boolean AudioServerPlugInInterface::has_property_impl(AudioServerPlugInDriverRef, AudioObjectID object_id, pid_t,
                                                      const AudioObjectPropertyAddress* address) {
  log()->trace("AudioServerPlugIn::has_property called for object {}", object_id);
  return properties::has_property(object_id, address) ? 1 : 0;
}

OSStatus AudioServerPlugInInterface::is_property_settable_impl(AudioServerPlugInDriverRef, AudioObjectID object_id,
                                                               pid_t, const AudioObjectPropertyAddress* address,
                                                               Boolean* out_settable) {
  log()->trace("AudioServerPlugIn::is_property_settable called for object {}", object_id);
  // The address is read below for its selector and the answer is written through out_settable, so
  // both must be present.
  if (address == nullptr || out_settable == nullptr) return NOPE;
  // An unknown property gets its own error, so that the host can tell it from one that exists but
  // is read-only.
  if (!properties::has_property(object_id, address)) {
    log()->trace("is_property_settable: property 0x{:08x} not found for object {}", address->mSelector, object_id);
    return kAudioHardwareUnknownPropertyError;
  }
  const UInt32 s = address->mSelector;
  // Looks at the selector alone, so the answer is the same for any object or scope that has the
  // property.
  if (properties::is_settable_selector(s)) {
    *out_settable = 1;
    // Spells the selector as four characters, highest byte first, with a closing zero: 0x766F6C6D
    // reads "volm".
    const char text[5] = {char(s >> 24), char(s >> 16), char(s >> 8), char(s), 0};
    log()->debug("CoreAudio checking if property '{}' (0x{:08x}) is settable on object {} -> YES", text, s, object_id);
  } else {
    *out_settable = 0;
  }
  return 0;
}

OSStatus AudioServerPlugInInterface::get_property_data_size_impl(AudioServerPlugInDriverRef, AudioObjectID object_id,
                                                                 pid_t, const AudioObjectPropertyAddress* address,
                                                                 UInt32, const void*, UInt32* out_size) {
  log()->trace("AudioServerPlugIn::get_property_data_size called for object {}", object_id);
  if (out_size == nullptr) return NOPE;
  const auto size = properties::get_property_data_size(object_id, address);
  // The specific error is passed on and out_size is left as it was.
  if (!size) return size.error();
  *out_size = *size;
  return 0;
}

// data_size is the room the host offers, and the value reported back is the number of bytes
// written. Unlike in the size query, out_size may be null here, in which case the count is
// dropped.
OSStatus AudioServerPlugInInterface::get_property_data_impl(AudioServerPlugInDriverRef, AudioObjectID object_id, pid_t,
                                                            const AudioObjectPropertyAddress* address, UInt32,
                                                            const void* qualifier, UInt32 data_size, UInt32* out_size,
                                                            void* out_data) {
  log()->trace("AudioServerPlugIn::get_property_data called for object {}", object_id);
  const auto written = properties::get_property_data(object_id, address, qualifier, data_size, out_data);
  if (written) {
    if (out_size != nullptr) *out_size = *written;
    return 0;
  }
  // Asking for a property that an object lacks is ordinary probing, so it is logged at trace
  // level; other failures are logged as errors.
  if (written.error() == kAudioHardwareUnknownPropertyError) {
    log()->trace("Unknown property queried for object {}: OSStatus = {}", object_id, written.error());
    return written.error();
  }
  log()->error("get_property_data failed for object {}: OSStatus = {}", object_id, written.error());
  return written.error();
}

// The qualifier is ignored, and the status of the properties module goes back to the host
// unchanged.
OSStatus AudioServerPlugInInterface::set_property_data_impl(AudioServerPlugInDriverRef, AudioObjectID object_id, pid_t,
                                                            const AudioObjectPropertyAddress* address, UInt32,
                                                            const void*, UInt32 data_size, const void* data) {
  return properties::set_property_data(object_id, address, data_size, data);
}

}  // namespace kestrella_driver::plugin::interface
