#pragma once
// The daemon's pushes: ClientNotification to every connection (clients and
// the plug-in alike) and DriverNotification to the plug-in's connections,
// each through a broadcast channel of 512 slots that never makes a sender
// wait.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_async/broadcast.hpp"
#include "kestrella_client_protocol/notifications.hpp"
#include "kestrella_core/app_settings.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::notifications {

using kestrella_core::AppSettings;

// The wire forms every client shares.
using kestrella_client_protocol::AppListSnapshot;
using kestrella_client_protocol::ClientNotification;
using kestrella_client_protocol::DeviceStateSnapshot;
using kestrella_client_protocol::FullStateSnapshot;
using kestrella_client_protocol::Heartbeat;
using kestrella_client_protocol::HeartbeatAppEntry;
using kestrella_client_protocol::SnapshotDeviceInfo;
namespace client_notification = kestrella_client_protocol::client_notification;

using DriverNotification = kestrella_driver_protocol::DriverNotification;

inline constexpr std::size_t NOTIFICATION_CAPACITY = 512;

using DriverNotificationSender = kestrella_async::BroadcastChannel<DriverNotification>::Sender;
using ClientNotificationSender = kestrella_async::BroadcastChannel<ClientNotification>::Sender;
using DriverNotificationReceiver = kestrella_async::BroadcastChannel<DriverNotification>::Receiver;
using ClientNotificationReceiver = kestrella_async::BroadcastChannel<ClientNotification>::Receiver;

// Broadcasts to every connection; with none subscribed the push is dropped
// (debug "No clients connected to receive notification: channel closed").
// Never waits; safe to call while holding locks.
void notify_clients(const ClientNotificationSender& client_tx, ClientNotification notification);

// The pushes whose size grows with the number of applications tracked (the
// heartbeat, the app list and full state snapshots).
bool lists_every_app(const ClientNotification& push);

// As notify_clients, for a push that lists every application: its text is
// made first, on the pool for blocking jobs, and kept for the connections,
// which then only write it. Made by each connection instead, a push of
// 100,000 entries held up each one's replies for as long as it took.
asio::awaitable<void> notify_clients_large(const ClientNotificationSender& client_tx, ClientNotification notification);

// The text of a push as sent on the channel (the shared instance every
// receiver gets), once made; nothing before. Kept for the last few small and
// the last few large pushes, and only while the push itself is held.
std::shared_ptr<const std::string> push_text(const std::shared_ptr<const ClientNotification>& push);
void keep_push_text(const std::shared_ptr<const ClientNotification>& push, std::shared_ptr<const std::string> text);

// A large push's text, made on the pool for blocking jobs (whose thread then
// gives the memory of the conversion back).
std::shared_ptr<const std::string> convert_large_push(const ClientNotification& push);

// Hands the memory that a thread of the blocking pool freed back to the
// system (each of the pool's threads allocates from a heap of its own).
void give_back_freed_memory();

struct NoDriverConnected {};

// Broadcasts to the plug-in's connections; the number of them, or
// NoDriverConnected (debug "Driver not connected to receive notification:
// channel closed") when none.
std::expected<std::size_t, NoDriverConnected> notify_driver(const DriverNotificationSender& driver_tx,
                                                            DriverNotification notification);

// Shorthands for the plug-in kinds.
DriverNotification driver_settings_updated(std::uint32_t pid, const AppSettings& settings);
DriverNotification driver_settings_removed(std::uint32_t pid);
DriverNotification driver_all_settings_reset();

}  // namespace kestrella_daemon::network::notifications
