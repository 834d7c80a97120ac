/*
 * Passes interleaved float audio from one producer to one consumer, possibly in another process,
 * through a POSIX shared memory segment that holds a header and a circular sample area. create
 * lays out and publishes a segment; attach maps an existing one and validates its header. write
 * advances write_pos and read advances read_pos; each side releases its own position after copying
 * and acquires the other's before touching samples, so no lock is needed. The consumer can also
 * publish a timestamped position with mark_cycle, which read_clock fetches. Destroying a
 * StreamRing unmaps the segment but leaves its name in place until unlink.
 */
#include "platform_audio_util/stream_ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace platform::audio_util {

namespace {

constexpr std::uint32_t kMagic = 0x53524E47;  // "SRNG"
constexpr std::uint32_t kVersion = 2;

}  // namespace

// Positions are frame counts since creation; the slot of frame p is
// p % capacity. Producer and consumer fields live on separate cache lines.
struct StreamRing::Header {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t channels;
  std::uint32_t sample_rate;
  std::uint32_t capacity_frames;
  // Stored so that attach can reject a segment whose header layout differs from its own.
  std::uint32_t header_size;
  alignas(64) std::atomic<std::uint64_t> write_pos;
  std::atomic<std::uint64_t> overruns;
  alignas(64) std::atomic<std::uint64_t> read_pos;
  std::atomic<std::uint64_t> underruns;
  // The consumer's ReadClock behind a sequence count (odd while written).
  std::atomic<std::uint64_t> clock_seq;
  std::atomic<std::uint64_t> clock_position;
  std::atomic<std::uint64_t> clock_host_time;
  std::atomic<std::uint64_t> clock_cycle_frames;
  alignas(64) std::uint8_t end[1];
};

namespace {

// Samples begin where the aligned end member sits, so their offset is a multiple of 64 and they
// share no cache line with the consumer fields.
constexpr std::size_t kHeaderSize = offsetof(StreamRing::Header, end);
// A lock-based atomic may keep its lock in process-private memory, which would give no atomicity
// between two processes.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

RingError make_error(RingErrorCode code, std::string message, int err = 0) {
  if (err != 0) {
    message += ": ";
    message += std::strerror(err);
  }
  return RingError{code, err, std::move(message)};
}

// An embedded NUL is refused because c_str() would end the name there and address a different
// object.
bool valid_name(std::string_view name) {
  // POSIX shm names: one leading slash, no other slash, bounded length.
  return name.size() >= 2 && name.size() < 240 && name.front() == '/' && name.find('/', 1) == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Widening the first operand makes the whole product std::size_t instead of 32-bit. Two channels
// and 48000 frames take 384000 bytes after the header.
std::size_t segment_size(std::uint32_t channels, std::uint32_t capacity) {
  return kHeaderSize + std::size_t(channels) * capacity * sizeof(float);
}

}  // namespace

// Builds a new segment and returns it mapped. An existing name is an error unless replace unlinks
// it first; processes still mapping the old segment keep it, cut off from the name. A failure
// after shm_open removes the name again, so no half-built segment stays behind.
std::expected<StreamRing, RingError> StreamRing::create(std::string_view name, const StreamRingConfig& config,
                                                        bool replace) {
  if (!valid_name(name)) return std::unexpected(make_error(RingErrorCode::invalid_argument, "invalid ring name"));
  if (config.channels == 0 || config.channels > kMaxChannels)
    return std::unexpected(make_error(RingErrorCode::invalid_argument, "channel count out of range"));
  if (config.sample_rate == 0 || config.sample_rate > 1'000'000)
    return std::unexpected(make_error(RingErrorCode::invalid_argument, "sample rate out of range"));
  // A capacity of 0 selects one second of audio, because the sample rate is also the number of
  // frames per second. The limit below applies to this derived value too.
  std::uint32_t capacity = config.capacity_frames != 0 ? config.capacity_frames : config.sample_rate;
  if (capacity > kMaxCapacityFrames)
    return std::unexpected(make_error(RingErrorCode::invalid_argument, "capacity out of range"));

  std::string cname(name);
  if (replace) ::shm_unlink(cname.c_str());
  int fd = ::shm_open(cname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(make_error(err == EEXIST ? RingErrorCode::already_exists : RingErrorCode::system,
                                      "shm_open(" + cname + ")", err));
  }
  std::size_t size = segment_size(config.channels, capacity);
  if (::ftruncate(fd, off_t(size)) != 0) {
    // Saved before close and shm_unlink, either of which may overwrite errno.
    int err = errno;
    ::close(fd);
    ::shm_unlink(cname.c_str());
    return std::unexpected(make_error(RingErrorCode::system, "ftruncate", err));
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Captured before close can change it, and used only if mmap failed. The mapping outlives the
  // descriptor, which is therefore closed on both paths.
  int err = errno;
  ::close(fd);
  if (base == MAP_FAILED) {
    ::shm_unlink(cname.c_str());
    return std::unexpected(make_error(RingErrorCode::system, "mmap", err));
  }
  // The fresh object is zero-filled by ftruncate, so the sample area starts as silence.
  // Value-initialising the header keeps the magic at zero until the final store.
  auto* h = new (base) Header{};
  h->channels = config.channels;
  h->sample_rate = config.sample_rate;
  h->capacity_frames = capacity;
  h->header_size = kHeaderSize;
  h->version = kVersion;
  h->write_pos.store(0, std::memory_order_relaxed);
  h->read_pos.store(0, std::memory_order_relaxed);
  h->overruns.store(0, std::memory_order_relaxed);
  h->underruns.store(0, std::memory_order_relaxed);
  h->clock_seq.store(0, std::memory_order_relaxed);
  h->clock_position.store(0, std::memory_order_relaxed);
  h->clock_host_time.store(0, std::memory_order_relaxed);
  h->clock_cycle_frames.store(0, std::memory_order_relaxed);
  // The magic goes last: an attacher that sees it sees a complete header.
  std::atomic_ref<std::uint32_t>(h->magic).store(kMagic, std::memory_order_release);
  return StreamRing(std::move(cname), base, size);
}

// Maps an existing segment with the size reported by the system, not one computed from the header,
// because the header cannot be read until it is mapped.
std::expected<StreamRing, RingError> StreamRing::attach(std::string_view name) {
  if (!valid_name(name)) return std::unexpected(make_error(RingErrorCode::invalid_argument, "invalid ring name"));
  std::string cname(name);
  int fd = ::shm_open(cname.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(
        make_error(err == ENOENT ? RingErrorCode::not_found : RingErrorCode::system, "shm_open(" + cname + ")", err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(make_error(RingErrorCode::system, "fstat", err));
  }
  auto size = std::size_t(st.st_size);
  // Reading a header that extends past the end of the object could raise SIGBUS. A segment caught
  // between its creator's shm_open and ftruncate has size 0 and also ends here.
  if (size < kHeaderSize) {
    ::close(fd);
    return std::unexpected(make_error(RingErrorCode::bad_header, "segment too small for a stream ring"));
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (base == MAP_FAILED) return std::unexpected(make_error(RingErrorCode::system, "mmap", err));
  // The ring owns the mapping from here on, so the error return below unmaps it through the
  // destructor.
  StreamRing ring(std::move(cname), base, size);
  auto* h = ring.header_;
  // The acquire load pairs with the release store in create, and short-circuiting leaves the other
  // fields unread until the magic matches. The last term ties channels and capacity to the mapped
  // size, which keeps sample offsets inside the mapping; a segment larger than needed is accepted.
  const bool ok = std::atomic_ref<std::uint32_t>(h->magic).load(std::memory_order_acquire) == kMagic &&
                  h->version == kVersion && h->header_size == kHeaderSize && h->channels >= 1 &&
                  h->channels <= kMaxChannels && h->sample_rate >= 1 && h->capacity_frames >= 1 &&
                  h->capacity_frames <= kMaxCapacityFrames && segment_size(h->channels, h->capacity_frames) <= size;
  if (!ok) return std::unexpected(make_error(RingErrorCode::bad_header, "not a stream ring: " + ring.name_));
  // The constructor copied these fields before the magic was checked and may have seen an
  // unfinished header, so they are taken again after the acquire load.
  ring.channels_ = h->channels;
  ring.sample_rate_ = h->sample_rate;
  ring.capacity_ = h->capacity_frames;
  return ring;
}

// Removes only the name: rings already mapped keep working. Returns false for an invalid name as
// well as for a failed shm_unlink.
bool StreamRing::unlink(std::string_view name) {
  if (!valid_name(name)) return false;
  return ::shm_unlink(std::string(name).c_str()) == 0;
}

// Takes ownership of the mapping and caches the format from the header, so create has to fill in
// those fields before constructing the ring.
StreamRing::StreamRing(std::string name, void* base, std::size_t size) noexcept
    : name_(std::move(name)),
      base_(base),
      size_(size),
      header_(static_cast<Header*>(base)),
      samples_(reinterpret_cast<float*>(static_cast<std::uint8_t*>(base) + kHeaderSize)),
      channels_(header_->channels),
      sample_rate_(header_->sample_rate),
      capacity_(header_->capacity_frames) {}

// The source keeps null pointers and a zero format, so its destructor unmaps nothing and its read
// and write return 0.
StreamRing::StreamRing(StreamRing&& other) noexcept
    : name_(std::move(other.name_)),
      base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      header_(std::exchange(other.header_, nullptr)),
      samples_(std::exchange(other.samples_, nullptr)),
      channels_(std::exchange(other.channels_, 0)),
      sample_rate_(std::exchange(other.sample_rate_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

StreamRing& StreamRing::operator=(StreamRing&& other) noexcept {
  // The old mapping must go before base_ and size_ are overwritten, or it would leak. Without the
  // self-check, a self-move would unmap the memory it is meant to keep.
  if (this != &other) {
    release();
    name_ = std::move(other.name_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    header_ = std::exchange(other.header_, nullptr);
    samples_ = std::exchange(other.samples_, nullptr);
    channels_ = std::exchange(other.channels_, 0);
    sample_rate_ = std::exchange(other.sample_rate_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

StreamRing::~StreamRing() { release(); }

void StreamRing::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  header_ = nullptr;
  samples_ = nullptr;
}

// Producer side. Stores as many frames as fit and returns that number; the rest is refused rather
// than written over unread audio. A short write adds one to overruns, however many frames were
// refused.
std::size_t StreamRing::write(const float* interleaved, std::size_t frames) noexcept {
  if (header_ == nullptr || frames == 0) return 0;
  // Relaxed is enough for the position this side itself advances. Acquiring read_pos ensures the
  // consumer has finished copying out of the slots it gave up before they are overwritten.
  const std::uint64_t w = header_->write_pos.load(std::memory_order_relaxed);
  const std::uint64_t r = header_->read_pos.load(std::memory_order_acquire);
  // Clamped so that inconsistent positions in the shared header cannot make capacity_ - used wrap
  // below zero.
  const std::uint64_t used = std::min<std::uint64_t>(w - r, capacity_);
  const std::size_t n = std::min<std::size_t>(frames, capacity_ - used);
  if (n < frames) header_->overruns.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) return 0;
  const std::size_t start = std::size_t(w % capacity_);
  // The copy is split at the end of the ring. With capacity 100, start 90 and n 30, first is 10
  // and the other 20 frames go to slot 0 onwards.
  const std::size_t first = std::min<std::size_t>(n, capacity_ - start);
  std::memcpy(samples_ + start * channels_, interleaved, first * channels_ * sizeof(float));
  if (n > first) std::memcpy(samples_, interleaved + first * channels_, (n - first) * channels_ * sizeof(float));
  // Stored after the copies, with release order, so a consumer that acquires the new position also
  // sees the samples behind it.
  header_->write_pos.store(w + n, std::memory_order_release);
  return n;
}

// Consumer side. Copies up to the requested number of frames and returns how many; output beyond
// that is left untouched. A short read adds one to underruns, whatever its shortfall.
std::size_t StreamRing::read(float* interleaved, std::size_t frames) noexcept {
  if (header_ == nullptr || frames == 0) return 0;
  const std::uint64_t w = header_->write_pos.load(std::memory_order_acquire);
  std::uint64_t r = header_->read_pos.load(std::memory_order_relaxed);
  // A producer more than a ring ahead (only possible with a corrupted
  // header) is resynchronised instead of read out of bounds.
  if (w - r > capacity_) r = w - capacity_;
  // The unsigned difference is at most capacity_ after the check above, so the copy never covers
  // more than one full ring.
  const std::size_t n = std::min<std::size_t>(frames, w - r);
  if (n < frames) header_->underruns.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) return 0;
  const std::size_t start = std::size_t(r % capacity_);
  const std::size_t first = std::min<std::size_t>(n, capacity_ - start);
  std::memcpy(interleaved, samples_ + start * channels_, first * channels_ * sizeof(float));
  if (n > first) std::memcpy(interleaved + first * channels_, samples_, (n - first) * channels_ * sizeof(float));
  // Hands the slots back to the producer, which may overwrite them as soon as it sees this value,
  // so the store must follow the copies.
  header_->read_pos.store(r + n, std::memory_order_release);
  return n;
}

// Returns the number of real frames, so the caller can tell audio from padding. Asking for 512
// with 200 queued gives 200 frames of audio, 312 of zeros and one underrun.
std::size_t StreamRing::read_or_silence(float* interleaved, std::size_t frames) noexcept {
  const std::size_t n = read(interleaved, frames);
  if (n < frames) std::fill(interleaved + n * channels_, interleaved + frames * channels_, 0.0f);
  return n;
}

// Belongs to the consumer, since it stores read_pos. Jumps to the producer's current position and
// drops what is queued without counting an underrun.
void StreamRing::discard() noexcept {
  if (header_ == nullptr) return;
  header_->read_pos.store(header_->write_pos.load(std::memory_order_acquire), std::memory_order_release);
}

// Belongs to the consumer and allows one caller at a time, because the sequence is loaded and
// stored rather than incremented atomically. Pairs the current read position with host_time; a
// host_time of 0 makes read_clock report no clock.
void StreamRing::mark_cycle(std::uint64_t host_time, std::uint32_t cycle_frames) noexcept {
  if (header_ == nullptr) return;
  const std::uint64_t seq = header_->clock_seq.load(std::memory_order_relaxed);
  header_->clock_seq.store(seq + 1, std::memory_order_relaxed);  // odd: being written
  // Release on each field keeps the odd mark ahead of it: a reader that sees
  // a new field (with an acquire load) then sees the mark too, and retries.
  header_->clock_position.store(header_->read_pos.load(std::memory_order_relaxed), std::memory_order_release);
  header_->clock_host_time.store(host_time, std::memory_order_release);
  header_->clock_cycle_frames.store(cycle_frames, std::memory_order_release);
  // Even again. Release order makes the three fields visible to a reader that starts from this
  // value.
  header_->clock_seq.store(seq + 2, std::memory_order_release);
}

// Returns three fields from the same mark_cycle call, or nullopt if none was marked or all four
// attempts ran into a write.
std::optional<ReadClock> StreamRing::read_clock() const noexcept {
  if (header_ == nullptr) return std::nullopt;
  // A few tries only: the other side is another process, and one that died
  // half-way through a write must not keep us here.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t before = header_->clock_seq.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    // Acquire loads keep the second look at the sequence after the fields.
    ReadClock clock{header_->clock_position.load(std::memory_order_acquire),
                    header_->clock_host_time.load(std::memory_order_acquire),
                    static_cast<std::uint32_t>(header_->clock_cycle_frames.load(std::memory_order_acquire))};
    // A changed sequence means the fields may mix two cycles. If before was 4 and the count is now
    // 5 or 6, the copy is dropped and taken again.
    if (header_->clock_seq.load(std::memory_order_relaxed) != before) continue;
    if (clock.host_time == 0) return std::nullopt;
    return clock;
  }
  return std::nullopt;
}

// Loading read_pos first matters: an outdated r only overstates the fill, which the clamp bounds,
// while the reverse order could let r pass w and make the difference wrap.
std::size_t StreamRing::available_frames() const noexcept {
  if (header_ == nullptr) return 0;
  const std::uint64_t r = header_->read_pos.load(std::memory_order_acquire);
  const std::uint64_t w = header_->write_pos.load(std::memory_order_acquire);
  return std::size_t(std::min<std::uint64_t>(w - r, capacity_));
}

// For the producer this can only err low, since the consumer may free more frames in the meantime.
std::size_t StreamRing::free_frames() const noexcept { return header_ ? capacity_ - available_frames() : 0; }
std::uint32_t StreamRing::channels() const noexcept { return channels_; }
std::uint32_t StreamRing::sample_rate() const noexcept { return sample_rate_; }
std::uint32_t StreamRing::capacity_frames() const noexcept { return capacity_; }
std::uint64_t StreamRing::overruns() const noexcept {
  return header_ ? header_->overruns.load(std::memory_order_relaxed) : 0;
}
std::uint64_t StreamRing::underruns() const noexcept {
  return header_ ? header_->underruns.load(std::memory_order_relaxed) : 0;
}
// Positions are reduced modulo the capacity only when indexing, so this is a running total, not a
// fill level.
std::uint64_t StreamRing::frames_written() const noexcept {
  return header_ ? header_->write_pos.load(std::memory_order_acquire) : 0;
}
// Frames skipped by discard or by a resync in read count too, since both move read_pos.
std::uint64_t StreamRing::frames_read() const noexcept {
  return header_ ? header_->read_pos.load(std::memory_order_acquire) : 0;
}

}  // namespace platform::audio_util
