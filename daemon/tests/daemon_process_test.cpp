// Starts the real daemon binary with a private HOME, socket, ring name and
// log folder, and checks what a user and the plug-in see from outside.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_ring/buffer.hpp"
#include "support/daemon_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::read_file;
using daemon_test::wait_for;
using Exit = kestrella_e2e::RunResult;

// Returns an open descriptor that the caller must close, or -1. Success only means the kernel
// queued the connection on a listening socket; the daemon may not have accepted it yet, or may
// still turn it away.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path is always
  // null-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed the connection (EOF) within the limit.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // Splits the limit into whole seconds and the rest in microseconds: 5000ms gives 5 and 0, 200ms
  // gives 0 and 200000. A limit of zero must not be passed, since a zero timeout makes recv wait
  // without end.
  tv.tv_sec = static_cast<long>(limit.count() / 1000);
  tv.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char byte = 0;
  // Zero means end of stream. A timeout or other error gives -1 and a received byte gives 1, so
  // each of those counts as not closed; such a byte is consumed.
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0;
}

// Each test gets its own daemon set-up, named after the test. SetUp starts nothing: a test either
// calls start_serving() for a long-lived daemon or run() for one that ends by itself.
class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At the daemon's own log level.
    daemon_.emplace(std::string("proc-") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                    std::vector<std::string>{"SPDLOG_LEVEL"});
    root_ = daemon_->root();
    socket_ = daemon_->socket();
    shm_name_ = daemon_->shm_name();
  }

  // A second daemon of the same set-up, run to its end.
  Exit run(const std::vector<std::string>& args) { return daemon_->run(args); }

  std::optional<int> wait_exit() { return daemon_->wait_exit(); }
  std::string log_text() const { return daemon_->log_text(); }
  bool log_has(const std::string& text) const { return daemon_->log_has(text); }
  fs::path state_file() const { return daemon_->state_file(); }

  // A daemon that is serving: its socket answers and start-up has finished.
  pid_t start_serving() {
    // Spawns the daemon, then polls until one of two start-up log lines appears and a connection
    // succeeds. The probe connection is closed at once so that it doesn't stay among the daemon's
    // clients. A timeout fails the test but still returns the pid, so the caller goes on.
    daemon_->spawn();
    EXPECT_TRUE(wait_for([&] {
      if (!log_has("Auto-manage") && !log_has("Fresh install: skipping on_launch")) return false;
      const int fd = connect_to(socket_);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    })) << daemon_->output()
        << log_text();
    return daemon_->pid();
  }

  // Empty until SetUp fills it; the helpers above dereference it unchecked.
  std::optional<daemon_test::DaemonProcess> daemon_;
  fs::path root_;
  fs::path socket_;
  std::string shm_name_;
};

TEST_F(DaemonProcessTest, ServesSocketWithOpenModeAndCreatesRingOwnedByItsPid) {
  const pid_t pid = start_serving();

  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so this also checks
  // that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  auto ring = audio_ring::buffer::SharedMemoryRingBuffer::attach(shm_name_);
  ASSERT_TRUE(ring.has_value()) << ring.error().to_string();
  EXPECT_TRUE(ring->verify_magic());
  EXPECT_EQ(ring->get_creator_pid(), static_cast<std::uint32_t>(pid));
  // The upper 32 bits of the session id hold the creator's pid: for pid 1234 the id is 1234 * 2^32
  // plus a lower part, and the shift gives back 1234.
  EXPECT_EQ(ring->get_session_id() >> 32, static_cast<std::uint64_t>(pid));
  EXPECT_EQ(ring->get_sample_rate(), 48000u);
  EXPECT_EQ(ring->get_channel_count(), 2u);

  const int shm = ::shm_open(shm_name_.c_str(), O_RDONLY, 0);
  ASSERT_GE(shm, 0);
  struct stat shm_stat {};
  ::fstat(shm, &shm_stat);
  ::close(shm);
  EXPECT_EQ(static_cast<std::size_t>(shm_stat.st_size), audio_ring::buffer::kSharedSize);

  EXPECT_TRUE(log_has("Logging initialized: "));
  EXPECT_TRUE(log_has("Listening on socket: " + socket_.string()));
  EXPECT_TRUE(log_has("Created shared memory ring buffer for audio routing"));
  EXPECT_TRUE(log_has("Fresh install detected - deferring device selection"));
}

TEST_F(DaemonProcessTest, SecondDaemonOnSameSocketExitsAndLeavesFirstAndItsRingIntact) {
  const pid_t first = start_serving();
  auto ring = audio_ring::buffer::SharedMemoryRingBuffer::attach(shm_name_);
  ASSERT_TRUE(ring.has_value());
  // The session id and the socket's inode identify the first daemon's objects; both are compared
  // again once the second daemon has ended.
  const auto session = ring->get_session_id();
  struct stat before {};
  ASSERT_EQ(::lstat(socket_.c_str(), &before), 0);

  const Exit second = run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: Socket already in use by another daemon instance"), std::string::npos)
      << second.err;
  EXPECT_TRUE(log_has("Another daemon instance is already running at " + socket_.string()));

  // The live ring was neither replaced nor unlinked: attaching by name again
  // finds the first daemon's session.
  auto again = audio_ring::buffer::SharedMemoryRingBuffer::attach(shm_name_);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->get_session_id(), session);
  EXPECT_EQ(again->get_creator_pid(), static_cast<std::uint32_t>(first));

  struct stat after {};
  ASSERT_EQ(::lstat(socket_.c_str(), &after), 0);
  // The same inode shows that the socket file was not removed and bound anew under the same path,
  // which would cut new clients off from the first daemon.
  EXPECT_EQ(after.st_ino, before.st_ino);
  const int fd = connect_to(socket_);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(DaemonProcessTest, SigtermShutsDownInOrderRemovesSocketAndRing) {
  const pid_t pid = start_serving();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto code = wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << daemon_->output();

  const std::string log = log_text();
  const std::vector<std::string> steps{
      "SIGTERM \u2014 shutting down...", "Stopping background tasks...", "All background tasks stopped",
      "Stopping AudioOutput...",         "Saving daemon state...",       "Stopped daemon gracefully.",
  };
  // Each search starts where the previous match ended, so the steps must appear in this order,
  // though other lines may stand between them. The 28 characters of "Stopping background tasks..."
  // found at 200 make the next search start at 228.
  std::size_t at = 0;
  for (const auto& step : steps) {
    const auto found = log.find(step, at);
    // Must stop the test here: adding a length to npos would wrap round to a small offset.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = found + step.size();
  }
  // symlink_status does not follow links, so even a dangling link at this path would count as left
  // behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_TRUE(fs::exists(state_file()));
  // Cleared so that the ENOENT checked below can only come from this shm_open.
  errno = 0;
  EXPECT_LT(::shm_open(shm_name_.c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DaemonProcessTest, ThirtyThirdConnectionIsClosedAndLaterOneServedAfterADisconnect) {
  const pid_t pid = start_serving();
  (void)pid;
  std::vector<int> clients;
  for (int i = 0; i < 32; ++i) {
    const int fd = connect_to(socket_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  // The 32 permits are taken in accept order; wait until the daemon has
  // accepted them all by checking that a 33rd is turned away.
  const int extra = connect_to(socket_);
  // The connect itself succeeds even over the limit; the refusal shows only as the daemon closing
  // the connection.
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_by_peer(extra, 5000ms));
  ::close(extra);
  EXPECT_TRUE(wait_for([&] { return log_has("Connection limit reached (32), rejecting new connection"); }));

  // The 32 served ones stay open.
  EXPECT_FALSE(closed_by_peer(clients.front(), 50ms));

  ::close(clients.back());
  // Dropped from the list so that the final loop doesn't close this number again, which by then
  // may belong to another connection.
  clients.pop_back();
  // The daemon may take a moment to notice the disconnect, so turned-away attempts are retried. An
  // attempt counts as served when it stays open for 200ms.
  EXPECT_TRUE(wait_for([&] {
    const int fd = connect_to(socket_);
    if (fd < 0) return false;
    const bool served = !closed_by_peer(fd, 200ms);
    ::close(fd);
    return served;
  }));
  for (int fd : clients) ::close(fd);
}

TEST_F(DaemonProcessTest, LeftoverSocketFileIsReplacedButOtherFilesStopStartUp) {
  fs::create_directories(socket_.parent_path());
  {
    // A socket file nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
    // bind creates the socket file and closing the descriptor doesn't remove it, which leaves the
    // stale file this test needs.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  const pid_t pid = start_serving();
  EXPECT_TRUE(log_has("Removing stale socket at " + socket_.string()));
  ::kill(pid, SIGTERM);
  // An empty result doesn't equal 0, so this also fails if no exit code came back. The daemon must
  // be gone, and its socket file with it, before an ordinary file can be written at that path.
  ASSERT_EQ(wait_exit(), 0);

  // A user's file at the socket path is never deleted.
  { std::ofstream(socket_) << "precious"; }
  const Exit refused = run({});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: "), std::string::npos);
  EXPECT_NE(refused.err.find("not a socket"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(socket_), "precious");
  errno = 0;
  // The first daemon removed its ring on exit, so a ring found here would come from the refused
  // start.
  EXPECT_LT(::shm_open(shm_name_.c_str(), O_RDONLY, 0), 0);
}

TEST_F(DaemonProcessTest, ResetWithAndWithoutStateFile) {
  const Exit without = run({"--reset", "--socket", (root_ / "x.sock").string()});
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(without.out, "Cleared persisted state.\n");
  EXPECT_FALSE(fs::exists(root_ / "x.sock"));

  fs::create_directories(state_file().parent_path());
  { std::ofstream(state_file()) << R"({"settings":{}})"; }
  const Exit with = run({"--reset"});
  EXPECT_EQ(with.status, 0);
  EXPECT_EQ(with.out, "Cleared persisted state.\n");
  EXPECT_FALSE(fs::exists(state_file()));

  // Nothing of start-up ran.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_EQ(log_text(), "");

  // A state file that cannot be removed: the folder is read-only.
  if (::geteuid() != 0) {
    { std::ofstream(state_file()) << "{}"; }
    // Removing a file needs write permission on its folder, not on the file. Root bypasses that
    // check, hence the condition above.
    fs::permissions(state_file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const Exit failed = run({"--reset"});
    // Restored before the checks, so that the folder is writable again whatever they find.
    fs::permissions(state_file().parent_path(), fs::perms::owner_all);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
    EXPECT_TRUE(fs::exists(state_file()));
  }
}

TEST_F(DaemonProcessTest, CommandLine) {
  const Exit version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("kestrella-daemon 0.1.37"), std::string::npos) << version.out;

  // A short option, an unknown option and an option without its value: usage errors exit with 2,
  // unlike the 1 of a failed start or reset.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-s", "/x"}, {"--bogus"}, {"--socket"}}) {
    const Exit rejected = run(args);
    EXPECT_EQ(rejected.status, 2) << args.front();
    EXPECT_FALSE(rejected.err.empty());
  }
}

}  // namespace
