/*
 * Runs a detached housekeeping thread that drains the IO log every second and, every tenth second,
 * replays pending IO and logs how the audio counters moved. run_pass compares the current counters
 * with the snapshot kept from the pass before, so its messages show both totals and increases.
 * ensure_started launches the thread on its first call.
 */
#include "kestrella_driver/plugin/state/background_logger.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "kestrella_driver/plugin/diagnostics.hpp"
#include "kestrella_driver/plugin/state/loopback.hpp"
#include "kestrella_driver/plugin/state/plugin_state.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::state::background_logger {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::state::background_logger");
  return logger;
}

// The zero defaults make the first pass report each full count as its increase.
struct Readings {
  std::uint32_t ring_writes = 0;
  std::uint32_t mismatches = 0;
  std::uint32_t loopback_writes = 0;
  std::uint32_t loopback_reads = 0;
  std::uint32_t deferred = 0;
};

// Nothing locks this snapshot, and run_pass both reads and replaces it, so two passes must not
// overlap.
Readings& previous() {
  static Readings readings;
  return readings;
}

// Sets the pass cadence in the thread loop and is also the interval printed in the summary, so the
// two stay in step.
constexpr int SUMMARY_INTERVAL_S = 10;

}  // namespace

void run_pass() {
  process_pending_io();
  const Readings now{ring_buffer::RING_WRITE_COUNTER.load(), ring_buffer::SESSION_MISMATCH_COUNTER.load(),
                     loopback::LOOPBACK_WRITE_COUNTER.load(), loopback::LOOPBACK_READ_COUNTER.load(),
                     DEFERRED_IO_COUNT.load()};
  Readings& last = previous();
  // Unsigned subtraction keeps the increase right across a counter wrap: from 4294967290 to 5
  // gives 11.
  const std::uint32_t d_ring = now.ring_writes - last.ring_writes;
  const std::uint32_t d_mismatch = now.mismatches - last.mismatches;
  const std::uint32_t d_lw = now.loopback_writes - last.loopback_writes;
  const std::uint32_t d_lr = now.loopback_reads - last.loopback_reads;
  const std::uint32_t d_deferred = now.deferred - last.deferred;
  // The distance is reduced modulo the buffer size, so 300 in a buffer of 1200 shows as 25%, and a
  // distance of exactly one buffer shows as 0%.
  const double fill = double((loopback::write_position() - loopback::read_position()) % loopback::LOOPBACK_SIZE) /
                      double(loopback::LOOPBACK_SIZE) * 100.0;

  // Loopback reads alone do not trigger the summary, which keeps the log quiet while nothing is
  // written.
  if (d_ring != 0 || d_lw != 0) {
    if (const auto stats = ring_buffer::try_ring_stats()) {
      log()->info(
          "Audio stats ({}s): ring_writes={} (+{}), loopback_w={} (+{}), loopback_r={} (+{}), loopback_fill={:.1f}%, "
          "ring[w={}, r={}, avail={}, tot_w={}, tot_r={}]",
          SUMMARY_INTERVAL_S, now.ring_writes, d_ring, now.loopback_writes, d_lw, now.loopback_reads, d_lr, fill,
          stats->write_pos, stats->read_pos, stats->available, stats->total_written, stats->total_read);
    } else {
      log()->info(
          "Audio stats ({}s): ring_writes={} (+{}), loopback_w={} (+{}), loopback_r={} (+{}), loopback_fill={:.1f}%, "
          "ring=detached",
          SUMMARY_INTERVAL_S, now.ring_writes, d_ring, now.loopback_writes, d_lw, now.loopback_reads, d_lr, fill);
    }
  }
  if (d_mismatch != 0) {
    log()->info("Session mismatch count: {} (+{}) - daemon may have restarted", now.mismatches, d_mismatch);
  }
  if (d_deferred != 0) {
    log()->info("Deferred I/O count: {} (+{}) - start_io/stop_io deferred due to lock contention", now.deferred,
                d_deferred);
  }
  // Saved even when nothing was logged, so the next increases cover just one interval.
  last = now;
}

void ensure_started() {
  bool expected = false;
  // Only the caller that flips the flag from false to true goes on to spawn the thread.
  if (!LOGGER_STARTED.compare_exchange_strong(expected, true)) return;
  try {
    std::thread thread([] {
      pthread_setname_np(pthread_self(), THREAD_NAME);
      log()->info("Background diagnostics logger started");
      for (int second = 1;; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        (void)diagnostics::drain_io_log();
        if (second % SUMMARY_INTERVAL_S == 0) run_pass();
      }
    });
    thread.detach();
  } catch (const std::system_error&) {
    // The plug-in goes on without the thread; deferred IO starts and stops
    // are then replayed by the next StartIO or StopIO that gets the lock.
    log()->error("Failed to spawn diagnostics logger thread");
  }
}

}  // namespace kestrella_driver::plugin::state::background_logger
