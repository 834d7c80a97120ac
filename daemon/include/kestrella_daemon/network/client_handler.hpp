#pragma once
// The client commands: one handler per request kind and the table that
// dispatches to them (client_handler.cpp). One asynchronous call per request,
// on the connection's task; a handler never writes to the connection itself.
// Every registry or configuration access takes its lock for one step only,
// and notifications and save requests are sent with no lock held.

#include <expected>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrella_core/json.hpp"
#include "kestrella_core/version.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/request.hpp"

namespace kestrella_daemon::network::client_handler {

namespace json = kestrella_core::json;
using request::Request;

// The data of an ok reply: a generic value, so its keys come out in
// ascending byte order and its 32-bit floats widened to 64 bits.
struct ClientReply {
  json::Generic data;
};

// A failed command; the message is the reply's text.
struct CommandError {
  std::string message;
};

using HandlerResult = std::expected<ClientReply, CommandError>;

// The daemon's version as every peer sees it.
inline constexpr const char* DAEMON_VERSION = kestrella_core::VERSION;

// Runs the handler of the request's kind.
asio::awaitable<HandlerResult> handle_client_request(Request request, const ServerContext& context);

// One save request to the debounce worker, waiting while its queue is full;
// a closed channel is ignored.
asio::awaitable<void> request_save(const ServerContext& context);

// The sequence of every settings command: the change under the lock of
// `guarded` (a piece of the shared state), then the push to every client with
// no lock held, then a save request.
template <class Guarded, class Change>
asio::awaitable<void> change_and_announce(const ServerContext& context, Guarded& guarded, Change change,
                                          notifications::ClientNotification push) {
  {
    auto locked = co_await guarded.lock();
    change(*locked);
  }
  notifications::notify_clients(context.notify.client_tx, std::move(push));
  co_await request_save(context);
}

// {"success": value}
ClientReply success_reply(bool value);

// --- The handlers, one per command ---

// Applications, "ping" and "version" (client_handler.cpp).
asio::awaitable<HandlerResult> handle_list(const Request::List&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_get(const Request::Get& get, const ServerContext& context);
asio::awaitable<HandlerResult> handle_set(const Request::Set& set, const ServerContext& context);
asio::awaitable<HandlerResult> handle_remove(const Request::Remove& remove, const ServerContext& context);
asio::awaitable<HandlerResult> handle_ping(const Request::Ping&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_version(const Request::Version&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_reset_kestrellas(const Request::ResetKestrellas&, const ServerContext& context);
asio::awaitable<HandlerResult> handle_clear_app_history(const Request::ClearAppHistory&, const ServerContext& context);

// The output device and the known devices (device_handlers.cpp).
asio::awaitable<HandlerResult> list_devices(const Request::ListDevices&, const ServerContext& context);
asio::awaitable<HandlerResult> set_output_device(const Request::SetOutputDevice& request,
                                                 const ServerContext& context);
asio::awaitable<HandlerResult> get_output_device(const Request::GetOutputDevice&, const ServerContext& context);
asio::awaitable<HandlerResult> get_auto_manage(const Request::GetAutoManageOutputDevice&,
                                               const ServerContext& context);
asio::awaitable<HandlerResult> set_auto_manage(const Request::SetAutoManageOutputDevice& request,
                                               const ServerContext& context);
asio::awaitable<HandlerResult> set_kestrella_as_default(const Request::SetKestrellaAsSystemDefault&,
                                                        const ServerContext& context);
asio::awaitable<HandlerResult> disable_kestrella(const Request::DisableKestrella&, const ServerContext& context);
asio::awaitable<HandlerResult> is_kestrella_default(const Request::IsKestrellaSystemDefault&,
                                                    const ServerContext& context);
asio::awaitable<HandlerResult> get_known_devices(const Request::GetKnownDevices&, const ServerContext& context);
asio::awaitable<HandlerResult> update_known_device(const Request::UpdateKnownDevice& request,
                                                   const ServerContext& context);
asio::awaitable<HandlerResult> remove_known_device(const Request::RemoveKnownDevice& request,
                                                   const ServerContext& context);
asio::awaitable<HandlerResult> get_switching_strategy(const Request::GetDeviceSwitchingStrategy&,
                                                      const ServerContext& context);
asio::awaitable<HandlerResult> set_switching_strategy(const Request::SetDeviceSwitchingStrategy& request,
                                                      const ServerContext& context);
asio::awaitable<HandlerResult> get_grace_period(const Request::GetBluetoothGracePeriod&,
                                                const ServerContext& context);
asio::awaitable<HandlerResult> set_grace_period(const Request::SetBluetoothGracePeriod& request,
                                                const ServerContext& context);
asio::awaitable<HandlerResult> reset_device_settings(const Request::ResetDeviceSettings&,
                                                     const ServerContext& context);
asio::awaitable<HandlerResult> clear_known_devices(const Request::ClearKnownDevices&, const ServerContext& context);

// The master volume and mute, the sample rate, the native-rate mode and the
// admission of virtual devices (audio_handlers.cpp).
asio::awaitable<HandlerResult> get_master_volume(const Request::GetMasterVolume&, const ServerContext& context);
asio::awaitable<HandlerResult> set_master_volume(const Request::SetMasterVolume& request,
                                                 const ServerContext& context);
asio::awaitable<HandlerResult> set_master_mute(const Request::SetMasterMute& request, const ServerContext& context);
asio::awaitable<HandlerResult> get_allow_virtual(const Request::GetAllowVirtualDevices&,
                                                 const ServerContext& context);
asio::awaitable<HandlerResult> set_allow_virtual(const Request::SetAllowVirtualDevices& request,
                                                 const ServerContext& context);
asio::awaitable<HandlerResult> get_native_sample_rate(const Request::GetNativeSampleRate&,
                                                      const ServerContext& context);
asio::awaitable<HandlerResult> set_native_sample_rate(const Request::SetNativeSampleRate& request,
                                                      const ServerContext& context);
asio::awaitable<HandlerResult> get_sample_rate(const Request::GetSampleRate&, const ServerContext& context);
asio::awaitable<HandlerResult> set_sample_rate(const Request::SetSampleRate& request, const ServerContext& context);

// Saving, reloading and resetting the whole state, the diagnostics dump and
// the injected power events (maintenance_handlers.cpp).
asio::awaitable<HandlerResult> save(const Request::Save&, const ServerContext& context);
asio::awaitable<HandlerResult> reload(const Request::Reload&, const ServerContext& context);
asio::awaitable<HandlerResult> reset(const Request::Reset&, const ServerContext& context);
asio::awaitable<HandlerResult> diagnostics_dump(const Request::Diagnostics&, const ServerContext& context);
asio::awaitable<HandlerResult> inject_sleep(const Request::InjectSleep&, const ServerContext& context);
asio::awaitable<HandlerResult> inject_wake(const Request::InjectWake&, const ServerContext& context);

}  // namespace kestrella_daemon::network::client_handler
