/*
 * Counts how often receivers fell behind and limits how often that is logged. Each event raises an
 * atomic total, then, under a mutex, either joins the held-back tallies or opens a new window and
 * takes them over for its own log line. No timer flushes the tallies: they wait for the first
 * event after the window ends.
 */
#include "kestrella_daemon/network/lag.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::lag {

namespace {

std::atomic<std::uint64_t> g_total{0};

// Milliseconds since the first call, on the monotonic clock.
std::uint64_t process_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

// Events since the last line. A receiver that keeps falling behind (a
// flood of settings while the plug-in writes its own log) could otherwise
// write a line per event, thousands a second.
struct Unreported {
  std::mutex mutex;
  // Empty until the first report, so the first event is logged at once instead of being measured
  // against time zero.
  std::optional<std::uint64_t> last_report_ms;
  std::uint64_t events = 0;
  std::uint64_t skipped = 0;
};

Unreported& unreported() {
  static Unreported state;
  return state;
}

}  // namespace

std::uint64_t total_lag_events() { return g_total.load(std::memory_order_relaxed); }

void handle_broadcast_lag(std::string_view label, std::uint64_t skipped) {
  const std::uint64_t total = g_total.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t now = process_ms();
  std::uint64_t held_events = 0;
  std::uint64_t held_skipped = 0;
  {
    auto& state = unreported();
    std::lock_guard lock(state.mutex);
    if (state.last_report_ms && now - *state.last_report_ms < LAG_WINDOW_MS) {
      ++state.events;
      state.skipped += skipped;
      return;
    }
    state.last_report_ms = now;
    // Taken and zeroed in the same lock hold that opens the window, so a held event is reported
    // once, and the logging itself runs outside the lock.
    held_events = std::exchange(state.events, 0);
    held_skipped = std::exchange(state.skipped, 0);
  }
  auto log = kestrella_logging::logger("kestrella_daemon::network::lag");
  if (held_events == 0) {
    log->warn("{} lagged, skipped {} notifications - sending reset to trigger resync (total lag events: {})", label,
              skipped, total);
    return;
  }
  // The current event counts too: with 4 events held for 10 skipped notifications and 3 skipped
  // now, the line reports 5 events and 13 notifications.
  const std::uint64_t events = held_events + 1;
  if (events > HIGH_LAG_EVENTS) {
    log->error(
        "{} lagged, skipped {} notifications - HIGH LAG RATE: {} events ({} notifications skipped) since the last "
        "report (total: {}). Consider increasing channel capacity or investigating slow consumers.",
        label, skipped, events, held_skipped + skipped, total);
    return;
  }
  log->warn(
      "{} lagged, skipped {} notifications - sending reset to trigger resync; {} events ({} notifications skipped) "
      "since the last report (total lag events: {})",
      label, skipped, events, held_skipped + skipped, total);
}

}  // namespace kestrella_daemon::network::lag
