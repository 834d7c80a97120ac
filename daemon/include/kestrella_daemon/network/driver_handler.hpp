#pragma once
// The daemon's side of one plug-in message (registration and queries,
// the audio output request and the driver_notify events have modules of
// their own under driver_handler/), the writer of the pushes to the
// plug-in's connection, and what those modules share.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "kestrella_daemon/device_switch.hpp"
#include "kestrella_daemon/error.hpp"
#include "kestrella_daemon/network.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::driver_handler {

using kestrella_driver_protocol::AudioFormat;
using kestrella_driver_protocol::DriverEvent;
using kestrella_driver_protocol::DriverMessage;
using kestrella_driver_protocol::DriverResponse;

// Starts `work` as a detached, supervised task named `name`: an exception
// escaping it is logged as "{name} task panicked: {what}", a task destroyed
// before it finished (runtime shut down) as "{name} task was cancelled".
void spawn_named(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> work);

// The executor under a strand, so that work started from a connection's
// strand runs on a strand of its own.
asio::any_io_executor pool_of(const asio::any_io_executor& executor);

// The switch dependencies of a connection context.
device_switch::SwitchDeps switch_deps(const NotificationContext& notify);

// Brings the ring header to `format` and recreates the output when its rate
// or channel count no longer match. A format that fails the shared
// validation rules is refused (logged) and changes nothing.
asio::awaitable<void> apply_driver_format_change(const ServerContext& context, AudioFormat format, std::string reason);

// Does all the daemon-side work for one plug-in message; its answer is the
// result. An error's message becomes the error reply.
asio::awaitable<std::expected<kestrella_driver_protocol::DriverResponse, Error>> handle_driver_message(
    kestrella_driver_protocol::DriverMessage message, const ServerContext& context);

// One push as a compact JSON line (the object, then "\n" in a second write).
asio::awaitable<std::expected<void, std::error_code>> write_driver_notification(
    asio::local::stream_protocol::socket& writer, const notifications::DriverNotification& notification);

}  // namespace kestrella_daemon::network::driver_handler
