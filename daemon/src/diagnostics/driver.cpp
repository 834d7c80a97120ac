/*
 * Asks the connected driver for its extended diagnostics and turns the report into the dump's
 * driver section. The request goes out on the notification channel, while the answer arrives
 * through the shared audio_output record, which is polled until a report is there or the wait runs
 * out. The conversion itself touches no shared state.
 */
#include "kestrella_daemon/diagnostics/driver.hpp"
#include "kestrella_async/time.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::diagnostics::driver {

namespace {

auto driver_log() { return kestrella_logging::logger("kestrella_daemon::diagnostics::driver"); }

constexpr std::chrono::milliseconds POLL_INTERVAL{100};

}  // namespace

DriverDiagnostics from_report(const kestrella_core::diagnostics::DriverExtendedDiagnostics& report) {
  DriverDiagnostics out;
  out.connected = true;
  out.io_running = report.io_running;
  out.io_client_count = report.io_client_count;
  out.counters = report.counters;
  out.output_device = report.output_device;
  out.master_volume = report.master_volume;
  out.master_mute = report.master_mute;
  for (const auto& [stream_id, pid] : report.active_clients) {
    out.active_clients[stream_id] = kestrella_core::diagnostics::ClientDiagnosticInfo{pid, stream_id, true};
  }
  // Without an attached ring the section stays unset, which the analysis takes as nothing to
  // check. Validity compares the two PIDs in the report itself, not this process's PID.
  if (report.ring_buffer_attached) {
    RingBufferDiagnostics ring;
    ring.attached = true;
    ring.session_id = report.ring_buffer_session_id;
    ring.creator_pid = report.ring_buffer_creator_pid;
    ring.expected_daemon_pid = report.daemon_pid;
    ring.session_valid = report.ring_buffer_creator_pid == report.daemon_pid;
    ring.consumer_ready = std::nullopt;
    out.ring_buffer = ring;
  }
  return out;
}

asio::awaitable<std::optional<DriverDiagnostics>> collect_driver_diagnostics(
    state::shared::SharedState state, network::notifications::DriverNotificationSender driver_tx,
    std::chrono::milliseconds wait) {
  using network::notifications::DriverNotification;
  if (!driver_tx.send(DriverNotification{DriverNotification::RequestExtendedDiagnostics{}})) {
    driver_log()->debug("No driver connected to receive diagnostics request");
    co_return std::nullopt;
  }
  // A report stored by an earlier request is used at once.
  const auto started = kestrella_async::Clock::now();
  // The limit is tested before each look, so a wait of zero gives nullopt without reading the
  // record. With 250 ms the looks come at about 0, 100 and 200 ms, and the test at about 300 ms
  // gives up.
  for (;;) {
    if (kestrella_async::Clock::now() - started >= wait) {
      driver_log()->debug("Timed out waiting for driver diagnostics");
      co_return std::nullopt;
    }
    std::optional<kestrella_core::diagnostics::DriverExtendedDiagnostics> report;
    {
      // The report is copied and the lock released before the sleep; holding it would keep out
      // whoever stores the report.
      auto audio = co_await state.audio_output->lock();
      report = audio->driver_diagnostics;
    }
    if (report) co_return from_report(*report);
    co_await kestrella_async::sleep(POLL_INTERVAL);
  }
}

}  // namespace kestrella_daemon::diagnostics::driver
