/*
 * Sends one notification to the plug-in as a line of JSON over a local socket and hands any write
 * error back to the caller.
 */
#include <string>

#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/network/json_writer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::driver_handler {

asio::awaitable<std::expected<void, std::error_code>> write_driver_notification(
    asio::local::stream_protocol::socket& writer, const notifications::DriverNotification& notification) {
  const std::string text = notification.to_json();
  auto written = co_await json_writer::write_line(writer, text);
  // Returning here keeps failed writes out of the debug log, which records only notifications that
  // were written.
  if (!written) co_return written;
  auto log = kestrella_logging::logger("kestrella_daemon::network::driver_handler");
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Sent push notification to driver: {}", notification.debug_name());
  }
  co_return written;
}

}  // namespace kestrella_daemon::network::driver_handler
