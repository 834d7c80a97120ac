#pragma once
// The connection thread: connect, register, fetch every application's
// settings, publish the write stream, re-announce the clients, follow the
// daemon's lines, and after any loss start again after a back-off of
// 0, 1, 2, 4, 8, 16, 30, 30, ... seconds (1 s after a connection that was up).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kestrella_driver/ipc/client.hpp"

namespace kestrella_driver::ipc::lifecycle {

// Runs until the link is stopped (for the product: for ever).
void connection_loop(std::string socket_path, std::shared_ptr<client::LinkShared> shared,
                     std::optional<client::OnConnected> on_connected);

// Announces the current audio clients (up to three tries, 100 ms apart).
void send_client_list(client::LinkShared& shared);

}  // namespace kestrella_driver::ipc::lifecycle

namespace kestrella_driver::ipc::activity {

// The reporter thread: every period, the processes whose output carried
// sound, as one "audio_activity" event; nothing while all is silent.
std::thread spawn(std::shared_ptr<client::LinkShared> shared);
// One cycle without the sleep; returns whether a report was written.
bool report_activity(client::LinkShared& shared);

}  // namespace kestrella_driver::ipc::activity
