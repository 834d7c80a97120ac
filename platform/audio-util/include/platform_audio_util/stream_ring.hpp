#pragma once
// A single-producer single-consumer ring of interleaved float frames in POSIX
// shared memory. Players and audio queues write into one, the audio host
// reads it on its IO thread (or the other way round). write() and read() are
// real-time safe: no lock, no allocation, no system call.
//
//   auto ring = StreamRing::create("/player_1234", {.channels = 2, .sample_rate = 48000});
//   ring->write(samples, frames);                     // producer process
//   auto peer = StreamRing::attach("/player_1234");   // consumer process
//   peer->read(out, frames);
//   StreamRing::unlink("/player_1234");               // whoever owns the name
//
// The mapping stays valid after unlink() until both sides are destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::audio_util {

enum class RingErrorCode {
  invalid_argument,  // bad name, channels, rate or capacity
  already_exists,    // create() found the name taken
  not_found,         // attach() found no such name
  bad_header,        // attach() found something that is not a stream ring
  system,            // shm_open / ftruncate / mmap failed
};

struct RingError {
  RingErrorCode code;
  int system_errno = 0;
  std::string message;
};

// Where the consumer's clock stood at its latest cycle: the read position
// after that cycle's read, the host time the cycle ran at, and how many ring
// frames one cycle takes. A producer that wants to act when a given frame
// has been read (an audio queue handing a buffer back) sleeps until then
// instead of polling.
struct ReadClock {
  std::uint64_t position = 0;
  std::uint64_t host_time = 0;  // mach_absolute_time() units (ns)
  std::uint32_t cycle_frames = 0;
};

struct StreamRingConfig {
  std::uint32_t channels = 2;
  std::uint32_t sample_rate = 48000;
  // Frames the ring can hold; 0 picks one second at the sample rate.
  std::uint32_t capacity_frames = 0;
};

class StreamRing {
 public:
  static constexpr std::uint32_t kMaxChannels = 64;
  static constexpr std::uint32_t kMaxCapacityFrames = 1u << 24;

  // Creates a new ring; fails with already_exists when the name is taken
  // unless `replace` is set, in which case a stale segment is unlinked first.
  static std::expected<StreamRing, RingError> create(std::string_view name, const StreamRingConfig& config,
                                                     bool replace = false);
  // Maps an existing ring after checking its header against its size.
  static std::expected<StreamRing, RingError> attach(std::string_view name);
  // Removes the name; existing mappings stay usable. True when it existed.
  static bool unlink(std::string_view name);

  StreamRing(StreamRing&& other) noexcept;
  StreamRing& operator=(StreamRing&& other) noexcept;
  StreamRing(const StreamRing&) = delete;
  StreamRing& operator=(const StreamRing&) = delete;
  ~StreamRing();

  // Producer side. Stores as many whole frames as fit and returns that
  // number; when not all fit, the newest frames are dropped and the overrun
  // counter goes up by one.
  std::size_t write(const float* interleaved, std::size_t frames) noexcept;
  // Consumer side. Copies up to `frames` frames and returns how many. A read
  // that finds fewer frames than asked for raises the underrun counter.
  std::size_t read(float* interleaved, std::size_t frames) noexcept;
  // Like read(), and fills the rest of the buffer with silence.
  std::size_t read_or_silence(float* interleaved, std::size_t frames) noexcept;
  // Drops everything currently readable (consumer side).
  void discard() noexcept;
  // Consumer side, after a cycle's read: publishes the ring's ReadClock.
  // Real-time safe (atomics only).
  void mark_cycle(std::uint64_t host_time, std::uint32_t cycle_frames) noexcept;
  // The consumer's latest ReadClock; none before its first cycle, or when a
  // consistent copy cannot be had at once (the consumer is writing it, or
  // died while writing it).
  [[nodiscard]] std::optional<ReadClock> read_clock() const noexcept;

  [[nodiscard]] std::size_t available_frames() const noexcept;  // readable now
  [[nodiscard]] std::size_t free_frames() const noexcept;       // writable now
  [[nodiscard]] std::uint32_t channels() const noexcept;
  [[nodiscard]] std::uint32_t sample_rate() const noexcept;
  [[nodiscard]] std::uint32_t capacity_frames() const noexcept;
  [[nodiscard]] std::uint64_t overruns() const noexcept;
  [[nodiscard]] std::uint64_t underruns() const noexcept;
  [[nodiscard]] std::uint64_t frames_written() const noexcept;  // since creation
  [[nodiscard]] std::uint64_t frames_read() const noexcept;
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  struct Header;  // layout in shared memory (defined in the source)

 private:
  StreamRing(std::string name, void* base, std::size_t size) noexcept;
  void release() noexcept;

  std::string name_;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  Header* header_ = nullptr;
  float* samples_ = nullptr;
  // Copied from the header once and checked, so a peer that scribbles over
  // the header cannot steer our copies out of the mapping.
  std::uint32_t channels_ = 0;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t capacity_ = 0;
};

}  // namespace platform::audio_util
