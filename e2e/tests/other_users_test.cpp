// Another local user (a child that drops to uid 65534) and careless clients
// of the same user against the real stack: they can neither crash, hear,
// steer nor block the user's audio. Every case checks what the device plays.

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrella_e2e/stack.hpp"
#include "kestrella_testing/other_user.hpp"
#include "platform/paths.h"

namespace {

using namespace kestrella_e2e;
namespace fs = std::filesystem;

using kestrella_testing::as_other_user;
using kestrella_testing::kOtherUser;
constexpr double kUsersTone = 440.0;
constexpr const char* kUsersSpeaker = "spk-a";

int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[16] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

std::size_t users_count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class OtherUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  }

  static StackOptions options() {
    auto speaker = [](const char* uid) {
      return Json{{"uid", uid},
                  {"name", std::string(uid) + " speaker"},
                  {"transport", "usb "},
                  {"channels", 2},
                  {"nominal_rate", 48000},
                  {"buffer_frames", 512}};
    };
    StackOptions o;
    o.host_config = Json{{"default_output", kUsersSpeaker},
                         {"capture_seconds", 4},
                         {"devices", Json::array({speaker(kUsersSpeaker), speaker("spk-b")})}};
    // The sanitizer holds freed memory back for a while; without that the
    // daemon's resident size shows what it keeps of a flood.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string asan = inherited != nullptr ? inherited : "";
    if (!asan.empty()) asan += ':';
    o.env.push_back("ASAN_OPTIONS=" + asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    return o;
  }

  void play() {
    stack.start_player({.bundle_id = "org.example.tone",
                        .app_name = {},
                        .frequency = kUsersTone,
                        .amplitude = 0.25,
                        .device = "io.kestrella.device",
                        .extra_args = {}});
  }

  bool audible(std::chrono::milliseconds limit = 20s) {
    return wait_until(
        [&] {
          const auto db = stack.tone_dbfs(kUsersSpeaker, kUsersTone, 0.25);
          return db && *db > -30;
        },
        limit);
  }

  // Audible now and for the whole of `span` (checked every 250 ms).
  bool stays_audible(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      const auto db = stack.tone_dbfs(kUsersSpeaker, kUsersTone, 0.25);
      if (!db || *db < -30) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }

  // The ring's object as the other user would name it.
  std::string ring_object() const {
    ::setenv("PLATFORM_ROOT", stack.root().c_str(), 1);
    std::string name = platform::map_shm_name("/kestrella_audio_ring");
    ::unsetenv("PLATFORM_ROOT");
    return name;
  }

  Stack stack{options()};
};

// Item 1: the ring. Another user cannot open it at all (so cannot shrink it,
// read the mix or write into it); a cleared consumer_ready (the one header
// write the audio server's side could still make) is set again; and an
// object another user left under the name stops the daemon with that uid
// instead of being reused.
TEST_F(OtherUsers, CannotOpenShrinkOrSquatTheRing) {
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  play();
  ASSERT_TRUE(audible()) << stack.daemon_log();

  const std::string object = ring_object();
  struct stat status {};
  ASSERT_EQ(::stat(("/dev/shm" + object).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the audio server runs as the daemon's user here: no group access";

  const int child = as_other_user([&] {
    for (const int flags : {O_RDWR, O_RDONLY}) {
      const int fd = ::shm_open(object.c_str(), flags, 0);
      if (fd >= 0) {
        (void)::ftruncate(fd, 0);
        return 1;
      }
      if (errno != EACCES) return 2;
    }
    if (::truncate(("/dev/shm" + object).c_str(), 0) == 0) return 3;
    if (::shm_unlink(object.c_str()) == 0) return 4;
    return 0;
  });
  EXPECT_EQ(child, 0) << "1: opened, 2: unexpected error, 3: truncated, 4: unlinked";
  EXPECT_TRUE(stays_audible(2s));
  EXPECT_TRUE(stack.daemon().running());
  EXPECT_TRUE(stack.host().running());

  // Clearing consumer_ready would have kept the audio silent for good.
  {
    const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const std::uint8_t cleared = 0;
    ASSERT_EQ(::pwrite(fd, &cleared, 1, 28), 1);
    ::close(fd);
  }
  EXPECT_TRUE(wait_until([&] { return stack.daemon_log_has("consumer_ready was cleared while the output runs"); }))
      << stack.daemon_log();
  EXPECT_TRUE(audible(5s));

  // The name held by another user's object: refused, naming the uid.
  stack.stop_daemon();
  ASSERT_EQ(as_other_user([&] {
              const int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
              if (fd < 0) return 1;
              ::fchmod(fd, 0666);
              return ::ftruncate(fd, 131'264) == 0 ? 0 : 1;
            }),
            0);
  (void)stack.start_daemon();
  const auto refused = stack.daemon().wait();
  ASSERT_TRUE(refused.has_value()) << "the daemon ran on another user's ring";
  EXPECT_NE(*refused, 0);
  EXPECT_NE(read_file(stack.daemon().err_path()).find("belongs to uid 65534"), std::string::npos)
      << read_file(stack.daemon().err_path());
  ASSERT_EQ(::stat(("/dev/shm" + object).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOtherUser) << "another user's object is left alone";

  ::shm_unlink(object.c_str());
  ASSERT_TRUE(stack.start_daemon());
  EXPECT_TRUE(audible(30s)) << stack.daemon_log();
}

// Item 2: squatting the socket path. The plug-in says nothing to a daemon
// of another user; the user's daemon names the uid that holds the path.
TEST_F(OtherUsers, ASquatterOnTheSocketLearnsNothingAndIsNamed) {
  // Like /tmp: anyone may create the socket path.
  fs::permissions(stack.root(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path socket = stack.socket();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(255);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    // Serve until killed: count every byte anyone sends to "the daemon".
    long received = 0;
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      timeval tv{0, 500'000};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buffer[4096];
      ssize_t n = 0;
      while ((n = ::read(client, buffer, sizeof buffer)) > 0) received += n;
      ::close(client);
      (void)!::write(report[1], &received, sizeof received);
    }
  }
  ::close(report[1]);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  ASSERT_TRUE(stack.start_host());
  play();
  EXPECT_TRUE(wait_until([&] { return stack.driver_log_has("Refusing daemon at"); }, 15s)) << stack.driver_log();
  EXPECT_NE(stack.driver_log().find("held by uid 65534"), std::string::npos);

  // The squatter accepts connections, so the path looks served at once;
  // what counts is that the user's daemon refuses to run on it.
  (void)stack.start_daemon();
  const auto status = stack.daemon().wait();
  ASSERT_TRUE(status.has_value()) << "the daemon kept running on a path another user holds";
  EXPECT_NE(*status, 0);
  const std::string err = read_file(stack.daemon().err_path());
  EXPECT_NE(err.find("held by another user: uid 65534"), std::string::npos) << err;

  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  long received = 0;
  long latest = 0;
  while (::read(report[0], &latest, sizeof latest) == sizeof latest) received = latest;
  ::close(report[0]);
  EXPECT_EQ(received, 0) << "the plug-in sent the squatter " << received << " bytes";

  // The squatter gone (its socket file removed), the user's daemon takes
  // the path and the plug-in links up.
  fs::remove(socket);
  ASSERT_TRUE(stack.start_daemon());
  EXPECT_TRUE(audible(45s)) << stack.daemon_log();
}

// Item 3: the shared log folder. Planted files, links, FIFOs and junk
// neither stop the daemon, nor get its lines, nor push its history out; a
// flood of refused connections is one line a minute; client text cannot
// forge a line; without any usable log file the daemon runs on.
TEST_F(OtherUsers, TheSharedLogFolderCannotStopReadOrEraseTheLog) {
  const fs::path logs = stack.log_dir();
  fs::permissions(logs, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(stack.root(), fs::perms::all | fs::perms::sticky_bit);
  const std::string today = utc_date();
  // Six days of the user's own history.
  for (int day = 1; day <= 6; ++day) {
    std::ofstream(logs / ("daemon.2026-01-0" + std::to_string(day) + ".log")) << "own history\n";
  }
  const fs::path victim = stack.root() / "victim";
  std::ofstream(victim) << "precious";
  ::chmod(victim.c_str(), 0666);
  ASSERT_EQ(as_other_user([&] {
              const std::string planted = (logs / ("daemon." + today + ".log")).string();
              const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
              if (fd < 0) return 1;
              ::fchmod(fd, 0666);
              (void)!::write(fd, "planted\n", 8);
              ::close(fd);
              for (int day = 1; day <= 7; ++day) {
                const std::string junk = (logs / ("daemon.2025-12-0" + std::to_string(day) + ".log")).string();
                const int j = ::open(junk.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (j < 0) return 2;
                ::close(j);
              }
              if (::symlink(victim.c_str(), (logs / ("driver." + today + ".log")).c_str()) != 0) return 3;
              if (::mkfifo((logs / ("ui." + today + ".log")).c_str(), 0666) != 0) return 4;
              return 0;
            }),
            0);

  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon()) << read_file(stack.daemon().err_path());
  play();
  ASSERT_TRUE(audible()) << stack.daemon_log();

  const fs::path own = logs / ("daemon." + today + ".1.log");
  ASSERT_TRUE(fs::exists(own));
  struct stat status {};
  ASSERT_EQ(::stat(own.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(read_file(logs / ("daemon." + today + ".log")), "planted\n") << "nothing of ours in their file";
  EXPECT_EQ(read_file(victim), "precious");
  for (int day = 1; day <= 7; ++day) {
    EXPECT_TRUE(fs::exists(logs / ("daemon.2025-12-0" + std::to_string(day) + ".log"))) << "their junk " << day;
  }
  for (int day = 1; day <= 6; ++day) {
    EXPECT_TRUE(fs::exists(logs / ("daemon.2026-01-0" + std::to_string(day) + ".log"))) << "own history " << day;
  }
  EXPECT_TRUE(fs::exists(logs / ("driver." + today + ".1.log"))) << "the plug-in writes beside the link";

  // The dump reads the daemon's own log, from the folder the daemon writes.
  {
    auto client = stack.client();
    const auto dump = client.request({{"command", "diagnostics"}}, 30s);
    ASSERT_TRUE(dump.has_value());
    const std::string text = dump->dump();
    EXPECT_NE(text.find("Listening on socket"), std::string::npos) << "no daemon log excerpt in the dump";
    EXPECT_EQ(text.find("planted"), std::string::npos) << "the dump showed another user's file";
  }

  // 2,000 refused connections: one line, with the count.
  const auto size_before = fs::file_size(own);
  const fs::path socket = stack.socket();
  ASSERT_EQ(as_other_user([&] {
              for (int i = 0; i < 2000; ++i) {
                const int fd = connect_unix(socket);
                if (fd >= 0) ::close(fd);
              }
              return 0;
            }),
            0);
  EXPECT_TRUE(wait_until([&] { return stack.daemon_log_has("Rejected connection from uid 65534"); }));
  std::this_thread::sleep_for(500ms);  // let the writer catch up before counting
  EXPECT_EQ(users_count_of(stack.daemon_log(), "Rejected connection from uid 65534"), 1u);

  // Client text: a line break cannot start a forged line, 100 KB are cut.
  {
    auto client = stack.client();
    const std::string forged = "NOPE\n2026-01-01T00:00:00.000000+00:00 ERROR kestrella_daemon: forged";
    ASSERT_TRUE(client.request({{"command", "setoutputdevice"}, {"device_uid", forged}}, 10s).has_value());
    ASSERT_TRUE(
        client.request({{"command", "setoutputdevice"}, {"device_uid", std::string(100'000, 'x')}}, 10s).has_value());
  }
  EXPECT_TRUE(wait_until([&] { return stack.daemon_log_has("NOPE\\n2026-01-01"); })) << stack.daemon_log();
  EXPECT_EQ(stack.daemon_log().find("\n2026-01-01T00:00:00.000000+00:00 ERROR"), std::string::npos);
  EXPECT_LT(fs::file_size(own) - size_before, 20'000u) << "flood and long text grew the log too much";
  EXPECT_TRUE(stays_audible(1s));
}

TEST_F(OtherUsers, ADaemonWithoutAUsableLogFolderRunsOnAndSaysSo) {
  fs::remove_all(stack.log_dir());
  std::ofstream(stack.log_dir()) << "not a folder";
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon()) << read_file(stack.daemon().err_path());
  EXPECT_NE(read_file(stack.daemon().err_path()).find("running without a log file"), std::string::npos);
  play();
  EXPECT_TRUE(audible()) << read_file(stack.daemon().err_path());
}

// The log folder held by another user, as a folder or as a link to one:
// its owner could delete or swap the user's logs, so neither the daemon nor
// the plug-in writes there. Both log into the private folder beside it
// (0700, the user's own), the daemon says so once, and the diagnostics read
// the log from there.
TEST_F(OtherUsers, ALogFolderOfAnotherUserIsPassedOverForAPrivateOne) {
  fs::permissions(stack.root(), fs::perms::all | fs::perms::sticky_bit);
  const std::string today = utc_date();
  struct Case {
    const char* name;
    std::function<void(Stack&)> plant;
    // Where the other user's folder really is.
    std::function<fs::path(Stack&)> theirs;
  };
  const Case cases[] = {
      {"their folder",
       [](Stack& s) {
         ASSERT_EQ(::chown(s.log_dir().c_str(), kOtherUser, kOtherUser), 0);
         fs::permissions(s.log_dir(), fs::perms::all | fs::perms::sticky_bit);
       },
       [](Stack& s) { return s.log_dir(); }},
      {"their link to their folder",
       [](Stack& s) {
         fs::remove_all(s.log_dir());
         const fs::path elsewhere = s.root() / "theirs";
         const fs::path link = s.log_dir();
         ASSERT_EQ(as_other_user([&] {
                     if (::mkdir(elsewhere.c_str(), 0777) != 0 || ::chmod(elsewhere.c_str(), 01777) != 0) return 1;
                     return ::symlink(elsewhere.c_str(), link.c_str()) == 0 ? 0 : 2;
                   }),
                   0);
       },
       [](Stack& s) { return s.root() / "theirs"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case on the fixture's tree, the second on a fresh one.
    std::unique_ptr<Stack> fresh;
    if (&c != &cases[0]) {
      fresh = std::make_unique<Stack>(options());
      fs::permissions(fresh->root(), fs::perms::all | fs::perms::sticky_bit);
    }
    Stack& s = fresh ? *fresh : stack;
    c.plant(s);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.start_host());
    ASSERT_TRUE(s.start_daemon()) << read_file(s.daemon().err_path());

    const fs::path own = s.root() / ("logs-" + std::to_string(::geteuid()));
    const fs::path daemon_file = own / ("daemon." + today + ".log");
    const fs::path driver_file = own / ("driver." + today + ".log");
    EXPECT_TRUE(wait_until([&] {
      return read_file(daemon_file).find("Listening on socket") != std::string::npos && fs::exists(driver_file);
    })) << read_file(s.daemon().err_path());
    struct stat status {};
    ASSERT_EQ(::lstat(own.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::geteuid());
    EXPECT_TRUE(fs::is_empty(c.theirs(s))) << "a log went into the other user's folder";
    const std::string log = read_file(daemon_file);
    EXPECT_EQ(users_count_of(log, "belongs to uid 65534"), 1u) << log;
    EXPECT_NE(log.find("logging to " + own.string() + " instead"), std::string::npos) << log;
    EXPECT_NE(log.find("Logging initialized: " + daemon_file.string()), std::string::npos) << log;
    EXPECT_NE(read_file(driver_file).find("belongs to uid 65534"), std::string::npos);

    auto client = s.client();
    const auto dump = client.request({{"command", "diagnostics"}}, 30s);
    ASSERT_TRUE(dump.has_value());
    EXPECT_NE(dump->dump().find("Listening on socket"), std::string::npos) << "no daemon log excerpt in the dump";
  }
}

// Both the log folder and the private one beside it made by another user:
// neither the daemon nor the plug-in writes a file into them. Each logs to
// standard error only, and its first line there names the owner of both
// folders and says so.
TEST_F(OtherUsers, LogFoldersAllOfAnotherUserLeaveTheLogsOnStandardError) {
  fs::permissions(stack.root(), fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(::chown(stack.log_dir().c_str(), kOtherUser, kOtherUser), 0);
  fs::permissions(stack.log_dir(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path own = stack.root() / ("logs-" + std::to_string(::geteuid()));
  ASSERT_EQ(as_other_user([&] { return ::mkdir(own.c_str(), 0777) == 0 && ::chmod(own.c_str(), 0777) == 0 ? 0 : 1; }),
            0);
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon()) << read_file(stack.daemon().err_path());
  play();
  EXPECT_TRUE(audible()) << read_file(stack.daemon().err_path());

  const std::string why = "belongs to uid 65534, not to this user (uid " + std::to_string(::geteuid()) +
                          ") or root, and " + own.string() + " belongs to uid 65534; logging to standard error only";
  EXPECT_TRUE(wait_until([&] { return read_file(stack.daemon().err_path()).find(why) != std::string::npos; }))
      << read_file(stack.daemon().err_path());
  EXPECT_TRUE(wait_until([&] { return read_file(stack.host().err_path()).find(why) != std::string::npos; }))
      << read_file(stack.host().err_path());
  // The lines themselves follow there.
  EXPECT_TRUE(wait_until([&] {
    return read_file(stack.daemon().err_path()).find("Listening on socket") != std::string::npos;
  })) << read_file(stack.daemon().err_path());
  EXPECT_TRUE(fs::is_empty(stack.log_dir())) << "a log went into the other user's folder";
  EXPECT_TRUE(fs::is_empty(own)) << "a log went into the other user's folder";
}

// Runs `argv` as `uid` (no supplementary groups) with `env`, its standard
// error into `err`; its exit status, or none when it ran past `limit`.
std::optional<int> run_as_user(uid_t uid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               const fs::path& err, std::chrono::milliseconds limit) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> vars;
  for (const auto& e : env) vars.push_back(const_cast<char*>(e.c_str()));
  vars.push_back(nullptr);
  const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out, STDERR_FILENO) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(255);
    }
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
  ::close(out);
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Anyone may create the fixed socket path first. A socket file nobody
// serves, or a plain file, that another user left in a sticky folder
// cannot be removed by the user's daemon: it stops, and its log and its
// last words name the owner instead of a bare "Operation not permitted".
// The user is a third uid here (root could remove the file).
TEST_F(OtherUsers, AFileOfAnotherUserOnTheSocketPathIsNamedByTheDaemon) {
  constexpr uid_t kUser = 65533;
  fs::permissions(stack.root(), fs::perms::all | fs::perms::sticky_bit);
  const fs::path socket = stack.socket();
  const fs::path logs = stack.root() / "user-logs";
  fs::create_directories(logs);
  ASSERT_EQ(::chown(logs.c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0700), 0);
  std::vector<std::string> env = stack.env();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("KESTRELLA_LOG_DIR="); });
  env.push_back("KESTRELLA_LOG_DIR=" + logs.string());
  auto log = [&] {
    std::string all;
    for (const auto& entry : fs::directory_iterator(logs)) all += read_file(entry.path());
    return all;
  };
  struct Case {
    const char* name;
    int (*plant)(const char* path);
    const char* what;
  };
  const Case cases[] = {
      {"a socket nobody serves",
       [](const char* path) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
         const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
         ::close(fd);
         return bound == 0 ? 0 : 1;
       },
       "a socket nobody serves"},
      {"a plain file",
       [](const char* path) {
         const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
         if (fd < 0) return 1;
         ::close(fd);
         return 0;
       },
       "not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(as_other_user([&] { return c.plant(socket.c_str()); }), 0);
    const fs::path err = stack.root() / "out/user-daemon.err";
    const auto status = run_as_user(kUser, {binaries::daemon().string()}, env, err, 30s);
    ASSERT_TRUE(status.has_value()) << "the daemon kept running on a path another user holds";
    EXPECT_EQ(*status, 1) << read_file(err);
    const std::string held = "Socket " + socket.string() + " is held by another user: uid 65534 (nobody) (";
    EXPECT_NE(read_file(err).find("Error: " + held + c.what), std::string::npos) << read_file(err);
    EXPECT_TRUE(wait_until([&] { return log().find(held + c.what) != std::string::npos; })) << log();
    EXPECT_NE(log().find("must be removed by that user or root"), std::string::npos) << log();
    struct stat left {};
    ASSERT_EQ(::lstat(socket.c_str(), &left), 0) << "their file was removed";
    EXPECT_EQ(left.st_uid, kOtherUser);
    ASSERT_EQ(as_other_user([&] { return ::unlink(socket.c_str()); }), 0);
  }
}

// Item 4: the plug-in's role and the connection slots. Another user is
// turned away at the door; a client of the same user is not the audio
// server and cannot register as the plug-in nor grow the daemon with
// streams; 32 idle clients do not keep the plug-in out.
TEST_F(OtherUsers, OnlyTheAudioServerActsAsThePluginAndAlwaysGetsASlot) {
  ASSERT_TRUE(stack.start_host());
  ASSERT_TRUE(stack.start_daemon());
  play();
  ASSERT_TRUE(audible()) << stack.daemon_log();

  const fs::path socket = stack.socket();
  EXPECT_EQ(as_other_user([&] {
              const int fd = connect_unix(socket);
              if (fd < 0) return 0;
              const char line[] = "{\"command\":\"driver_register\",\"driver_name\":\"x\",\"driver_version\":\"1\"}\n";
              (void)!::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
              char buffer[256];
              timeval tv{5, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
              const ssize_t n = ::read(fd, buffer, sizeof buffer);
              ::close(fd);
              return n > 0 ? 1 : 0;
            }),
            0)
      << "another user was served";

  auto impostor = stack.client();
  const auto registered = impostor.request(
      {{"command", "driver_register"}, {"driver_name", "KestrellaDriver"}, {"driver_version", "0.1.37"}});
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->value("status", ""), "err") << registered->dump();
  EXPECT_EQ(registered->value("message", ""), "Only the audio server may act as the driver");

  const long rss_before = rss_kb(stack.daemon().pid());
  const std::string long_id(100'000, '7');
  for (int i = 0; i < 3000; ++i) {
    const Json started{{"command", "driver_notify"},
                       {"event", {{"type", "audio_stream_started"}, {"pid", 40000 + i}, {"stream_id", long_id}}}};
    const auto reply = impostor.request(started, 10s);  // pushes in between are passed over
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->value("message", ""), "Only the audio server may act as the driver") << reply->dump();
  }
  const long rss_after = rss_kb(stack.daemon().pid());
  EXPECT_LT(rss_after - rss_before, 100 * 1024) << "daemon grew from " << rss_before << " kB to " << rss_after << " kB";
  EXPECT_TRUE(stays_audible(1s));

  // 32 idle clients of the user, then the audio server starts again: its
  // plug-in still gets a slot and the audio comes back.
  std::vector<LineClient> idle;
  for (int i = 0; i < 32; ++i) {
    auto c = LineClient::connect(socket);
    ASSERT_TRUE(c.has_value()) << i;
    idle.push_back(std::move(*c));
  }
  EXPECT_TRUE(wait_until([&] {
    const int extra = connect_unix(socket);
    if (extra < 0) return false;
    char b;
    timeval tv{1, 0};
    ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool closed = ::read(extra, &b, 1) == 0;
    ::close(extra);
    return closed;
  })) << "the 33rd client was not turned away";

  stack.stop_players();
  stack.hostctl({"quit"});
  stack.host().stop();
  ASSERT_TRUE(stack.start_host());
  play();
  EXPECT_TRUE(audible(40s)) << stack.daemon_log();
  EXPECT_TRUE(stack.daemon().running());
}

}  // namespace
