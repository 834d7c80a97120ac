#pragma once
// IO diagnostics: one line per kind of IO operation the host asks about, and
// detailed lines for the first calls of each group of IO operations.
//
// The IO operations run on the host's real-time thread, which must not
// format or write log lines: they only note what they saw in a fixed-size
// queue (`queue_will_do`, `queue_do_io_detailed`), and the plug-in's
// diagnostics thread writes the lines (`drain_io_log`).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrella_driver::plugin::diagnostics {

// Indexed by (operation AND 0xF); the first five calls of a group are logged.
inline std::atomic<std::uint32_t> DETAILED_COUNTERS[16]{};
// Bit (operation AND 0x1F): the will-do line of that operation was logged.
inline std::atomic<std::uint32_t> LOGGED_WILL_OPS{0};

// A bounded queue that any number of threads may push to without waiting,
// allocating or calling the system, and one thread at a time drains. A full
// queue drops the new entry and counts it.
template <class T, std::size_t N>
class FixedEventQueue {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  FixedEventQueue() noexcept {
    for (std::size_t i = 0; i < N; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  }

  bool push(const T& value) noexcept {
    std::size_t position = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[position & (N - 1)];
      const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
      const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
      if (lag == 0) {
        if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          cell.value = value;
          cell.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (lag < 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      } else {
        position = head_.load(std::memory_order_relaxed);
      }
    }
  }

  // One consumer at a time.
  std::optional<T> pop() noexcept {
    const std::size_t position = tail_.load(std::memory_order_relaxed);
    Cell& cell = cells_[position & (N - 1)];
    const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (static_cast<std::ptrdiff_t>(sequence - (position + 1)) < 0) return std::nullopt;
    T value = cell.value;
    cell.sequence.store(position + N, std::memory_order_release);
    tail_.store(position + 1, std::memory_order_relaxed);
    return value;
  }

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    T value{};
  };
  std::array<Cell, N> cells_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

// What the detailed line says about one buffer.
struct BufferSummary {
  bool null = true;
  float max_abs = 0.0f;
  std::uint32_t nonzero_bytes = 0;
  std::array<std::uint8_t, 8> raw{};
};

struct IoLogRecord {
  enum class Kind : std::uint8_t { WillDo, DoIo };
  Kind kind = Kind::WillDo;
  std::uint32_t operation = 0;
  bool will_do = false;
  bool in_place = false;
  std::uint32_t stream = 0;
  std::uint32_t frames = 0;
  BufferSummary main{};
  BufferSummary secondary{};
};

// "ProcessOutput" for 'pout' and so on; "Unknown" for other codes.
std::string_view op_to_name(std::uint32_t operation);

// On the IO thread: note the lines, to be written by `drain_io_log`.
void queue_will_do(std::uint32_t operation, bool will_do, bool in_place) noexcept;
// Looks at no more than the frames × channels samples the buffers hold (at
// most 200 samples and 1000 bytes).
void queue_do_io_detailed(std::uint32_t operation, std::uint32_t stream, std::uint32_t frames, std::uint32_t channels,
                          const void* main_buffer, const void* secondary_buffer) noexcept;

// On the diagnostics thread: writes the queued lines; returns how many.
std::size_t drain_io_log();
// Lines lost to a full queue since the plug-in was loaded.
std::uint64_t io_log_dropped() noexcept;

}  // namespace kestrella_driver::plugin::diagnostics
