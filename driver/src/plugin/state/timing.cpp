/*
 * Publishes the stream format, the ticks per buffer and the clock anchor as atomic words that
 * readers copy without a lock. A writer makes SEQUENCE odd, changes the words and makes it even
 * again; a reader keeps its copy only if the sequence was even and did not change meanwhile. Tick
 * values need the timebase, so set_timebase has to come first. A separate word counts running IO
 * and remembers the channel count it began with.
 */
#include "kestrella_driver/plugin/state/timing.hpp"

#include <algorithm>

#include "kestrella_logging/logger.hpp"

namespace kestrella_driver::plugin::state::timing {
namespace {

const auto& log() {
  static const auto logger = kestrella_logging::logger("kestrella_driver::plugin::state::timing");
  return logger;
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Low 32 bits: StartIO calls not yet matched by StopIO; high 32 bits: the
// channel count latched when the count went from 0 to 1 (0 while stopped).
std::atomic<std::uint64_t> IO_RUN_STATE{0};

}  // namespace

// 480 frames at 48000 Hz give 10,000,000 ns; fractions are cut off. The product fits in 64 bits
// for any 32-bit frame count.
std::uint64_t period_ns(std::uint32_t rate, std::uint32_t buffer_frames) {
  if (rate == 0 || buffer_frames == 0) return DEFAULT_PERIOD_NS;
  return std::uint64_t(buffer_frames) * 1'000'000'000ull / rate;
}

// With a timebase of 125/3, 10,000,000 ns become 240,000 ticks. The product is formed in 128 bits
// because it can exceed 64.
std::uint64_t ns_to_ticks(std::uint64_t ns, std::uint64_t timebase_word) {
  const std::uint64_t numerator = timebase_word >> 32;
  const std::uint64_t denominator = timebase_word & 0xFFFF'FFFF;
  if (numerator == 0) return 0;
  return std::uint64_t((unsigned __int128)ns * denominator / numerator);
}

bool FormatTimingState::timing_ready() const noexcept {
  const std::uint64_t tb = load(TIMEBASE);
  return (tb >> 32) != 0 && (tb & 0xFFFF'FFFF) != 0;
}

void FormatTimingState::set_timebase(std::uint32_t numerator, std::uint32_t denominator) noexcept {
  store(TIMEBASE, (std::uint64_t(numerator) << 32) | denominator);
}

void FormatTimingState::begin_write() noexcept {
  // Writers are ordinary threads; two of them (a host format change and a
  // daemon push) may race, so the odd state is taken by compare-and-swap.
  std::uint64_t s = words_[SEQUENCE].load(std::memory_order_relaxed);
  for (;;) {
    if ((s & 1) != 0) {
      cpu_relax();
      s = words_[SEQUENCE].load(std::memory_order_relaxed);
      continue;
    }
    // A failed exchange loads the current sequence into s, so the next round checks again for
    // another writer.
    if (words_[SEQUENCE].compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) break;
  }
}

// Makes the sequence even again; the release order publishes the words stored before it.
void FormatTimingState::end_write() noexcept { words_[SEQUENCE].fetch_add(1, std::memory_order_release); }

bool FormatTimingState::update_format(std::uint32_t rate, std::uint32_t buffer_frames, std::uint8_t bit_depth,
                                      std::uint32_t channels) {
  const std::uint64_t word = encode_format(rate, buffer_frames, bit_depth, channels);
  if (!timing_ready()) {
    // Only the format word is kept. The ticks stay as they were until a later update, and
    // try_read_timing reports NotReady in the meantime.
    store(FORMAT, word);
    log()->warn("update_format: mach timebase not ready, deferring format update (rate={}, buffer={}, depth={}, ch={})",
                rate, buffer_frames, bit_depth, channels);
    return false;
  }
  const std::uint64_t ticks = ns_to_ticks(period_ns(rate, buffer_frames), load(TIMEBASE));
  begin_write();
  words_[FORMAT].store(word, std::memory_order_release);
  words_[TICKS].store(ticks, std::memory_order_release);
  // The seed advances here and in reanchor, the epoch only on a format update.
  words_[SEED].fetch_add(1, std::memory_order_acq_rel);
  words_[EPOCH].fetch_add(1, std::memory_order_acq_rel);
  end_write();
  log()->info("update_format: rate={} Hz, buffer={} frames, depth={} bit, ch={}, ticks={}", rate, buffer_frames,
              bit_depth, channels, ticks);
  return true;
}

void FormatTimingState::update_ticks_only() {
  if (!timing_ready()) return;
  const Format f = format();
  const std::uint64_t ticks = ns_to_ticks(period_ns(f.sample_rate, f.buffer_frames), load(TIMEBASE));
  begin_write();
  words_[TICKS].store(ticks, std::memory_order_release);
  end_write();
  log()->info("update_ticks_only: rate={} Hz, buffer={} frames, ticks={}", f.sample_rate, f.buffer_frames, ticks);
}

// Counter and anchor belong together, so both change within one write section; a reader can't pair
// the old count with the new anchor.
void FormatTimingState::reanchor(std::uint64_t host_time) {
  begin_write();
  words_[COUNTER].store(0, std::memory_order_release);
  words_[ANCHOR].store(host_time, std::memory_order_release);
  words_[SEED].fetch_add(1, std::memory_order_acq_rel);
  end_write();
}

std::expected<TimingSnapshot, TimingUnavailable> FormatTimingState::try_read_timing() const noexcept {
  if (!timing_ready()) return std::unexpected(TimingUnavailable::NotReady);
  // The number of attempts is bounded so that a reader can't be held up by writers. If the
  // sequence goes from 6 to 8 during the copy, the copy is discarded.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t s1 = words_[SEQUENCE].load(std::memory_order_acquire);
    if ((s1 & 1) == 0) {
      // Acquire loads keep the second sequence read after the copy (and pair
      // with the writers' release stores), without a fence.
      TimingSnapshot copy{
          words_[FORMAT].load(std::memory_order_acquire), words_[TICKS].load(std::memory_order_acquire),
          words_[ANCHOR].load(std::memory_order_acquire), words_[COUNTER].load(std::memory_order_acquire),
          words_[SEED].load(std::memory_order_acquire),   words_[EPOCH].load(std::memory_order_acquire),
      };
      if (words_[SEQUENCE].load(std::memory_order_relaxed) == s1) return copy;
    }
    cpu_relax();
  }
  return std::unexpected(TimingUnavailable::Busy);
}

// Starting with 2 channels turns 0 into 0x0000000200000001; a second start changes only the low
// half. The count saturates, since a carry would corrupt the channel half.
void note_io_started() noexcept {
  std::uint64_t s = IO_RUN_STATE.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t count = s & 0xFFFF'FFFF;
    std::uint64_t latched = s >> 32;
    if (count == 0) latched = FORMAT_STATE.format().channels;
    const std::uint64_t next = (latched << 32) | std::min<std::uint64_t>(count + 1, 0xFFFF'FFFF);
    if (IO_RUN_STATE.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

void note_io_stopped() noexcept {
  std::uint64_t s = IO_RUN_STATE.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t count = s & 0xFFFF'FFFF;
    if (count == 0) return;
    // The last stop clears the whole word, and with it the latched channel count.
    const std::uint64_t next = count == 1 ? 0 : (s - 1);
    if (IO_RUN_STATE.compare_exchange_weak(s, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

std::uint32_t io_runs_in_progress() noexcept {
  return std::uint32_t(IO_RUN_STATE.load(std::memory_order_acquire) & 0xFFFF'FFFF);
}

// A format change can lower the count during a run but not raise it: latched 2 with a format of 8
// gives 2, latched 8 with a format of 2 also gives 2. While stopped, the format's own count
// applies.
std::uint32_t io_channel_count(std::uint64_t format_word) noexcept {
  const std::uint32_t current = decode_format(format_word).channels;
  const auto latched = std::uint32_t(IO_RUN_STATE.load(std::memory_order_acquire) >> 32);
  return latched == 0 ? current : std::min(current, latched);
}

}  // namespace kestrella_driver::plugin::state::timing
