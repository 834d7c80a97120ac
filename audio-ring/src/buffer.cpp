#include "audio_ring/buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kestrella_logging/logger.hpp"
#include "ring_ops.hpp"

namespace audio_ring::buffer {

using error::RingBufferError;

namespace {

// Only the daemon's user, and the audio server's group when it runs as
// another user, may open the ring: anyone who can open it can shrink it
// (SIGBUS in both processes), read the mix or write into it.
constexpr mode_t kPrivateMode = 0600;
constexpr mode_t kGroupMode = 0660;

// Where the C library keeps shared-memory objects on Linux.
constexpr std::string_view kShmDirectory = "/dev/shm";

// The owner of an existing object, without opening it (another user's
// object may not be openable at all).
std::optional<uid_t> object_owner(const std::string& os_name) {
  struct stat status {};
  const std::string path = std::string(kShmDirectory) + os_name;
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

// Creator pid in the upper half, low 32 bits of the wall-clock milliseconds
// since the Unix epoch (0 before the epoch) in the lower half.
std::uint64_t make_session_id() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t millis = now.tv_sec < 0 ? 0
                                              : static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                                    static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  return (static_cast<std::uint64_t>(pid) << 32) | (millis & 0xFFFF'FFFFu);
}

// Closes the descriptor and removes the name again after a failed creation.
RingBufferError abandon_creation(int fd, const std::string& os_name, RingBufferError error) {
  ::close(fd);
  ::shm_unlink(os_name.c_str());
  return error;
}

}  // namespace

std::expected<SharedMemoryRingBuffer, RingBufferError> SharedMemoryRingBuffer::create(std::string_view name,
                                                                                      std::optional<gid_t> group) {
  const auto os_name = shm::to_os_name(name);
  if (!os_name) return std::unexpected(RingBufferError::invalid_name(os_name.error()));
  const char* const c_name = os_name->c_str();
  const uid_t own_uid = ::geteuid();

  // Never reuse an object left under the name: one of this user's earlier
  // runs is removed and created afresh (O_EXCL, so that nobody can slip
  // their own object in between); another user's object is refused, since
  // its owner could shrink, read or write it whenever they like.
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::shm_open(c_name, O_RDWR | O_CREAT | O_EXCL, kPrivateMode);
    if (fd >= 0) break;
    if (errno != EEXIST) return std::unexpected(RingBufferError::create_failed(std::string(name), errno));
    const auto owner = object_owner(*os_name);
    if (owner && *owner != own_uid) {
      return std::unexpected(RingBufferError::foreign_owner(std::string(name), own_uid, *owner));
    }
    ::shm_unlink(c_name);
  }
  if (fd < 0) return std::unexpected(RingBufferError::create_failed(std::string(name), EEXIST));
  // shm_open's mode is filtered through the umask; make the mode exact.
  const mode_t mode = group ? kGroupMode : kPrivateMode;
  if ((group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) || ::fchmod(fd, mode) != 0) {
    const int os_error = errno;
    return std::unexpected(abandon_creation(fd, *os_name, RingBufferError::create_failed(std::string(name), os_error)));
  }
  if (::ftruncate(fd, static_cast<off_t>(kSharedSize)) != 0) {
    const int os_error = errno;
    return std::unexpected(abandon_creation(fd, *os_name, RingBufferError::set_size_failed(os_error)));
  }
  void* const address = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    const int os_error = errno;
    return std::unexpected(abandon_creation(fd, *os_name, RingBufferError::map_failed(os_error)));
  }

  // Nobody else can open the fresh object (O_EXCL, our mode), so its size
  // holds; the check keeps a failure of that rule from faulting here.
  struct stat created {};
  if (::fstat(fd, &created) != 0 || created.st_size != static_cast<off_t>(kSharedSize)) {
    ::munmap(address, kSharedSize);
    return std::unexpected(abandon_creation(fd, *os_name, RingBufferError::set_size_failed(EINVAL)));
  }

  // Nobody else can have mapped the fresh object yet. The data area of a
  // freshly sized object already reads as zeros.
  auto* const header = static_cast<RingBufferHeader*>(address);
  const std::uint64_t session_id = make_session_id();
  header->magic = kMagic;
  header->version = kVersion;
  header->session_id = session_id;
  header->epoch = 0;
  header->sample_rate = kDefaultSampleRate;
  header->channel_count = kDefaultChannelCount;
  std::memset(reinterpret_cast<std::byte*>(header) + offsetof(RingBufferHeader, consumer_ready), 0,
              kHeaderSize - offsetof(RingBufferHeader, consumer_ready));

  kestrella_logging::logger("audio_ring::buffer")
      ->info(
          "Named shared memory ring buffer created: name='{}', size={} samples ({} bytes), ptr={:p}, "
          "header_size={}, session_id=0x{:016X}",
          name, kCapacity, kSharedSize, address, kHeaderSize, session_id);
  return SharedMemoryRingBuffer(shm::ShmHandle(*os_name, address, kSharedSize, fd, true));
}

std::expected<SharedMemoryRingBuffer, RingBufferError> SharedMemoryRingBuffer::attach(std::string_view name,
                                                                                      std::optional<uid_t> owner) {
  const auto log = kestrella_logging::logger("audio_ring::buffer");
  log->info("Attempting to attach to shared memory ring buffer: name='{}'", name);
  const auto os_name = shm::to_os_name(name);
  if (!os_name) return std::unexpected(RingBufferError::invalid_name(os_name.error()));

  const int fd = ::shm_open(os_name->c_str(), O_RDWR, 0);
  if (fd < 0) return std::unexpected(RingBufferError::attach_failed(std::string(name), errno));
  // Mapping a short object would turn the first access past its end into
  // SIGBUS in whichever process touches it (the audio server's IO thread).
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int os_error = errno;
    ::close(fd);
    return std::unexpected(RingBufferError::map_failed(os_error));
  }
  // An object of anyone but the user this side serves is someone else's
  // ring under the fixed name.
  if (owner && status.st_uid != *owner) {
    ::close(fd);
    return std::unexpected(RingBufferError::foreign_owner(std::string(name), *owner, status.st_uid));
  }
  if (status.st_size != static_cast<off_t>(kSharedSize)) {
    ::close(fd);
    return std::unexpected(RingBufferError::wrong_size(std::string(name), static_cast<std::uint32_t>(kSharedSize),
                                                       static_cast<std::uint32_t>(status.st_size)));
  }
  void* const address = ::mmap(nullptr, kSharedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    const int os_error = errno;
    ::close(fd);
    return std::unexpected(RingBufferError::map_failed(os_error));
  }
  SharedMemoryRingBuffer ring(shm::ShmHandle(*os_name, address, kSharedSize, fd, false));
  // Shrunk between the check and the mapping: touching the header would fault.
  if (!ring.size_intact()) {
    return std::unexpected(RingBufferError::wrong_size(std::string(name), static_cast<std::uint32_t>(kSharedSize), 0));
  }
  const auto [magic, version] = ring.get_magic_info();
  if (magic != kMagic) return std::unexpected(RingBufferError::magic_mismatch(kMagic, magic));
  if (version != kVersion) return std::unexpected(RingBufferError::version_mismatch(kVersion, version));

  const std::uint64_t session_id = ring.get_session_id();
  log->info(
      "Attached to named shared memory ring buffer: name='{}', ptr={:p}, header_size={}, magic=0x{:08X}, "
      "version={}, session_id=0x{:016X} (creator_pid={})",
      name, address, kHeaderSize, magic, version, session_id, session_id >> 32);
  return ring;
}

bool SharedMemoryRingBuffer::size_intact() const noexcept {
  struct stat status {};
  return ::fstat(handle_.fd(), &status) == 0 && status.st_size >= static_cast<off_t>(kSharedSize);
}

bool SharedMemoryRingBuffer::verify_magic() const noexcept { return get_magic_info().first == kMagic; }

std::pair<std::uint32_t, std::uint32_t> SharedMemoryRingBuffer::get_magic_info() const noexcept {
  RingBufferHeader& h = *header();
  return {detail::atomic(h.magic).load(std::memory_order_relaxed),
          detail::atomic(h.version).load(std::memory_order_relaxed)};
}

std::uint64_t SharedMemoryRingBuffer::get_session_id() const noexcept {
  return detail::atomic(header()->session_id).load(std::memory_order_relaxed);
}

std::uint32_t SharedMemoryRingBuffer::get_creator_pid() const noexcept {
  return static_cast<std::uint32_t>(get_session_id() >> 32);
}

std::uint32_t SharedMemoryRingBuffer::get_sample_rate() const noexcept {
  return detail::atomic(header()->sample_rate).load(std::memory_order_relaxed);
}

void SharedMemoryRingBuffer::set_sample_rate(std::uint32_t rate) noexcept {
  detail::atomic(header()->sample_rate).store(rate, std::memory_order_relaxed);
}

std::uint32_t SharedMemoryRingBuffer::get_channel_count() const noexcept {
  return detail::atomic(header()->channel_count).load(std::memory_order_relaxed);
}

void SharedMemoryRingBuffer::set_channel_count(std::uint32_t channels) noexcept {
  detail::atomic(header()->channel_count).store(channels, std::memory_order_relaxed);
}

bool SharedMemoryRingBuffer::is_consumer_ready() const noexcept {
  return detail::atomic(header()->consumer_ready).load(std::memory_order_relaxed) != 0;
}

void SharedMemoryRingBuffer::set_consumer_ready(bool ready) noexcept {
  detail::atomic(header()->consumer_ready).store(static_cast<std::uint8_t>(ready ? 1 : 0), std::memory_order_relaxed);
}

void SharedMemoryRingBuffer::reset() {
  RingBufferHeader& h = *header();
  const std::uint32_t epoch = detail::atomic(h.epoch).load(std::memory_order_seq_cst);
  detail::atomic(h.write_pos).store(0, std::memory_order_seq_cst);
  detail::atomic(h.read_pos).store(0, std::memory_order_seq_cst);
  detail::atomic(h.consumer_ready).store(0, std::memory_order_relaxed);
  detail::atomic(h.total_written).store(0, std::memory_order_relaxed);
  detail::atomic(h.total_read).store(0, std::memory_order_relaxed);
  detail::atomic(h.overruns).store(0, std::memory_order_relaxed);
  detail::atomic(h.underruns).store(0, std::memory_order_relaxed);
  for (float& value : h.last_frame) detail::atomic(value).store(0.0f, std::memory_order_relaxed);
  // The new epoch makes a write that began before this point publish nothing.
  detail::atomic(h.epoch).fetch_add(1, std::memory_order_seq_cst);
  kestrella_logging::logger("audio_ring::buffer")
      ->info("Ring buffer reset: positions cleared to 0, epoch {} -> {}", epoch, epoch + 1);
}

RingBufferStats SharedMemoryRingBuffer::stats() const noexcept {
  RingBufferHeader& h = *header();
  RingBufferStats stats{};
  stats.write_pos = detail::load_position(h.write_pos);
  stats.read_pos = detail::load_position(h.read_pos);
  stats.total_written = detail::atomic(h.total_written).load(std::memory_order_relaxed);
  stats.total_read = detail::atomic(h.total_read).load(std::memory_order_relaxed);
  stats.overruns = detail::atomic(h.overruns).load(std::memory_order_relaxed);
  stats.underruns = detail::atomic(h.underruns).load(std::memory_order_relaxed);
  stats.available = detail::available_samples(detail::load_position(h.write_pos), detail::load_position(h.read_pos));
  return stats;
}

}  // namespace audio_ring::buffer
