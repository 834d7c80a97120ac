// STAND-IN until the plug-in link lands: answers every plug-in message from
// the shared state without side effects beyond the message time stamp and
// the stored extended report. The real handler replaces this file.

#include <unistd.h>

#include <chrono>
#include <map>

#include "kestrella_daemon/network/driver_handler.hpp"
#include "kestrella_daemon/state/shared/registry_ops.hpp"

namespace kestrella_daemon::network::driver_handler {

namespace {

using kestrella_driver_protocol::DriverMessage;
using kestrella_driver_protocol::DriverResponse;

// Wall-clock time, which can jump when the system clock is set, so a difference of two stamps is
// not a reliable duration.
std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// The message is taken by value, so the pointers std::get_if returns into it stay valid across the
// awaits; the context is a reference and must outlive the coroutine. No branch produces an Error.
asio::awaitable<std::expected<DriverResponse, Error>> handle_driver_message(DriverMessage message,
                                                                            const ServerContext& context) {
  const auto& state = context.state;
  // Stamped before the kind is examined, so even a message that only reaches the final reply
  // counts.
  state.last_driver_message_ms->store(unix_ms());
  if (auto* reg = std::get_if<DriverMessage::DriverRegister>(&message.value)) {
    // Copied out in an inner scope, so the config lock is released before the reply is built.
    bool native = false;
    {
      auto config = co_await state.device_config->lock();
      native = config->native_sample_rate;
    }
    // A missing volume is answered with 1.0 and a missing mute with false; a reported volume of
    // 0.4 comes back as 0.4.
    co_return DriverResponse{DriverResponse::Register{true, reg->driver_name, static_cast<std::uint32_t>(::getpid()),
                                                      reg->master_volume.value_or(1.0f),
                                                      reg->master_mute.value_or(false), state.system_sleeping->load(),
                                                      native}};
  }
  if (auto* query = std::get_if<DriverMessage::DriverQuery>(&message.value)) {
    DriverResponse::Query reply;
    // A pid without settings is left out rather than given defaults: asked for 10 and 11 with only
    // 10 known, the reply holds just 10.
    for (auto pid : query->pids) {
      if (auto settings = co_await state::shared::get_settings(state, pid)) reply.settings.emplace(pid, *settings);
    }
    co_return DriverResponse{std::move(reply)};
  }
  if (std::holds_alternative<DriverMessage::DriverQueryAll>(message.value)) {
    DriverResponse::Query reply;
    for (auto& entry : co_await state::shared::all_settings(state)) reply.settings.emplace(entry.pid, entry.settings);
    co_return DriverResponse{std::move(reply)};
  }
  if (std::holds_alternative<DriverMessage::DriverQueryOutputDevice>(message.value)) {
    // The lock is held until output_device has been read into the reply.
    auto config = co_await state.device_config->lock();
    co_return DriverResponse{DriverResponse::QueryOutputDevice{config->output_device}};
  }
  if (std::holds_alternative<DriverMessage::DriverRequestAudioOutput>(message.value)) {
    co_return DriverResponse{DriverResponse::RequestAudioOutput{false}};
  }
  if (auto* report = std::get_if<DriverMessage::DriverReportDiagnostics>(&message.value)) {
    co_return DriverResponse{DriverResponse::Diagnostics{report->counters}};
  }
  if (auto* report = std::get_if<DriverMessage::DriverReportExtendedDiagnostics>(&message.value)) {
    {
      // Copied rather than moved, because the reply below echoes the same diagnostics.
      auto audio = co_await state.audio_output->lock();
      audio->driver_diagnostics = report->diagnostics;
    }
    co_return DriverResponse{DriverResponse::ExtendedDiagnostics{report->diagnostics}};
  }
  if (std::holds_alternative<DriverMessage::RingBufferReattached>(message.value)) {
    co_return DriverResponse{DriverResponse::RingBufferReattached{true}};
  }
  // Any kind without a branch above is acknowledged here, not rejected.
  co_return DriverResponse{DriverResponse::Notify{true}};
}

}  // namespace kestrella_daemon::network::driver_handler
