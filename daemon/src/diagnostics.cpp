#include <ctime>

#include <fmt/format.h>

#include "kestrella_async/runtime.hpp"
#include "kestrella_core/build_sha.hpp"
#include "kestrella_daemon/app.hpp"
#include "kestrella_daemon/diagnostics.hpp"
#include "kestrella_daemon/diagnostics/daemon.hpp"
#include "kestrella_daemon/diagnostics/driver.hpp"
#include "kestrella_daemon/diagnostics/issues.hpp"
#include "kestrella_daemon/diagnostics/logs.hpp"
#include "kestrella_daemon/diagnostics/system.hpp"

namespace kestrella_daemon::diagnostics {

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

  dump.system = system::collect_system_diagnostics();
  dump.daemon = co_await daemon::collect_daemon_diagnostics(state);
  // Whether the plug-in is connected is whether a plug-in connection listens
  // now; a report it stored earlier (none before the first request) says
  // nothing about that.
  if (dump.daemon) dump.daemon->driver_connected = driver_tx.receiver_count() > 0;
  dump.driver = co_await driver::collect_driver_diagnostics(state, std::move(driver_tx));
  dump.logs = co_await logs::collect_logs();
  add_state_file_issues(dump.issues, state.file_health->status());
  analyze_issues(dump);
  co_return dump;
}

}  // namespace kestrella_daemon::diagnostics
