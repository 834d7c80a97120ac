#pragma once
// The whole-state record every new connection receives first, and that the
// device manager sends periodically.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared.hpp"

namespace kestrella_daemon::app_state {

// The daemon's short build identifier, fixed when it is built.
std::string daemon_build_sha();

// The output devices of the machine (the daemon's own virtual device never;
// other virtual devices only when allowed), in the system's order; empty
// when they cannot be listed.
std::vector<network::notifications::SnapshotDeviceInfo> list_snapshot_devices(bool allow_virtual);

// The device state of the snapshot on connect: sequence 0, reason "connect".
asio::awaitable<network::notifications::DeviceStateSnapshot> connect_device_state(state::shared::SharedState state);

// Completes the record around `device_state`; never fails (every device
// query that fails takes its fallback).
asio::awaitable<network::notifications::FullStateSnapshot> build_full_state_snapshot(
    state::shared::SharedState state, network::notifications::DeviceStateSnapshot device_state, std::uint64_t sequence);

// The snapshot on connect. Its audio-server part is asked for where the
// audio server's calls run and waited for briefly; when the server does not
// answer in time (or is known not to), the client gets what it said last.
asio::awaitable<network::notifications::FullStateSnapshot> connect_snapshot(state::shared::SharedState state);

// The snapshot on connect from what the audio server said last, without a
// call into it.
asio::awaitable<network::notifications::FullStateSnapshot> remembered_connect_snapshot(
    state::shared::SharedState state);

// The state file's health as the interface is told it.
kestrella_client_protocol::StateFileStatus state_file_status(const state::shared::StateFileHealth::Status& health);

}  // namespace kestrella_daemon::app_state
