/*
 * Answers the client's audio commands with one coroutine per request kind, which the
 * client_handler dispatch reaches by the request's type. Each handler gets its request and the
 * shared context but no socket, so its outcome travels back as the returned value: reply data, or
 * a CommandError whose message becomes the reply's text.
 */
#pragma once
// The client commands of the master volume and mute, the sample rate, the
// native-rate mode and the admission of virtual devices.

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/client_handler.hpp"
#include "kestrella_daemon/network/request.hpp"

namespace kestrella_daemon::network::audio_handlers {

using client_handler::HandlerResult;
using request::Request;

// The coroutine frame keeps only references to both arguments, here and in the handlers below, so
// the request and the context must outlive the co_await; a detached spawn with temporaries would
// leave them dangling.
asio::awaitable<HandlerResult> get_master_volume(const Request::GetMasterVolume&, const ServerContext& context);
asio::awaitable<HandlerResult> set_master_volume(const Request::SetMasterVolume& request, const ServerContext& context);
asio::awaitable<HandlerResult> set_master_mute(const Request::SetMasterMute& request, const ServerContext& context);
asio::awaitable<HandlerResult> get_allow_virtual(const Request::GetAllowVirtualDevices&, const ServerContext& context);
asio::awaitable<HandlerResult> set_allow_virtual(const Request::SetAllowVirtualDevices& request,
                                                 const ServerContext& context);
asio::awaitable<HandlerResult> get_native_sample_rate(const Request::GetNativeSampleRate&,
                                                      const ServerContext& context);
asio::awaitable<HandlerResult> set_native_sample_rate(const Request::SetNativeSampleRate& request,
                                                      const ServerContext& context);
asio::awaitable<HandlerResult> get_sample_rate(const Request::GetSampleRate&, const ServerContext& context);
asio::awaitable<HandlerResult> set_sample_rate(const Request::SetSampleRate& request, const ServerContext& context);

}  // namespace kestrella_daemon::network::audio_handlers
