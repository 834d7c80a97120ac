/*
 * Builds the state snapshots that clients receive. A live snapshot asks the audio server for
 * volume, mute, default device and sample rates, stores these readings in the shared audio server
 * link, and then adds what the daemon knows itself: app settings, configuration, ring rate,
 * version and state file health. A new connection tries the live way within a limited wait and
 * otherwise gets a snapshot built from the stored readings. Both ways end in the same completion
 * step, so they differ only in where the audio server's part comes from.
 */
#include "kestrella_daemon/app_state.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "coreaudio_utils/devices/control.hpp"
#include "coreaudio_utils/devices/enumeration.hpp"
#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_core/build_sha.hpp"
#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/audio_server_calls.hpp"
#include "kestrella_daemon/device_manager/device_info.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::app_state {

namespace {

namespace notifications = network::notifications;
namespace control = coreaudio_utils::devices::control;
namespace status = coreaudio_utils::devices::status;

using kestrella_core::VIRTUAL_DEVICE_UID;
// Reported when the virtual device's volume cannot be read.
constexpr float MASTER_VOLUME_FALLBACK = 0.5f;
// Reported as the sample rate while no ring buffer is in place to ask.
constexpr std::uint32_t SAMPLE_RATE_WITHOUT_RING = 48000;

}  // namespace

std::string daemon_build_sha() { return kestrella_core::BUILD_SHA; }

// Leaves the daemon's own virtual device out of the list, whatever allow_virtual says. A failed
// enumeration is logged and gives an empty list, which callers cannot tell from a machine without
// outputs.
std::vector<notifications::SnapshotDeviceInfo> list_snapshot_devices(bool allow_virtual) {
  const std::array<std::string, 1> exclude{std::string(VIRTUAL_DEVICE_UID)};
  auto devices = coreaudio_utils::devices::enumeration::get_output_devices(allow_virtual, exclude);
  std::vector<notifications::SnapshotDeviceInfo> out;
  if (!devices) {
    kestrella_logging::logger("kestrella_daemon::app_state")
        ->warn("Failed to enumerate audio devices: {}", devices.error().message());
    return out;
  }
  out.reserve(devices->size());
  for (const auto& device : *devices) {
    out.push_back({device.uid, device.name, status::is_bluetooth_device(device.uid), device.is_default});
  }
  return out;
}

asio::awaitable<notifications::DeviceStateSnapshot> connect_device_state(state::shared::SharedState state) {
  std::optional<std::string> output_uid;
  {
    // The guard's scope ends before the device queries below, so the configuration is not locked
    // while the audio server is being asked.
    auto config = co_await state.device_config->lock();
    output_uid = config->output_device;
  }
  bool allow_virtual = false;
  {
    auto config = co_await state.device_config->lock();
    allow_virtual = config->allow_virtual_devices;
  }
  notifications::DeviceStateSnapshot snapshot;
  snapshot.available_devices = list_snapshot_devices(allow_virtual);
  if (output_uid) {
    // The name comes from the list when the configured output is in it. An output that is alive
    // but not listed, such as a virtual one while those are not allowed, keeps an unset name.
    for (const auto& device : snapshot.available_devices) {
      if (device.uid == *output_uid) {
        snapshot.output_device_name = device.name;
        break;
      }
    }
    // A client that connects while the configured output is gone learns
    // that nothing plays, and which device is missing.
    if (!status::is_device_alive(*output_uid)) {
      snapshot.output_device_unavailable = true;
      snapshot.output_device_name = (co_await device_manager::device_info_for_uid(state, *output_uid)).name;
    }
  }
  // Moved only now, because the lookups above still read the UID. It stays empty when no output is
  // configured.
  snapshot.output_device_uid = std::move(output_uid);
  // Connect snapshots carry sequence 0 and the reason "connect", on the live way and on the
  // remembered one.
  snapshot.sequence = 0;
  snapshot.reason = "connect";
  co_return snapshot;
}

kestrella_client_protocol::StateFileStatus state_file_status(const state::shared::StateFileHealth::Status& health) {
  kestrella_client_protocol::StateFileStatus status;
  status.save_error = health.save_error;
  // The damage record is filled only when there is damage, so its absence tells the client that
  // none was found.
  if (health.damage)
    status.damage = kestrella_client_protocol::StateFileDamage{health.damage->restored, health.damage->kept_as};
  return status;
}

namespace {

// Everything of the record that the daemon knows without asking the audio
// server, around what the audio server said (or last said).
asio::awaitable<notifications::FullStateSnapshot> complete_snapshot(
    const state::shared::SharedState& state, notifications::DeviceStateSnapshot device_state, std::uint64_t sequence,
    const state::shared::AudioServerLink::Readings& readings) {
  // The state and the readings come in by reference, so a caller has to keep both alive until this
  // coroutine ends; the callers here await it on the spot.
  notifications::FullStateSnapshot snapshot;
  snapshot.master_volume = readings.master_volume;
  snapshot.master_mute = readings.master_mute;
  snapshot.is_kestrella_default = readings.is_kestrella_default;
  snapshot.apps = co_await state::shared::all_settings(state);
  {
    // Each block gives its lock back at the closing brace, before the next one asks for it, so two
    // guards are never held at once here.
    auto config = co_await state.device_config->lock();
    snapshot.auto_manage_enabled = config->auto_manage_output_device;
  }
  {
    auto config = co_await state.device_config->lock();
    snapshot.switching_strategy = config->device_switching_strategy;
  }
  {
    auto config = co_await state.device_config->lock();
    snapshot.bluetooth_grace_period = config->bluetooth_grace_period_secs;
  }
  {
    auto config = co_await state.device_config->lock();
    snapshot.allow_virtual_devices = config->allow_virtual_devices;
  }
  {
    auto config = co_await state.device_config->lock();
    snapshot.native_sample_rate = config->native_sample_rate;
  }
  const auto slot = state.ring_slot();
  // Both the slot and the ring inside it may be absent; either case reports 48000.
  snapshot.sample_rate = slot && slot->ring ? slot->ring->get_sample_rate() : SAMPLE_RATE_WITHOUT_RING;
  snapshot.supported_sample_rates = readings.supported_sample_rates;
  // Has to come before device_state is moved into the snapshot, since it still reads the reason
  // from it.
  kestrella_logging::logger("kestrella_daemon::app_state")
      ->debug("Full state snapshot: reason={}, apps={}, seq={}, supported_rates=[{}]", device_state.reason,
              snapshot.apps.size(), sequence, fmt::join(snapshot.supported_sample_rates, ", "));
  snapshot.device_state = std::move(device_state);
  snapshot.sequence = sequence;
  snapshot.daemon_version = network::client_handler::DAEMON_VERSION;
  snapshot.daemon_build_sha = daemon_build_sha();
  // The status is taken once, so the test and the copy see the same values. With neither a save
  // error nor damage the field is left as it was created.
  if (const auto health = state.file_health->status(); health.save_error || health.damage) {
    snapshot.state_file = state_file_status(health);
  }
  co_return snapshot;
}

// How a new connection waits for the audio server's part of its snapshot
// before it is given what the server said last: the client's first request
// is read only after the snapshot, so it waits no longer once the server
// seems not to answer.
constexpr audio_server::Wait CONNECT_SNAPSHOT_WAIT{audio_server::REQUEST_WAIT, audio_server::PROBE_LATE};

asio::awaitable<notifications::FullStateSnapshot> live_connect_snapshot(state::shared::SharedState state) {
  // The device part has to be complete first, because its output UID decides whose sample rates
  // are read next.
  auto device_state = co_await connect_device_state(state);
  co_return co_await build_full_state_snapshot(state, std::move(device_state), 0);
}

}  // namespace

asio::awaitable<notifications::FullStateSnapshot> build_full_state_snapshot(
    state::shared::SharedState state, notifications::DeviceStateSnapshot device_state, std::uint64_t sequence) {
  state::shared::AudioServerLink::Readings readings;
  // Volume and mute are those of the virtual device, not of the configured output. A failed read
  // does not stop the snapshot: volume becomes 0.5 and mute false.
  readings.master_volume = control::get_device_volume_by_uid(VIRTUAL_DEVICE_UID).value_or(MASTER_VOLUME_FALLBACK);
  readings.master_mute = control::get_device_mute_by_uid(VIRTUAL_DEVICE_UID).value_or(false);
  const auto default_uid = control::get_default_output_device_uid();
  // An unreadable default device counts as not being ours.
  readings.is_kestrella_default = default_uid && *default_uid == VIRTUAL_DEVICE_UID;
  // Without a configured output, or when its rates cannot be read, the list of supported rates
  // stays empty.
  if (device_state.output_device_uid) {
    if (auto rates = status::get_device_available_sample_rates(*device_state.output_device_uid)) {
      readings.supported_sample_rates = std::move(*rates);
    }
  }
  // Copied rather than moved, because device_state itself still goes into the snapshot below.
  readings.available_devices = device_state.available_devices;
  readings.output_device_name = device_state.output_device_name;
  readings.output_device_unavailable = device_state.output_device_unavailable;
  // Stored before the snapshot is completed, so that a later client can be served from these
  // readings if the audio server stops answering.
  state.audio_server->remember(readings);
  co_return co_await complete_snapshot(state, std::move(device_state), sequence, readings);
}

asio::awaitable<notifications::FullStateSnapshot> remembered_connect_snapshot(state::shared::SharedState state) {
  // If no live snapshot has stored anything yet, default-constructed readings stand in, so the
  // client still gets a complete record.
  const auto readings = state.audio_server->remembered().value_or(state::shared::AudioServerLink::Readings{});
  notifications::DeviceStateSnapshot device_state;
  {
    auto config = co_await state.device_config->lock();
    // The UID comes from the present configuration; the name, the availability flag and the device
    // list come from the last readings.
    device_state.output_device_uid = config->output_device;
  }
  device_state.output_device_name = readings.output_device_name;
  device_state.output_device_unavailable = readings.output_device_unavailable;
  device_state.available_devices = readings.available_devices;
  device_state.sequence = 0;
  device_state.reason = "connect";
  co_return co_await complete_snapshot(state, std::move(device_state), 0, readings);
}

asio::awaitable<notifications::FullStateSnapshot> connect_snapshot(state::shared::SharedState state) {
  auto live = co_await audio_server::on_audio_server(*state.audio_server, CONNECT_SNAPSHOT_WAIT,
                                                     live_connect_snapshot(state), "connect_snapshot");
  // An empty result means that the live snapshot did not arrive under the wait's terms, and the
  // remembered one, which asks the audio server nothing, takes its place.
  if (live) co_return std::move(*live);
  kestrella_logging::logger("kestrella_daemon::app_state")
      ->info("The audio server does not answer; a new client gets what it said last");
  co_return co_await remembered_connect_snapshot(state);
}

}  // namespace kestrella_daemon::app_state
