#pragma once
// The plug-in's request to play the ring.

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "kestrella_daemon/network.hpp"
#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_driver_protocol/messages.hpp"

namespace kestrella_daemon::network::driver_handler {

// The plug-in's request to play the ring: five attempts with back-off.
inline constexpr std::uint32_t AUDIO_OUTPUT_ATTEMPTS = 5;
asio::awaitable<DriverResponse> handle_request_audio_output(const DriverMessage::DriverRequestAudioOutput& message,
                                                            const ServerContext& context);
// 100 ms x 2^attempt after attempts 1 to 4; nothing after the last.
std::chrono::milliseconds audio_output_retry_delay_for(std::uint32_t attempt);

}  // namespace kestrella_daemon::network::driver_handler
