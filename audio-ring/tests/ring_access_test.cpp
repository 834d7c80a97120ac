// Who may open the ring: a second local user (a child that drops to uid
// 65534) can neither open, shrink nor squat the object, and the plug-in
// side refuses an object of any user but the one it serves.

#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "audio_ring/buffer.hpp"
#include "kestrella_testing/other_user.hpp"
#include "ring_test_support.hpp"

namespace {

using audio_ring::buffer::kSharedSize;
using audio_ring::buffer::SharedMemoryRingBuffer;
using audio_ring::error::RingBufferErrorKind;
using audio_ring_test::RawMapping;
using audio_ring_test::ShmName;

using kestrella_testing::as_other_user;
using kestrella_testing::kOtherUser;

mode_t object_mode(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  struct stat status {};
  ::fstat(fd, &status);
  ::close(fd);
  return status.st_mode & 0777;
}

class RingAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  }
};

TEST_F(RingAccessTest, AnotherUserCannotOpenOrShrinkTheRing) {
  ShmName name("access");
  auto ring = SharedMemoryRingBuffer::create(name);
  ASSERT_TRUE(ring) << ring.error().to_string();
  EXPECT_EQ(object_mode(name.str()), 0600u);

  const std::string os_name = name.str();
  const int child = as_other_user([&] {
    for (const int flags : {O_RDWR, O_RDONLY}) {
      const int fd = ::shm_open(os_name.c_str(), flags, 0);
      if (fd >= 0) {
        (void)::ftruncate(fd, 0);
        return 1;
      }
      if (errno != EACCES) return 2;
    }
    // Removing the name is refused too (the directory is sticky).
    if (::shm_unlink(os_name.c_str()) == 0) return 3;
    return 0;
  });
  EXPECT_EQ(child, 0) << "1: opened, 2: unexpected error, 3: unlinked";
  EXPECT_TRUE(ring->size_intact());
  RawMapping raw(os_name);
  EXPECT_EQ(raw.length(), kSharedSize);
  EXPECT_EQ(raw.get<std::uint32_t>(0), 0x41525242u);
}

TEST_F(RingAccessTest, TheAudioServersGroupMayOpenIt) {
  ShmName name("group");
  auto ring = SharedMemoryRingBuffer::create(name, static_cast<gid_t>(kOtherUser));
  ASSERT_TRUE(ring) << ring.error().to_string();
  EXPECT_EQ(object_mode(name.str()), 0660u);
  const std::string os_name = name.str();
  // 65534 is in the group here: it opens the ring as the audio server would.
  EXPECT_EQ(as_other_user([&] {
              auto attached = SharedMemoryRingBuffer::attach(os_name, uid_t{0});
              return attached ? 0 : 1;
            }),
            0);
}

TEST_F(RingAccessTest, ANameHeldByAnotherUserIsRefusedNamingTheUid) {
  ShmName name("squat");
  const std::string os_name = name.str();
  ASSERT_EQ(as_other_user([&] {
              const int fd = ::shm_open(os_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
              if (fd < 0) return 1;
              ::fchmod(fd, 0666);
              return ::ftruncate(fd, static_cast<off_t>(kSharedSize)) == 0 ? 0 : 1;
            }),
            0);

  const auto created = SharedMemoryRingBuffer::create(name);
  ASSERT_FALSE(created) << "another user's object must not be reused";
  EXPECT_EQ(created.error().kind(), RingBufferErrorKind::ForeignOwner);
  EXPECT_EQ(created.error().actual(), kOtherUser);
  EXPECT_EQ(created.error().to_string(), fmt::format("shared memory '{}' belongs to uid 65534, not uid 0", os_name));

  // The side that serves uid 0 refuses that object as well.
  const auto attached = SharedMemoryRingBuffer::attach(name, uid_t{0});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().kind(), RingBufferErrorKind::ForeignOwner);
  EXPECT_EQ(attached.error().actual(), kOtherUser);
}

TEST_F(RingAccessTest, ShrinkingAfterAttachIsSeenBeforeAnyAccess) {
  ShmName name("shrink");
  auto ring = SharedMemoryRingBuffer::create(name);
  ASSERT_TRUE(ring);
  auto attached = SharedMemoryRingBuffer::attach(name, uid_t{0});
  ASSERT_TRUE(attached) << attached.error().to_string();
  EXPECT_TRUE(attached->size_intact());
  {
    // Only the owner (or the audio server's user) can still do this.
    const int fd = ::shm_open(name.str().c_str(), O_RDWR, 0);
    ASSERT_EQ(::ftruncate(fd, 64), 0);
    ::close(fd);
  }
  EXPECT_FALSE(attached->size_intact());
  EXPECT_FALSE(ring->size_intact());
  const auto again = SharedMemoryRingBuffer::attach(name, uid_t{0});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), RingBufferErrorKind::WrongSize);
}

}  // namespace
