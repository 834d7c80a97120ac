// The daemon's side of the plug-in link: one reply per plug-in message, the
// format, ring and diagnostics messages, and the named side tasks.

#include "kestrella_daemon/network/driver_handler.hpp"

#include <exception>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "kestrella_daemon/network/driver_handler/audio_output.hpp"
#include "kestrella_daemon/network/driver_handler/events.hpp"
#include "kestrella_daemon/network/driver_handler/registration.hpp"
#include "kestrella_daemon/network/json_writer.hpp"
#include "kestrella_daemon/network/notifications.hpp"
#include "kestrella_daemon/state/shared/audio_output.hpp"
#include "kestrella_daemon/state/shared/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::driver_handler {

namespace {

auto driver_handler_log() { return kestrella_logging::logger("kestrella_daemon::network::driver_handler"); }

// Logs a task destroyed before its work finished.
struct CancellationWatch {
  explicit CancellationWatch(std::string task) : name(std::move(task)) {}
  std::string name;
  bool finished = false;
  // A copy would have its own finished flag and could log a cancellation for a task that is still
  // running.
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;
  // Runs when the coroutine's frame is destroyed. If that happens while the work is suspended, for
  // instance because the io_context is torn down, finished is still false and the loss is logged.
  ~CancellationWatch() {
    if (!finished) driver_handler_log()->warn("{} task was cancelled", name);
  }
};

// Takes the name and the work by value, so both live in the coroutine frame and do not depend on
// the spawner's variables.
asio::awaitable<void> supervise(std::string name, asio::awaitable<void> work) {
  CancellationWatch watch{name};
  // The task is spawned detached, so an exception that escaped would be dropped without a trace.
  // This is where it gets its log line.
  try {
    co_await std::move(work);
  } catch (const std::exception& error) {
    driver_handler_log()->error("{} task panicked: {}", name, error.what());
  } catch (...) {
    driver_handler_log()->error("{} task panicked: {}", name, "unknown panic");
  }
  // Also reached after a caught exception, so a task that threw is logged as panicked and not as
  // cancelled too.
  watch.finished = true;
}

// The plain reply for messages that need no data back. It confirms receipt only.
DriverResponse acknowledged() { return DriverResponse{DriverResponse::Notify{true}}; }

asio::awaitable<DriverResponse> handle_format_changed(const AudioFormat& format, const ServerContext& context) {
  driver_handler_log()->info("Driver audio format changed to {} Hz / {} frames / {} ch", format.sample_rate,
                             format.buffer_size, format.channels);
  // An invalid format is logged and ignored inside this call, and the plug-in still gets its
  // acknowledgement.
  co_await apply_driver_format_change(context, format, "driver_format_changed");
  co_return acknowledged();
}

// Applies a format chosen from the host side. After validation it turns native-rate mode off if
// needed, stores and announces the rate, and finally brings the ring and the output in line.
asio::awaitable<DriverResponse> handle_host_format_request(const DriverMessage::DriverHostFormatChangeRequest& request,
                                                           const ServerContext& context) {
  const auto& format = request.format;
  driver_handler_log()->info("Host requested format change: {} Hz / {} ch / {} (trigger: {})", format.sample_rate,
                             format.channels, kestrella_core::audio::debug_name(format.bit_depth),
                             kestrella_driver_protocol::debug_name(request.trigger));
  // A format the plug-in could never produce must not reach the
  // configuration, the ring header or the output's buffers.
  if (auto valid = format.validate(); !valid) {
    driver_handler_log()->warn("Ignoring host format change request with invalid format: {}", valid.error());
    // The link expects a reply to each message, so an ignored request is acknowledged as well; the
    // refusal shows only in the log.
    co_return acknowledged();
  }
  const auto& state = context.state;
  bool native = false;
  {
    auto config = co_await state.device_config->lock();
    native = config->native_sample_rate;
  }
  // Native mode and an explicitly chosen rate exclude each other, so the mode is switched off
  // before the new rate is stored. Clients hear of it only if it was on.
  if (native) {
    driver_handler_log()->info("Disabling Native Sample Rate Mode (user initiated format change)");
    {
      auto config = co_await state.device_config->lock();
      config->native_sample_rate = false;
    }
    notifications::notify_clients(context.notify.client_tx,
                                  notifications::ClientNotification::NativeSampleRateChanged{false});
  }
  {
    // Each access takes its own short lock, so no notification is sent while the configuration is
    // held.
    auto config = co_await state.device_config->lock();
    config->sample_rate = format.sample_rate;
  }
  notifications::notify_clients(context.notify.client_tx,
                                notifications::ClientNotification::SampleRateChanged{format.sample_rate});
  co_await apply_driver_format_change(context, format, "host_format_change");
  co_return acknowledged();
}

asio::awaitable<DriverResponse> handle_extended_diagnostics(
    const kestrella_core::diagnostics::DriverExtendedDiagnostics& report, const ServerContext& context) {
  driver_handler_log()->debug("Extended driver diagnostics: io_running={}, clients={}, ring_attached={}",
                              report.io_running, report.active_clients.size(), report.ring_buffer_attached);
  {
    auto record = co_await context.state.audio_output->lock();
    // Keeps only the latest report; the previous one is overwritten. The record is shared with the
    // audio output, hence the lock.
    record->driver_diagnostics = report;
  }
  co_return acknowledged();
}

// Only logs the counters and touches no shared state, which is why it is an ordinary function and
// not a coroutine.
DriverResponse handle_diagnostics(const kestrella_core::diagnostics::DiagnosticCounters& counters) {
  driver_handler_log()->info(
      "Driver diagnostics: io_start={}, io_stop={}, ring_writes={}, total_io={}, nonzero_io={}, ipc_sent={}, "
      "ipc_recv={}, ipc_fail={}",
      counters.io_start_count, counters.io_stop_count, counters.ring_write_count, counters.total_io_ops,
      counters.nonzero_io_ops, counters.ipc_messages_sent, counters.ipc_messages_received, counters.ipc_send_failures);
  // A peak of 0 adds no level line, so an idle plug-in does not fill the debug log.
  if (counters.ring_max_sample > 0)
    driver_handler_log()->debug("Driver audio levels: max_sample={:.6f}", counters.ring_max_sample);
  return acknowledged();
}

}  // namespace

// Finds the executor beneath a strand. any_io_executor hides its type, and target() returns null
// unless the stored type matches exactly, so both strand types must be tested. One layer is
// removed; any other executor comes back unchanged.
asio::any_io_executor pool_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

void spawn_named(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> work) {
  // Each task gets a new strand on the underlying pool. Building it on the caller's strand would
  // serialise the task with the caller and lose the parallelism. The name is copied because the
  // task outlives this call and the view may not.
  asio::co_spawn(asio::make_strand(pool_of(executor)), supervise(std::string(name), std::move(work)), asio::detached);
}

device_switch::SwitchDeps switch_deps(const NotificationContext& notify) {
  // Filled by position: the order must follow the fields of SwitchDeps.
  return device_switch::SwitchDeps{notify.driver_tx, notify.client_tx, notify.save_tx, notify.volume_monitor,
                                   notify.format_monitor};
}

// Brings the ring header and, if needed, the running output in line with the plug-in's format.
// Format and reason are taken by value, so they stay valid in the coroutine frame across the
// awaits.
asio::awaitable<void> apply_driver_format_change(const ServerContext& context, AudioFormat format, std::string reason) {
  if (auto valid = format.validate(); !valid) {
    driver_handler_log()->warn("Ignoring invalid audio format from driver ({}): {}", reason, valid.error());
    co_return;
  }
  const auto& state = context.state;
  // The ring is updated before the output is looked at, so it carries the new format even when
  // there is no output or the output already matches.
  state::shared::ring_buffer::set_ring_sample_rate(state.ring_slot(), format.sample_rate);
  state::shared::ring_buffer::set_ring_channel_count(state.ring_slot(), format.channels);

  std::optional<double> rate;
  {
    auto record = co_await state.audio_output->lock();
    if (record->output) rate = record->output->sample_rate();
  }
  std::optional<std::uint32_t> channels;
  {
    auto record = co_await state.audio_output->lock();
    if (record->output) channels = record->output->channels();
  }
  // Both are empty when no output exists, and then there is nothing to rebuild. They are read
  // under separate locks, so one alone can be present if the output came or went in between.
  if (!rate && !channels) co_return;
  // Rates are compared with a tolerance because the output's is a double: 44100.4 against 44100
  // counts as equal, 48000 does not. Only rate and channel count trigger a rebuild, not buffer
  // size or bit depth.
  const bool rate_differs = rate && std::abs(*rate - static_cast<double>(format.sample_rate)) >= 1.0;
  const bool channels_differ = channels && *channels != format.channels;
  if (!rate_differs && !channels_differ) co_return;
  driver_handler_log()->info("AudioOutput format mismatch (rate: {} vs {}, ch: {} vs {}), recreating for {}",
                             rate ? fmt::format("Some({})", *rate) : std::string("None"), format.sample_rate,
                             channels ? fmt::format("Some({})", *channels) : std::string("None"), format.channels,
                             reason);
  auto created = co_await state::shared::create_audio_output(state, reason, context.notify.driver_tx, true, true);
  // A failed rebuild is logged and not passed on. The ring keeps the new format.
  if (!created)
    driver_handler_log()->warn("Failed to recreate AudioOutput after {}: {}", reason, created.error().message());
}

// Takes the message by value, so the pointers obtained below refer to this coroutine's own copy
// and stay valid while a handler is suspended. At most one branch runs, and each ends in a single
// reply.
asio::awaitable<std::expected<DriverResponse, Error>> handle_driver_message(DriverMessage message,
                                                                            const ServerContext& context) {
  // Stamped before the dispatch, so every kind of message counts as a sign of life, including
  // those that are merely acknowledged.
  context.state.last_driver_message_ms->store(state::shared::ring_buffer::unix_time_ms());
  auto& value = message.value;
  if (auto* m = std::get_if<DriverMessage::DriverRegister>(&value)) co_return co_await handle_register(*m, context);
  if (auto* m = std::get_if<DriverMessage::DriverQuery>(&value)) co_return co_await handle_query(*m, context);
  if (std::holds_alternative<DriverMessage::DriverQueryAll>(value)) co_return co_await handle_query_all(context);
  if (std::holds_alternative<DriverMessage::DriverQueryOutputDevice>(value)) {
    co_return co_await handle_query_output_device(context);
  }
  if (auto* m = std::get_if<DriverMessage::DriverRequestAudioOutput>(&value)) {
    co_return co_await handle_request_audio_output(*m, context);
  }
  if (auto* m = std::get_if<DriverMessage::DriverNotify>(&value))
    co_return co_await handle_driver_event(m->event, context);
  if (auto* m = std::get_if<DriverMessage::DriverReportDiagnostics>(&value)) co_return handle_diagnostics(m->counters);
  if (auto* m = std::get_if<DriverMessage::DriverReportExtendedDiagnostics>(&value)) {
    co_return co_await handle_extended_diagnostics(m->diagnostics, context);
  }
  if (auto* m = std::get_if<DriverMessage::RingBufferReattached>(&value)) {
    driver_handler_log()->info("Driver acknowledged ring buffer reattach (reattached={})", m->reattached);
    // Wakes a waiter whatever the reattached value is, since what it waits for is the plug-in's
    // answer. The pointer may be null when nobody set one up.
    if (context.notify.reattach_ack) context.notify.reattach_ack->notify_one();
    co_return DriverResponse{DriverResponse::RingBufferReattached{true}};
  }
  if (auto* m = std::get_if<DriverMessage::DriverAudioFormatChanged>(&value)) {
    co_return co_await handle_format_changed(m->format, context);
  }
  if (auto* m = std::get_if<DriverMessage::DriverAudioFormatRejected>(&value)) {
    // A rejection is recorded in the log and changes neither ring nor output.
    driver_handler_log()->error("Driver rejected audio format sync: {} (rate={}, buffer={}, depth={}, channels={})",
                                m->reason, m->format.sample_rate, m->format.buffer_size,
                                kestrella_core::audio::debug_name(m->format.bit_depth), m->format.channels);
    co_return acknowledged();
  }
  if (auto* m = std::get_if<DriverMessage::DriverHostFormatChangeRequest>(&value)) {
    co_return co_await handle_host_format_request(*m, context);
  }
  // Reached by message types that have no branch above, so the plug-in never waits for a missing
  // reply.
  co_return acknowledged();
}

// Writes one notification as a line of JSON. Writer and notification are references and must stay
// alive until the write has finished. A write error goes back to the caller unchanged and
// unlogged.
asio::awaitable<std::expected<void, std::error_code>> write_driver_notification(
    asio::local::stream_protocol::socket& writer, const notifications::DriverNotification& notification) {
  const std::string text = notification.to_json();
  auto written = co_await json_writer::write_line(writer, text);
  if (!written) co_return written;
  auto log = kestrella_logging::logger("kestrella_daemon::network::driver_handler");
  // Checking the level first avoids building the debug name for each notification when debug
  // logging is off.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("Sent push notification to driver: {}", notification.debug_name());
  }
  co_return written;
}

}  // namespace kestrella_daemon::network::driver_handler
