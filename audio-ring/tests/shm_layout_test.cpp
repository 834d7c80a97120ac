// The shared object as the other process sees it: exact size, header bytes,
// access mode, attach checks and who removes the name.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "audio_ring/buffer.hpp"
#include "ring_test_support.hpp"

namespace {

using audio_ring::buffer::kHeaderSize;
using audio_ring::buffer::kSharedSize;
using audio_ring::buffer::SharedMemoryRingBuffer;
using audio_ring::error::RingBufferErrorKind;
using audio_ring_test::counting;
using audio_ring_test::LogCapture;
using audio_ring_test::RawMapping;
using audio_ring_test::shm_exists;
using audio_ring_test::ShmName;

// Wall-clock time, because the session id's low half is compared with it; a steady clock has no
// fixed relation to the epoch.
std::uint64_t epoch_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Creates a ring and reads it back through an independent mapping, first fresh, then after a short
// script of writes and reads. The expected counters and slots below follow from that exact script,
// so changing one call means recalculating them all.
TEST(RingLayoutTest, CreatedObjectHasExactSizeModeAndHeader) {
  ShmName name("layout");
  LogCapture log;
  // The umask must not change the mode the ring is created with.
  const mode_t old_umask = ::umask(077);
  // The two timestamps bracket the creation, so the time stored in the session id must lie between
  // them.
  const std::uint64_t before = epoch_millis();
  auto ring = SharedMemoryRingBuffer::create(name);
  const std::uint64_t after = epoch_millis();
  ::umask(old_umask);
  ASSERT_TRUE(ring) << ring.error().to_string();

  RawMapping raw(name.str());
  ASSERT_TRUE(raw.ok());
  // 192 header bytes plus 32768 samples of 4 bytes: 192 + 131072 = 131264.
  EXPECT_EQ(raw.length(), 131'264u);
  EXPECT_EQ(kSharedSize, 131'264u);
  struct stat status {};
  const int fd = ::shm_open(name.str().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fstat(fd, &status), 0);
  ::close(fd);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "only the creating user may open it";

  // Magic in native (little-endian) order: bytes 42 52 52 41.
  EXPECT_EQ(raw.get<std::uint8_t>(0), 0x42);
  EXPECT_EQ(raw.get<std::uint8_t>(1), 0x52);
  EXPECT_EQ(raw.get<std::uint8_t>(2), 0x52);
  EXPECT_EQ(raw.get<std::uint8_t>(3), 0x41);
  EXPECT_EQ(raw.get<std::uint32_t>(0), 0x41525242u);
  EXPECT_EQ(raw.get<std::uint32_t>(4), 9u);
  const auto session = raw.get<std::uint64_t>(8);
  EXPECT_EQ(session >> 32, static_cast<std::uint64_t>(::getpid()));
  const std::uint32_t low = static_cast<std::uint32_t>(session);
  // Only 32 bits of the time are stored, so the difference is taken modulo 2^32. If before ends in
  // 0xFFFFFFFE and low is 1, the result is 3, not a huge number, and the check holds across the
  // wrap.
  EXPECT_LE(static_cast<std::uint32_t>(low - static_cast<std::uint32_t>(before)), after - before)
      << "low half is not the creation time in epoch milliseconds";
  EXPECT_EQ(raw.get<std::uint32_t>(16), 0u);      // epoch
  EXPECT_EQ(raw.get<std::uint32_t>(20), 48000u);  // sample_rate
  EXPECT_EQ(raw.get<std::uint32_t>(24), 2u);      // channel_count
  // Starts behind channel_count, so it covers the ready flag, the positions, the counters and
  // every sample slot. ASSERT stops at the first bad byte instead of reporting up to 131236 of
  // them.
  for (std::size_t offset = 28; offset < raw.length(); ++offset) {
    ASSERT_EQ(raw.get<std::uint8_t>(offset), 0) << "byte " << offset << " of a fresh object is not zero";
  }
  EXPECT_EQ(ring->get_session_id(), session);
  EXPECT_EQ(ring->get_creator_pid(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(ring->verify_magic());
  EXPECT_EQ(ring->get_magic_info(), std::make_pair(0x41525242u, 9u));
  // The mapping address differs from run to run, so the line is matched in two pieces, one up to
  // "ptr=" and one from the text after the address.
  EXPECT_TRUE(log.contains(
      fmt::format("[audio_ring::buffer] [info] Named shared memory ring buffer created: name='{}', size=32768 samples "
                  "(131264 bytes), ptr=",
                  name.str())));
  EXPECT_TRUE(log.contains(fmt::format(", header_size=192, session_id=0x{:016X}", session)));

  // Every field the API touches lands at its offset.
  ring->set_sample_rate(44100);
  // With one channel every sample is a whole frame, so the odd counts below (3 written, 32767 kept
  // from the flood) are not cut to an even number.
  ring->set_channel_count(1);
  ring->set_consumer_ready(true);
  auto producer = ring->producer();
  auto consumer = ring->consumer();
  // The values 7, 8 and 9 go to slots 0, 1 and 2, which moves write_pos to 3.
  const auto samples = counting(3, 7);
  ASSERT_EQ(producer.write(samples), 3u);
  std::vector<float> out(1);
  ASSERT_EQ(consumer.read(out), 1u);
  std::vector<float> empty_out(4);
  consumer.read(std::span(empty_out).first(2));  // takes the last 2: ring now empty
  // Nothing is left to read, so this call moves neither read_pos nor total_read; it only counts
  // one underrun and clears last_frame.
  consumer.read(empty_out);                      // underrun
  // More than the ring can hold: one slot stays empty, so 32767 of the 40000 samples are taken and
  // one overrun is counted.
  const auto too_many = counting(40'000);
  producer.write(too_many);  // overrun
  EXPECT_EQ(raw.get<std::uint32_t>(20), 44100u);
  EXPECT_EQ(raw.get<std::uint32_t>(24), 1u);
  EXPECT_EQ(raw.get<std::uint8_t>(28), 1);
  // 3 + 32767 = 32770, which wraps to 2 in a ring of 32768 slots; total_written keeps the
  // unwrapped 32770.
  EXPECT_EQ(raw.get<std::uint64_t>(64), (3u + 32'767u) & 0x7FFFu);  // write_pos
  EXPECT_EQ(raw.get<std::uint64_t>(72), 3u + 32'767u);              // total_written
  EXPECT_EQ(raw.get<std::uint64_t>(80), 1u);                        // overruns
  EXPECT_EQ(raw.get<std::uint64_t>(128), 3u);                       // read_pos
  EXPECT_EQ(raw.get<std::uint64_t>(136), 3u);                       // total_read
  EXPECT_EQ(raw.get<std::uint64_t>(144), 1u);                       // underruns
  EXPECT_EQ(raw.get<float>(152), 0.0f);                             // last_frame, cleared by the underrun
  // The overrun's samples 0..32766 went to slots 3..32767 and 0..1; slot 2,
  // the one that always stays empty, still holds the first write's 9.
  EXPECT_EQ(raw.sample(3), 0.0f);
  // The flood began at slot 3, so slot s holds sample s - 3: 32767 - 3 = 32764. The next two
  // samples wrap to slots 0 and 1.
  EXPECT_EQ(raw.sample(32767), 32764.0f);
  EXPECT_EQ(raw.sample(0), 32765.0f);
  EXPECT_EQ(raw.sample(1), 32766.0f);
  EXPECT_EQ(raw.sample(2), 9.0f);
  EXPECT_EQ(ring->get_sample_rate(), 44100u);
  EXPECT_EQ(ring->get_channel_count(), 1u);
  EXPECT_TRUE(ring->is_consumer_ready());
  EXPECT_TRUE(producer.is_consumer_ready());
  EXPECT_EQ(kHeaderSize, 192u);
}

// A valid ring with one header word overwritten; the creator stays alive so
// the object exists while the test attaches.
std::optional<SharedMemoryRingBuffer> ring_with_word(const std::string& name, std::size_t offset, std::uint32_t word) {
  auto ring = SharedMemoryRingBuffer::create(name);
  if (!ring) {
    ADD_FAILURE() << ring.error().to_string();
    return std::nullopt;
  }
  // The temporary mapping is gone at the end of this statement, but the word stays in the shared
  // object, where the next attach reads it.
  RawMapping(name).put<std::uint32_t>(offset, word);
  return std::move(*ring);
}

// Runs each kind of unusable object through attach() and checks the error's kind, text and OS
// code, and that the name is still there afterwards. The last part looks at the values the error
// carries and at the release of the mapping.
TEST(RingLayoutTest, AttachRefusesObjectsThatAreNotAValidRing) {
  struct Case {
    const char* what;
    std::function<std::optional<SharedMemoryRingBuffer>(const std::string& name)> prepare;
    RingBufferErrorKind kind;
    // Left empty when the text contains the object's name, which is known only once the loop has
    // made it; the loop then builds the text itself.
    std::string text;
    int os_error;
  };
  const Case cases[] = {
      {"foreign magic", [](const std::string& n) { return ring_with_word(n, 0, 0xDEADBEEF); },
       RingBufferErrorKind::MagicMismatch, "magic mismatch: expected 0x41525242, got 0xDEADBEEF", 0},
      {"older version", [](const std::string& n) { return ring_with_word(n, 4, 8); },
       RingBufferErrorKind::VersionMismatch, "version mismatch: expected 9, got 8", 0},
      {"short object",
       [](const std::string& n) -> std::optional<SharedMemoryRingBuffer> {
         // Mapping it whole would fault (SIGBUS) on the first access past 100 bytes.
         const int fd = ::shm_open(n.c_str(), O_RDWR | O_CREAT, 0600);
         // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
         // this lambda has to return one.
         EXPECT_GE(fd, 0);
         EXPECT_EQ(::ftruncate(fd, 100), 0);
         ::close(fd);
         // No ring owns this object, so it is the loop's ShmName that removes it.
         return std::nullopt;
       },
       RingBufferErrorKind::WrongSize, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShmName name("attach");
    // The ring must be held in a variable: it owns the object, and dropping it here would unlink
    // the name before attach() could find it.
    const auto creator = c.prepare(name.str());
    LogCapture log;
    const auto attached = SharedMemoryRingBuffer::attach(name);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().kind(), c.kind);
    const std::string text =
        c.text.empty() ? fmt::format("shared memory '{}' has 100 bytes, not 131264", name.str()) : c.text;
    EXPECT_EQ(attached.error().to_string(), text);
    // Zero stands for no OS error: these objects opened normally and were refused for their
    // contents or size.
    EXPECT_EQ(attached.error().os_error(), c.os_error);
    EXPECT_TRUE(shm_exists(name.str())) << "an attacher must never remove the object";
    EXPECT_TRUE(log.contains(fmt::format("Attempting to attach to shared memory ring buffer: name='{}'", name.str())));
  }

  // The mismatches carry both words and release the mapping they made.
  ShmName name("attach");
  const auto creator = ring_with_word(name.str(), 0, 0x12345678);
  LogCapture log;
  const auto attached = SharedMemoryRingBuffer::attach(name);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().expected(), 0x41525242u);
  EXPECT_EQ(attached.error().actual(), 0x12345678u);
  EXPECT_EQ(attached.error().source(), std::nullopt);
  // This line is logged when the mapping is released, so finding it shows that the refused attach
  // let go of what it had mapped.
  EXPECT_TRUE(
      log.contains(fmt::format("Shared memory ring buffer '{}' detached (not owner, not unlinking)", name.str())));
}

// Covers three failures before any ring exists: a name with a nul byte, a name nobody created, and
// a name the OS refuses. Each has its own error kind, and the last two carry the errno.
TEST(RingLayoutTest, NamesThatCannotBeOpenedAreReported) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length; a string_view built from a plain char pointer would end
  // at the nul. "/kestrella" is ten characters, which puts the nul at index 10.
  const auto with_nul = "/kestrella\0ring"sv;
  for (const auto& result : {SharedMemoryRingBuffer::create(with_nul), SharedMemoryRingBuffer::attach(with_nul)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), RingBufferErrorKind::InvalidName);
    EXPECT_EQ(result.error().to_string(),
              "invalid shared memory name: nul byte found in provided data at position: 10");
    EXPECT_EQ(result.error().source(), "nul byte found in provided data at position: 10");
    EXPECT_EQ(result.error().name_error()->position, 10u);
  }

  ShmName missing("missing");
  const auto absent = SharedMemoryRingBuffer::attach(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), RingBufferErrorKind::AttachFailed);
  EXPECT_EQ(absent.error().to_string(), fmt::format("failed to attach to shared memory '{}'", missing.str()));
  EXPECT_EQ(absent.error().os_error(), ENOENT);
  EXPECT_EQ(absent.error().source(), "No such file or directory (os error 2)");
  // A failed attach must not create the object as a side effect.
  EXPECT_FALSE(shm_exists(missing.str()));

  // A slash inside the name is refused by the OS.
  const auto bad = SharedMemoryRingBuffer::create("/kestrella/ring");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RingBufferErrorKind::CreateFailed);
  EXPECT_EQ(bad.error().to_string(), "failed to create shared memory '/kestrella/ring'");
  EXPECT_EQ(bad.error().os_error(), EINVAL);
  EXPECT_EQ(fmt::format("{}", bad.error()), "failed to create shared memory '/kestrella/ring'");
}

// Follows the duty to unlink through moves and scopes: the name has to survive a moved-from ring,
// an attacher's end and the reset of the emptied owner, and vanish when the last ring holding the
// duty is destroyed.
TEST(RingLayoutTest, OnlyTheOwnerRemovesTheName) {
  ShmName name("owner");
  LogCapture log;
  std::optional<SharedMemoryRingBuffer> owner;
  {
    auto created = SharedMemoryRingBuffer::create(name);
    ASSERT_TRUE(created);
    owner.emplace(std::move(*created));
  }  // the moved-from original releases nothing
  EXPECT_TRUE(shm_exists(name.str()));
  EXPECT_TRUE(owner->is_owner());
  {
    auto attacher = SharedMemoryRingBuffer::attach(name);
    ASSERT_TRUE(attacher) << attacher.error().to_string();
    EXPECT_FALSE(attacher->is_owner());
    EXPECT_EQ(attacher->name(), name.str());
    EXPECT_EQ(attacher->get_session_id(), owner->get_session_id());
    EXPECT_TRUE(log.contains(fmt::format(
        "[audio_ring::buffer] [info] Attached to named shared memory ring buffer: name='{}', ptr=", name.str())));
    EXPECT_TRUE(
        log.contains(fmt::format(", header_size=192, magic=0x41525242, version=9, session_id=0x{:016X} "
                                 "(creator_pid={})",
                                 owner->get_session_id(), ::getpid())));
    // Both mappings see the same ring.
    const auto samples = counting(4, 1);
    // Written through one mapping and counted through the other, which works only if both map the
    // same object.
    EXPECT_EQ(attacher->producer().write(samples), 4u);
    EXPECT_EQ(owner->consumer().available(), 4u);
  }
  EXPECT_TRUE(log.contains(fmt::format(
      "[audio_ring::shm] [debug] Shared memory ring buffer '{}' detached (not owner, not unlinking)", name.str())));
  EXPECT_TRUE(shm_exists(name.str()));
  // The samples belong to the object, not to the mapping that wrote them, so they are still there
  // after the attacher has gone.
  EXPECT_EQ(owner->consumer().available(), 4u);

  // Moving the owner moves the duty to unlink; the moved-from one does nothing.
  auto moved = std::move(*owner);
  // This destroys the moved-from ring; if it still held the duty, the name would disappear here
  // and the next check would fail.
  owner.reset();
  EXPECT_TRUE(shm_exists(name.str()));
  { auto gone = std::move(moved); }
  EXPECT_FALSE(shm_exists(name.str()));
  EXPECT_TRUE(log.contains(
      fmt::format("[audio_ring::shm] [debug] Shared memory ring buffer '{}' unlinked (owner)", name.str())));
}

// Leaves an object of another size and content under the name, as a process that ended without
// cleaning up would, and expects create() to succeed with a full-size, freshly initialised ring.
TEST(RingLayoutTest, CreateReplacesAnObjectLeftBehind) {
  ShmName name("stale");
  {
    const int fd = ::shm_open(name.str().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ASSERT_EQ(::pwrite(fd, "junk", 4, 0), 4);
    ::close(fd);
  }
  auto ring = SharedMemoryRingBuffer::create(name);
  ASSERT_TRUE(ring);
  RawMapping raw(name.str());
  // The leftover had 4096 bytes, so the exact size shows that it was not simply reused as it was.
  EXPECT_EQ(raw.length(), kSharedSize);
  EXPECT_EQ(raw.get<std::uint32_t>(0), 0x41525242u);
}

}  // namespace
