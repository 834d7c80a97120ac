/*
 * Runs a detached thread that acts as a clock: it waits on Mach absolute time for the end of each
 * buffer period, then advances the period counter held in FORMAT_STATE. ensure_started spawns the
 * thread, and clock_loop sets up the timebase, ticks and anchor before it starts looping. Other
 * threads steer the loop through shared atomics: the sleeping flag holds it, and a changed epoch
 * makes it reload the ticks and restart from a new anchor.
 */
#include "kestrella_driver/plugin/render_thread.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "kestrella_driver/plugin/state/globals.hpp"
#include "kestrella_driver/plugin/state/timing.hpp"
#include "kestrella_logging/logger.hpp"
#include "platform/mach_time.h"

namespace kestrella_driver::plugin::render_thread {
namespace {

namespace timing = state::timing;
using timing::FORMAT_STATE;
using timing::FormatTimingState;

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::render_thread");
  return logger;
}

void clock_loop() {
  log()->info("Render thread started");
  mach_timebase_info_data_t timebase{};
  const kern_return_t kr = mach_timebase_info(&timebase);
  bool ok = true;
  if (kr != KERN_SUCCESS) {
    log()->error("mach_timebase_info failed with error: {}", kr);
    ok = false;
  } else if (timebase.numer == 0 || timebase.denom == 0) {
    log()->error("mach_timebase_info returned invalid values: numer={}, denom={}", timebase.numer, timebase.denom);
    ok = false;
  }
  if (!ok) {
    log()->error("Render thread: failed to get mach timebase, exiting");
    // Clearing the flag lets a later ensure_started call spawn a new thread.
    timing::RENDER_THREAD_STARTED.store(false);
    return;
  }

  FORMAT_STATE.set_timebase(timebase.numer, timebase.denom);
  FORMAT_STATE.update_ticks_only();
  std::uint64_t ticks = FORMAT_STATE.load(FormatTimingState::TICKS);
  std::uint64_t epoch = FORMAT_STATE.load(FormatTimingState::EPOCH);
  timing::Format f = FORMAT_STATE.format();
  // With zero ticks every deadline would equal the anchor, so the wait would return at once and
  // the loop would spin.
  if (ticks == 0) {
    log()->error("Initial ticks_per_buffer is 0 (rate={}, buffer={}, timebase={}/{}). Cannot run render thread.",
                 f.sample_rate, f.buffer_frames, timebase.numer, timebase.denom);
    return;
  }
  log()->info("Render thread: rate={} Hz, buffer={} frames, ticks_per_buffer={}", f.sample_rate, f.buffer_frames,
              ticks);
  const std::uint64_t initial_anchor = mach_absolute_time();
  FORMAT_STATE.store_anchor(initial_anchor);
  log()->info("Render thread: initial anchor={}", initial_anchor);

  bool io_active_seen = false;
  for (;;) {
    while (state::globals::SYSTEM_SLEEPING.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::uint64_t current_epoch = FORMAT_STATE.load(FormatTimingState::EPOCH);
    if (current_epoch != epoch) {
      ticks = FORMAT_STATE.load(FormatTimingState::TICKS);
      // The count restarts together with the anchor because a deadline is the anchor plus whole
      // periods; an old count on a new anchor would push the next deadline far ahead.
      FORMAT_STATE.store_period_counter(0);
      FORMAT_STATE.store_anchor(mach_absolute_time());
      f = FORMAT_STATE.format();
      log()->info("Render thread: re-anchored after format change (epoch={}, rate={} Hz, buffer={} frames, ticks={})",
                  current_epoch, f.sample_rate, f.buffer_frames, ticks);
      epoch = current_epoch;
    }

    const std::uint64_t anchor = FORMAT_STATE.load(FormatTimingState::ANCHOR);
    const std::uint64_t k = FORMAT_STATE.load(FormatTimingState::COUNTER);
    // The deadline comes from the anchor, not from the last wake-up, so lateness does not
    // accumulate: with ticks=1000 and k=2 the thread wakes at anchor+3000. A deadline already past
    // returns immediately, which lets the loop catch up.
    mach_wait_until(anchor + ticks * (k + 1));
    const std::uint64_t u = FORMAT_STATE.advance_period();

    const bool io_active = timing::IO_ACTIVE.load();
    if (io_active != io_active_seen) {
      log()->info(io_active ? "Render thread: I/O became active" : "Render thread: I/O became inactive");
      io_active_seen = io_active;
    }
    if (u % 1000 == 0) {
      const timing::Format now_format = FORMAT_STATE.format();
      const std::uint64_t elapsed_ms =
          u * timing::period_ns(now_format.sample_rate, now_format.buffer_frames) / 1'000'000;
      log()->debug("Render thread: tick={}, elapsed={}ms, io_active={}", u, elapsed_ms, io_active);
    }
    if (u % 1'000'000 == 0) {
      const std::uint64_t now = mach_absolute_time();
      const std::uint64_t expected = anchor + ticks * u;
      // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping
      // when the thread is early.
      const std::uint64_t diff = now > expected ? now - expected : expected - now;
      // The product is widened to 128 bits so it cannot overflow before the division. With a 125/3
      // timebase, 2,400,000 ticks give 100 ms, which still counts as healthy.
      const std::uint64_t drift_ms =
          std::uint64_t((unsigned __int128)diff * timebase.numer / (std::uint64_t(timebase.denom) * 1'000'000));
      if (drift_ms > 100) {
        log()->warn("Render thread: drift detected ({}ms), timing may be degraded", drift_ms);
      } else {
        log()->trace("Render thread: timing healthy, drift={}ms", drift_ms);
      }
    }
  }
}

}  // namespace

bool ensure_started() {
  // The atomic exchange lets just one of several concurrent callers go on to spawn; the others
  // return true without waiting for the thread to run.
  if (timing::RENDER_THREAD_STARTED.exchange(true)) return true;
  log()->info("Starting self-clocked render thread");
  try {
    std::thread thread([] {
      pthread_setname_np(pthread_self(), THREAD_NAME);
      clock_loop();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    log()->error("Failed to spawn render thread: {}", error.what());
    timing::RENDER_THREAD_STARTED.store(false);
    return false;
  }
  return true;
}

// Leaves SYSTEM_SLEEPING alone, so the clock loop stays held until that flag is cleared elsewhere.
void on_system_wake() {
  log()->info("Render thread: system waking");
  const std::uint64_t now = mach_absolute_time();
  FORMAT_STATE.reanchor(now);
  log()->info("Render thread: re-anchored to {} after wake, seed incremented", now);
}

void on_system_sleep() { log()->info("Render thread: system sleeping"); }

}  // namespace kestrella_driver::plugin::render_thread
