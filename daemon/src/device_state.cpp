/*
 * Builds numbered snapshots of the output device state and sends them to the clients.
 * publish_device_state first copies what the config says into the shared fields, then has
 * build_device_state_snapshot read those fields back, add the list from list_output_devices and
 * stamp a sequence number. The refresh has to come before the build, because the builder looks at
 * the fields and not at the config. Config and fields have separate locks, each held in short
 * scopes so that device queries run outside them.
 */
#include "kestrella_daemon/device_state.hpp"

#include <cctype>

#include <fmt/format.h>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/properties.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_daemon/device_manager/device_info.hpp"
#include "kestrella_daemon/network/device_handlers.hpp"
#include "kestrella_daemon/state/shared/known_devices.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::device_state {

namespace {

auto device_state_log() { return kestrella_logging::logger("kestrella_daemon::device_state"); }

// An absent value prints as None, a present one as Some("abc"); the text goes in unescaped.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

}  // namespace

// Returns an empty list when enumeration fails, so a caller cannot tell that from having no
// devices. The daemon's own device UID is excluded, which keeps it from being offered as an
// output.
std::vector<SnapshotDeviceInfo> list_output_devices(bool include_virtual) {
  const auto default_uid = coreaudio_utils::devices::control::get_default_output_device_uid();
  const std::vector<std::string> exclude{std::string(network::device_handlers::KESTRELLA_DEVICE_UID)};
  auto devices = coreaudio_utils::devices::enumeration::enumerate_output_devices(
      {.exclude_uids = exclude, .include_virtual = include_virtual});
  if (!devices) {
    device_state_log()->warn("Failed to enumerate devices: {}", devices.error().message());
    return {};
  }
  std::vector<SnapshotDeviceInfo> out;
  out.reserve(devices->size());
  for (auto& device : *devices) {
    // A UID that no longer resolves to an id is still listed, just not marked as Bluetooth.
    const auto id = coreaudio_utils::devices::properties::get_device_id_by_uid(device.uid);
    const bool bluetooth = id && coreaudio_utils::devices::status::is_bluetooth_by_id(*id);
    // Has to be compared before the push_back below, which moves the UID out of device.
    const bool is_default = default_uid && *default_uid == device.uid;
    out.push_back({.uid = std::move(device.uid),
                   .name = std::move(device.name),
                   .is_bluetooth = bluetooth,
                   .is_default = is_default});
  }
  return out;
}

// Uses two separate read holds: one to fetch the virtual device flag, one to copy the fields. The
// enumeration runs between them with no lock held, so a writer may change the fields in the
// meantime and the snapshot then carries the newer values.
asio::awaitable<DeviceStateSnapshot> build_device_state_snapshot(const DeviceStateRef& device_state,
                                                                 std::string reason) {
  bool allow_virtual = false;
  {
    auto fields = co_await device_state->fields.read();
    allow_virtual = fields->allow_virtual_devices;
  }
  auto devices = list_output_devices(allow_virtual);
  // fetch_add returns the old value, so a counter at 4 yields 5. Being atomic, it gives concurrent
  // builders different numbers.
  const std::uint64_t sequence = device_state->sequence.fetch_add(1) + 1;
  DeviceStateSnapshot snapshot;
  {
    auto fields = co_await device_state->fields.read();
    snapshot.output_device_uid = fields->output_device_uid;
    snapshot.output_device_name = fields->output_device_name;
    snapshot.output_device_unavailable = fields->output_device_unavailable;
    snapshot.awaiting_reconnect = fields->awaiting_reconnect_device.has_value();
  }
  device_state_log()->debug("Device state snapshot {}: reason={}, device={}, unavailable={}, devices={}", sequence,
                            reason, debug_optional(snapshot.output_device_uid), snapshot.output_device_unavailable,
                            devices.size());
  snapshot.available_devices = std::move(devices);
  snapshot.sequence = sequence;
  snapshot.reason = std::move(reason);
  co_return snapshot;
}

// Refreshes the shared fields from the config, then builds and sends one snapshot. With no output
// configured, the device fields keep their earlier values and just the virtual device flag is
// refreshed. The arguments held by reference must stay alive until the coroutine ends.
asio::awaitable<void> publish_device_state(const state::shared::SharedState& state, const DeviceStateRef& device_state,
                                           const network::notifications::ClientNotificationSender& client_tx,
                                           std::string reason) {
  std::optional<std::string> output;
  {
    auto config = co_await state.device_config->lock();
    output = config->output_device;
  }
  if (output) {
    // A configured output that has gone (the manual strategy keeps it and
    // plays nowhere until it returns) stays reported as unavailable, under
    // the name it had, and a Bluetooth device still awaited stays awaited:
    // a routine snapshot must not tell the clients it plays again.
    const bool alive = coreaudio_utils::devices::status::is_device_alive(*output);
    // Stays empty if the device is alive but its name cannot be read; for a device that is gone,
    // the name comes from device_info_for_uid. Both lookups finish before the write lock is taken.
    std::optional<std::string> name;
    if (alive) {
      if (auto found = coreaudio_utils::devices::properties::get_device_name_by_uid(*output)) name = std::move(*found);
    } else {
      name = (co_await device_manager::device_info_for_uid(state, *output)).name;
    }
    auto fields = co_await device_state->fields.write();
    fields->output_device_uid = output;
    fields->output_device_name = std::move(name);
    fields->output_device_unavailable = !alive;
    // The awaited device survives just when the output is gone and is that same device. Awaiting A
    // with A configured but dead keeps A; with B configured, or A alive again, the wait is
    // cleared.
    if (alive || fields->awaiting_reconnect_device != output) fields->awaiting_reconnect_device.reset();
  }
  bool allow_virtual = false;
  {
    auto config = co_await state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }
  {
    auto fields = co_await device_state->fields.write();
    // Must be stored before the build below, which takes the flag from the fields to decide
    // whether virtual devices are listed.
    fields->allow_virtual_devices = allow_virtual;
  }
  auto snapshot = co_await build_device_state_snapshot(device_state, std::move(reason));
  network::notifications::notify_clients(
      client_tx, network::notifications::ClientNotification::DeviceStateSnapshot{std::move(snapshot)});
}

}  // namespace kestrella_daemon::device_state
