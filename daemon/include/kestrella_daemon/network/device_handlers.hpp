#pragma once
// The audio format of a real output device, and the client commands that
// choose, list and remember output devices.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kestrella_core/virtual_device.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/request.hpp"
#include "kestrella_driver_protocol/audio_format.hpp"

namespace kestrella_daemon::network::device_handlers {

using client_handler::HandlerResult;
using kestrella_driver_protocol::AudioFormat;
using request::Request;

// The UID of the plug-in's virtual output device.
inline constexpr std::string_view KESTRELLA_DEVICE_UID = kestrella_core::VIRTUAL_DEVICE_UID;

// The device's current output format. Never fails: every value that cannot
// be read takes its default with a warning, and a device that is gone at
// the start or at the end of the query gives the whole default format. The
// empty UID gives the default format.
AudioFormat query_device_format(std::string_view uid);

// The bit depth for a stream of `bits` per channel: 32-bit float stays 32,
// 32-bit integer becomes 24 (the plug-in has no 32-bit integer format), 24-
// and 16-bit integer keep their size; none for anything else.
std::optional<kestrella_core::audio::BitDepth> bit_depth_for_stream(std::uint32_t bits, bool is_float);

// The client commands of the output device and the known devices.
asio::awaitable<HandlerResult> list_devices(const Request::ListDevices&, const ServerContext& context);
asio::awaitable<HandlerResult> set_output_device(const Request::SetOutputDevice& request, const ServerContext& context);
asio::awaitable<HandlerResult> get_output_device(const Request::GetOutputDevice&, const ServerContext& context);
asio::awaitable<HandlerResult> get_auto_manage(const Request::GetAutoManageOutputDevice&, const ServerContext& context);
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
asio::awaitable<HandlerResult> get_grace_period(const Request::GetBluetoothGracePeriod&, const ServerContext& context);
asio::awaitable<HandlerResult> set_grace_period(const Request::SetBluetoothGracePeriod& request,
                                                const ServerContext& context);
asio::awaitable<HandlerResult> reset_device_settings(const Request::ResetDeviceSettings&, const ServerContext& context);
asio::awaitable<HandlerResult> clear_known_devices(const Request::ClearKnownDevices&, const ServerContext& context);

}  // namespace kestrella_daemon::network::device_handlers
