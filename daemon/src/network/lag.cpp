#include "kestrella_daemon/network/lag.hpp"

#include <atomic>
#include <chrono>

#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::lag {

namespace {

std::atomic<std::uint64_t> g_total{0};
std::atomic<std::uint64_t> g_window_start_ms{0};
std::atomic<std::uint64_t> g_window_start_total{0};

// Milliseconds since the first call, on the monotonic clock.
std::uint64_t process_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

}  // namespace

std::uint64_t total_lag_events() { return g_total.load(std::memory_order_relaxed); }

void handle_broadcast_lag(std::string_view label, std::uint64_t skipped) {
  auto log = kestrella_logging::logger("kestrella_daemon::network::lag");
  const std::uint64_t total = g_total.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t now = process_ms();
  const std::uint64_t start = g_window_start_ms.load(std::memory_order_relaxed);
  const std::uint64_t elapsed = now > start ? now - start : 0;
  // A window starting at 0 counts as none, so the process's very first lag
  // event never holds a window open.
  if (start == 0 || elapsed > LAG_WINDOW_MS) {
    g_window_start_ms.store(now, std::memory_order_relaxed);
    g_window_start_total.store(total, std::memory_order_relaxed);
  } else {
    const std::uint64_t window_total = g_window_start_total.load(std::memory_order_relaxed);
    const std::uint64_t events = total > window_total ? total - window_total : 0;
    if (events > HIGH_LAG_EVENTS) {
      log->error(
          "{} lagged, skipped {} notifications - HIGH LAG RATE: {} events in last {}s (total: {}). Consider "
          "increasing channel capacity or investigating slow consumers.",
          label, skipped, events, LAG_WINDOW_SECS, total);
      return;
    }
  }
  log->warn("{} lagged, skipped {} notifications - sending reset to trigger resync (total lag events: {})", label,
            skipped, total);
}

}  // namespace kestrella_daemon::network::lag
