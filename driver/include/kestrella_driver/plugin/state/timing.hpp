#pragma once
// The device's format word and the zero-time-stamp time line, shared by the
// property side, the IO cycle, the ring attachment and the clock thread.
//
// Eight 64-bit words behind a sequence counter (a seqlock): readers on the
// real-time IO thread never wait; writers (format changes, the wake
// re-anchor) bump the counter to odd, write, and bump it back to even.

#include <atomic>
#include <cstdint>
#include <expected>

namespace kestrella_driver::plugin::state::timing {

struct Format {
  std::uint32_t sample_rate;
  std::uint32_t buffer_frames;
  std::uint8_t bit_depth;
  std::uint8_t channels;
};

constexpr std::uint64_t encode_format(std::uint32_t rate, std::uint32_t buffer_frames, std::uint8_t bit_depth,
                                      std::uint32_t channels) {
  return std::uint64_t(rate) | (std::uint64_t(buffer_frames & 0xFFFF) << 32) | (std::uint64_t(bit_depth) << 48) |
         (std::uint64_t(channels & 0xFF) << 56);
}

constexpr Format decode_format(std::uint64_t word) {
  return Format{std::uint32_t(word & 0xFFFF'FFFF), std::uint32_t((word >> 32) & 0xFFFF),
                std::uint8_t((word >> 48) & 0xFF), std::uint8_t((word >> 56) & 0xFF)};
}

// 48000 Hz, 512 frames, 32 bits, 2 channels.
inline constexpr std::uint64_t DEFAULT_FORMAT_WORD = 0x0220'0200'0000'BB80ull;
static_assert(DEFAULT_FORMAT_WORD == encode_format(48000, 512, 32, 2));
// The period of 512 frames at 48000 Hz, used when rate or buffer is 0.
inline constexpr std::uint64_t DEFAULT_PERIOD_NS = 10'666'666;

// buffer × 1e9 / rate in integer arithmetic (DEFAULT_PERIOD_NS when either is 0).
std::uint64_t period_ns(std::uint32_t rate, std::uint32_t buffer_frames);
// ns × denominator / numerator; the timebase word holds numerator << 32 | denominator.
std::uint64_t ns_to_ticks(std::uint64_t ns, std::uint64_t timebase_word);

// A consistent copy of the time line (words 1, 2 and 4 to 7).
struct TimingSnapshot {
  std::uint64_t format_word;
  std::uint64_t ticks_per_period;
  std::uint64_t anchor;
  std::uint64_t period_counter;
  std::uint64_t seed;
  std::uint64_t epoch;
};

enum class TimingUnavailable { NotReady, Busy };

class FormatTimingState {
 public:
  enum Word : int { SEQUENCE = 0, FORMAT = 1, TICKS = 2, TIMEBASE = 3, ANCHOR = 4, COUNTER = 5, SEED = 6, EPOCH = 7 };

  constexpr FormatTimingState() = default;

  // One plain 64-bit load; each IO step reads it once.
  [[nodiscard]] std::uint64_t format_word() const noexcept { return load(FORMAT); }
  [[nodiscard]] Format format() const noexcept { return decode_format(format_word()); }

  // Replaces the format word. With the timing ready the ticks are recomputed
  // and seed and epoch raised (returns true); before the clock thread has
  // stored the timebase the word is only stored (returns false).
  bool update_format(std::uint32_t rate, std::uint32_t buffer_frames, std::uint8_t bit_depth, std::uint32_t channels);
  // Recomputes the ticks per period from the current format word.
  void update_ticks_only();
  // Restarts the time line at `host_time`: counter 0, new anchor, seed + 1.
  void reanchor(std::uint64_t host_time);
  // Never waits: at most three attempts, then Busy.
  [[nodiscard]] std::expected<TimingSnapshot, TimingUnavailable> try_read_timing() const noexcept;

  [[nodiscard]] bool timing_ready() const noexcept;
  // Clock-thread accessors (plain stores outside the sequence counter).
  void set_timebase(std::uint32_t numerator, std::uint32_t denominator) noexcept;
  void store_anchor(std::uint64_t host_time) noexcept { store(ANCHOR, host_time); }
  void store_period_counter(std::uint64_t value) noexcept { store(COUNTER, value); }
  // Adds one period and returns the new count.
  std::uint64_t advance_period() noexcept { return words_[COUNTER].fetch_add(1, std::memory_order_acq_rel) + 1; }

  [[nodiscard]] std::uint64_t load(Word w) const noexcept { return words_[w].load(std::memory_order_acquire); }

 private:
  void store(Word w, std::uint64_t v) noexcept { words_[w].store(v, std::memory_order_release); }
  void begin_write() noexcept;
  void end_write() noexcept;

  std::atomic<std::uint64_t> words_[8]{{0}, {DEFAULT_FORMAT_WORD}, {0}, {0}, {0}, {0}, {1}, {0}};
};

// The process-wide format and timing state.
inline FormatTimingState FORMAT_STATE;
// Set by StartIO, cleared by StopIO; only the clock thread's log lines read it.
inline std::atomic<bool> IO_ACTIVE{false};
// Native-sample-rate mode from the daemon's registration reply.
inline std::atomic<bool> NATIVE_SAMPLE_RATE_MODE{true};
// The clock thread has been started (cleared again when it could not run).
inline std::atomic<bool> RENDER_THREAD_STARTED{false};

// ---- channel-count guard of the IO cycle ----
//
// The host sizes its IO buffers from the stream format it read before it
// started IO. A channel-count change that lands while IO runs (a ring
// attachment, a daemon format push) must not make the IO cycle touch more
// samples than those buffers hold. StartIO therefore latches the channel
// count for the IO run, and the cycle uses the smaller of the latched and the
// current count until the last StopIO. Both calls are lock-free.
void note_io_started() noexcept;
void note_io_stopped() noexcept;
// StartIO calls not yet matched by StopIO.
[[nodiscard]] std::uint32_t io_runs_in_progress() noexcept;
// The channel count an IO step may use with this format word.
[[nodiscard]] std::uint32_t io_channel_count(std::uint64_t format_word) noexcept;

}  // namespace kestrella_driver::plugin::state::timing
