#pragma once
// The shared-memory audio ring: a single-producer, single-consumer ring of
// interleaved f32 samples in a POSIX shared-memory object that the daemon
// creates (and owns) and the plug-in attaches to.
//
// Lifetime: Producer and Consumer handles point into this buffer's mapping.
// Keep the buffer alive (and unmoved-from) for as long as any handle taken
// from it is used; dropping the buffer unmaps the memory they point to. Keep
// the three together and drop them together.

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio_ring/consumer.hpp"
#include "audio_ring/error.hpp"
#include "audio_ring/producer.hpp"
#include "audio_ring/shm.hpp"

namespace audio_ring::buffer {

inline constexpr std::uint32_t kMagic = 0x41525242;  // bytes 42 52 52 41
inline constexpr std::uint32_t kVersion = 9;
inline constexpr std::size_t kCapacity = 32768;  // samples in the data area
inline constexpr std::uint64_t kPositionMask = kCapacity - 1;
inline constexpr std::size_t kMaxBuffered = kCapacity - 1;  // one slot stays empty
inline constexpr std::size_t kHeaderSize = 192;
inline constexpr std::size_t kSharedSize = kHeaderSize + kCapacity * sizeof(float);  // 131,264
inline constexpr std::size_t kFrameChannels = 8;                                     // width of last_frame
inline constexpr std::uint32_t kDefaultSampleRate = 48000;
inline constexpr std::uint32_t kDefaultChannelCount = 2;

// The header at the start of the shared object. Native byte order. Fields
// shared between the two processes are only ever accessed through
// std::atomic_ref, so the layout stays plain data.
struct RingBufferHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t session_id;  // creator pid << 32 | low 32 bits of epoch ms
  std::uint32_t epoch;       // bumped by every reset
  std::uint32_t sample_rate;
  std::uint32_t channel_count;
  std::uint8_t consumer_ready;
  std::uint8_t reserved0[35];
  // Producer group, on its own cache line.
  std::uint64_t write_pos;
  std::uint64_t total_written;
  std::uint64_t overruns;
  std::uint8_t reserved1[40];
  // Consumer group, on its own cache line.
  std::uint64_t read_pos;
  std::uint64_t total_read;
  std::uint64_t underruns;
  float last_frame[kFrameChannels];
  std::uint8_t reserved2[8];
};

static_assert(sizeof(RingBufferHeader) == kHeaderSize);
static_assert(offsetof(RingBufferHeader, magic) == 0);
static_assert(offsetof(RingBufferHeader, version) == 4);
static_assert(offsetof(RingBufferHeader, session_id) == 8);
static_assert(offsetof(RingBufferHeader, epoch) == 16);
static_assert(offsetof(RingBufferHeader, sample_rate) == 20);
static_assert(offsetof(RingBufferHeader, channel_count) == 24);
static_assert(offsetof(RingBufferHeader, consumer_ready) == 28);
static_assert(offsetof(RingBufferHeader, write_pos) == 64);
static_assert(offsetof(RingBufferHeader, total_written) == 72);
static_assert(offsetof(RingBufferHeader, overruns) == 80);
static_assert(offsetof(RingBufferHeader, read_pos) == 128);
static_assert(offsetof(RingBufferHeader, total_read) == 136);
static_assert(offsetof(RingBufferHeader, underruns) == 144);
static_assert(offsetof(RingBufferHeader, last_frame) == 152);
// Both processes touch these fields at once; only address-free lock-free
// atomics work across a shared mapping.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);

struct RingBufferStats {
  std::uint64_t write_pos;
  std::uint64_t read_pos;
  std::uint64_t total_written;
  std::uint64_t total_read;
  std::uint64_t overruns;
  std::uint64_t underruns;
  std::uint64_t available;

  friend bool operator==(const RingBufferStats&, const RingBufferStats&) = default;
};

class SharedMemoryRingBuffer {
 public:
  // Creates (or re-creates: an old object of this user under the name is
  // removed first) and initialises the shared object. Only the creating
  // user and, when `group` is given, that group may open it (mode 0660,
  // else 0600). A name held by another user's object is refused with
  // ForeignOwner, never reused. The returned buffer owns the name and
  // removes it when released.
  [[nodiscard]] static std::expected<SharedMemoryRingBuffer, error::RingBufferError> create(
      std::string_view name, std::optional<gid_t> group = std::nullopt);
  // Maps an existing object after checking its size, magic and version and,
  // when `owner` is given, that it belongs to that user (ForeignOwner
  // otherwise). The returned buffer never removes the name.
  [[nodiscard]] static std::expected<SharedMemoryRingBuffer, error::RingBufferError> attach(
      std::string_view name, std::optional<uid_t> owner = std::nullopt);
  // Whether the mapped object still has the ring's size (it could only have
  // shrunk through a descriptor of the owner or the audio server's user).
  // Makes a system call: never from a real-time thread.
  [[nodiscard]] bool size_intact() const noexcept;

  SharedMemoryRingBuffer(SharedMemoryRingBuffer&&) noexcept = default;
  SharedMemoryRingBuffer& operator=(SharedMemoryRingBuffer&&) noexcept = default;

  [[nodiscard]] const std::string& name() const noexcept { return handle_.name(); }
  [[nodiscard]] bool is_owner() const noexcept { return handle_.owner(); }

  [[nodiscard]] bool verify_magic() const noexcept;
  // (magic, version) as found in the header.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> get_magic_info() const noexcept;
  [[nodiscard]] std::uint64_t get_session_id() const noexcept;
  // Upper half of the session identifier.
  [[nodiscard]] std::uint32_t get_creator_pid() const noexcept;

  [[nodiscard]] std::uint32_t get_sample_rate() const noexcept;
  void set_sample_rate(std::uint32_t rate) noexcept;
  [[nodiscard]] std::uint32_t get_channel_count() const noexcept;
  void set_channel_count(std::uint32_t channels) noexcept;
  [[nodiscard]] bool is_consumer_ready() const noexcept;
  void set_consumer_ready(bool ready) noexcept;

  // Empties the ring and clears its counters and the ready flag, then starts
  // a new epoch so that a write already under way publishes nothing. Creator
  // side only; not real-time safe (it logs).
  void reset();

  [[nodiscard]] RingBufferStats stats() const noexcept;

  // Handles for the two ends; see the lifetime rule at the top of this file.
  [[nodiscard]] producer::Producer producer() const noexcept { return producer::Producer(header()); }
  [[nodiscard]] consumer::Consumer consumer() const noexcept { return consumer::Consumer(header()); }

 private:
  explicit SharedMemoryRingBuffer(shm::ShmHandle handle) noexcept : handle_(std::move(handle)) {}
  [[nodiscard]] RingBufferHeader* header() const noexcept { return static_cast<RingBufferHeader*>(handle_.address()); }

  shm::ShmHandle handle_;
};

}  // namespace audio_ring::buffer
