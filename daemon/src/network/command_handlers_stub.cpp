// STAND-IN until the device, audio-setting and maintenance commands land:
// answers those commands from the configuration alone, switching and
// probing nothing. Their real handlers replace this file.

#include "kestrella_daemon/network/cli_handler.hpp"

namespace kestrella_daemon::network::cli_handler {

namespace {

using request::Request;

// Wraps one value under one key, the shape shared by the replies below. The value is moved in, so
// the caller's copy is not usable afterwards.
json::Generic object_with(const char* key, json::Generic value) {
  json::Generic data = json::Generic::object();
  data[key] = std::move(value);
  return data;
}

}  // namespace

// The configuration lock is taken before the request is looked at and held until the coroutine
// ends, so even the fixed answers and the error wait for it. The branches test one request type
// each, and a request that matches none falls through to the error at the end.
asio::awaitable<HandlerResult> handle_device_command(const Request& request, const ServerContext& context) {
  auto config = co_await context.state.device_config->lock();
  if (std::holds_alternative<Request::ListDevices>(request.value) ||
      std::holds_alternative<Request::GetKnownDevices>(request.value)) {
    // The same empty list answers both requests, whatever devices the configuration holds.
    co_return ClientReply{object_with("devices", json::Generic::array())};
  }
  if (std::holds_alternative<Request::GetOutputDevice>(request.value)) {
    // With no output device configured the key is still present and carries null, so a client
    // reads one shape in both cases.
    co_return ClientReply{object_with("device_uid", config->output_device ? json::Generic(*config->output_device)
                                                                          : json::Generic(nullptr))};
  }
  if (std::holds_alternative<Request::GetAutoManageOutputDevice>(request.value)) {
    co_return ClientReply{object_with("enabled", config->auto_manage_output_device)};
  }
  if (std::holds_alternative<Request::IsKestrellaSystemDefault>(request.value)) {
    co_return ClientReply{object_with("is_default", false)};
  }
  if (std::holds_alternative<Request::GetDeviceSwitchingStrategy>(request.value)) {
    co_return ClientReply{object_with("strategy", std::string(json::enum_wire(config->device_switching_strategy)))};
  }
  if (std::holds_alternative<Request::GetBluetoothGracePeriod>(request.value)) {
    co_return ClientReply{object_with("seconds", config->bluetooth_grace_period_secs)};
  }
  // Requests that would change something end here as well. They get an error naming the command,
  // so no client takes an unapplied change for a done one.
  co_return std::unexpected(CommandError{"Not available yet: " + std::string(request.command())});
}

// Works like handle_device_command: one lock for the whole call, then a test for each request type
// it can answer.
asio::awaitable<HandlerResult> handle_audio_command(const Request& request, const ServerContext& context) {
  auto config = co_await context.state.device_config->lock();
  if (std::holds_alternative<Request::GetAllowVirtualDevices>(request.value)) {
    co_return ClientReply{object_with("enabled", config->allow_virtual_devices)};
  }
  if (std::holds_alternative<Request::GetNativeSampleRate>(request.value)) {
    // The key is "enabled", as for the virtual-device flag, so a client tells the two replies
    // apart only by the request it sent.
    co_return ClientReply{object_with("enabled", config->native_sample_rate)};
  }
  if (std::holds_alternative<Request::GetSampleRate>(request.value)) {
    co_return ClientReply{object_with("sample_rate", config->sample_rate)};
  }
  co_return std::unexpected(CommandError{"Not available yet: " + std::string(request.command())});
}

asio::awaitable<HandlerResult> handle_maintenance_command(const Request& request, const ServerContext& context) {
  (void)context;
  // No request type is tested and no lock is taken: each maintenance command gets this error.
  co_return std::unexpected(CommandError{"Not available yet: " + std::string(request.command())});
}

}  // namespace kestrella_daemon::network::cli_handler
