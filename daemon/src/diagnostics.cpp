#include <ctime>

#include <fmt/format.h>

#include "coreaudio_utils/devices/status.hpp"
#include "kestrella_async/runtime.hpp"
#include "kestrella_core/build_sha.hpp"
#include "kestrella_daemon/app.hpp"
#include "kestrella_daemon/audio_server_calls.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/daemon.hpp"
#include "kestrella_daemon/diagnostics/driver.hpp"
#include "kestrella_daemon/diagnostics/issues.hpp"
#include "kestrella_daemon/diagnostics/logs.hpp"
#include "kestrella_daemon/diagnostics/system.hpp"

namespace kestrella_daemon::diagnostics {

namespace {

// How a diagnostics request waits for the audio server's device list.
constexpr audio_server::Wait DEVICES_WAIT{audio_server::REQUEST_WAIT, audio_server::PROBE_LATE};
// How long it waits for the daemon's own section: briefly while the audio
// server is known not to answer.
constexpr std::chrono::seconds DAEMON_SECTION_WAIT{10};
constexpr std::chrono::seconds DAEMON_SECTION_WAIT_IN_STALL{1};

}  // namespace

std::string build_hash() { return kestrella_core::BUILD_SHA; }

std::string rfc3339_utc(std::chrono::system_clock::time_point instant) {
  const auto nanos_total = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  std::int64_t seconds = nanos_total / 1'000'000'000;
  std::int64_t nanos = nanos_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{}{}+00:00", text, fraction);
}

asio::awaitable<DiagnosticDump> collect_diagnostics(state::shared::SharedState state,
                                                    network::notifications::DriverNotificationSender driver_tx) {
  DiagnosticDump dump;
  dump.timestamp = rfc3339_utc(std::chrono::system_clock::now());
  dump.version = VERSION;
  dump.build_hash = build_hash();

  dump.system.macos_version = system::macos_version();
  // The daemon's own section waits for locks that a task may hold while
  // its call into a hung audio server waits: bounded the same way.
  {
    auto collecting = kestrella_async::spawn(co_await asio::this_coro::executor,
                                             daemon::collect_daemon_diagnostics(state), "diagnostics_daemon");
    const auto limit = state.audio_server->responding() ? DAEMON_SECTION_WAIT : DAEMON_SECTION_WAIT_IN_STALL;
    if (auto collected = co_await kestrella_async::timeout(limit, collecting.join()); collected && *collected) {
      dump.daemon = std::move(**collected);
    }
  }
  // The audio server's part is asked for where its calls run, and waited
  // for briefly: a diagnostics request is answered also while it hangs, and
  // then says so.
  std::optional<std::string> output;
  if (dump.daemon) output = dump.daemon->output_device;
  struct Devices {
    SystemDiagnostics system;
    bool phantom = false;
  };
  auto asked = [output] {
    Devices found;
    system::collect_output_devices(found.system);
    if (output) found.phantom = coreaudio_utils::devices::status::is_bluetooth_phantom_available(*output);
    return found;
  };
  AudioServerFindings findings;
  auto devices = co_await audio_server::call_audio_server(*state.audio_server, DEVICES_WAIT, asked, "diagnostics");
  if (devices) {
    const auto version = std::move(dump.system.macos_version);
    dump.system = std::move(devices->system);
    dump.system.macos_version = version;
    findings.output_phantom = devices->phantom;
  } else {
    findings.answered = false;
    findings.stalled_ms = state.audio_server->stalled_ms();
  }
  // Whether the plug-in is connected is whether a plug-in connection listens
  // now; a report it stored earlier (none before the first request) says
  // nothing about that.
  if (dump.daemon) dump.daemon->driver_connected = driver_tx.receiver_count() > 0;
  {
    auto collecting =
        kestrella_async::spawn(co_await asio::this_coro::executor,
                               driver::collect_driver_diagnostics(state, std::move(driver_tx)), "diagnostics_driver");
    const auto limit = state.audio_server->responding() ? DAEMON_SECTION_WAIT : DAEMON_SECTION_WAIT_IN_STALL;
    if (auto collected = co_await kestrella_async::timeout(limit, collecting.join()); collected && *collected) {
      dump.driver = std::move(**collected);
    }
  }
  dump.logs = co_await logs::collect_logs();
  add_state_file_issues(dump.issues, state.file_health->status());
  analyze_issues(dump, findings);
  co_return dump;
}

}  // namespace kestrella_daemon::diagnostics
