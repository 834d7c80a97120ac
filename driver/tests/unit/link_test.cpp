// The plug-in's link to the daemon against a scripted daemon on a real Unix
// socket: handshake, back-off, loss and reconnection, every push, the
// activity reporter and the senders that never wait.

#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_ring/buffer.hpp"
#include "fake_daemon/fake_daemon.hpp"
#include "kestrella_diagnostics/diagnostics.hpp"
#include "kestrella_driver/ipc/client.hpp"
#include "kestrella_driver/ipc/lifecycle.hpp"
#include "kestrella_driver/ipc/notifications.hpp"
#include "kestrella_driver/plugin/state/ring_buffer.hpp"
#include "kestrella_logging/logger.hpp"
#include "kestrella_logging/testing.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = kestrella_driver_protocol;
namespace ipc = kestrella_driver::ipc;
namespace ring_buffer = driver_test::state::ring_buffer;
namespace globals = driver_test::state::globals;
namespace activity = driver_test::state::activity;
namespace timing = driver_test::state::timing;
using driver_test::eventually;
using driver_test::FakeDaemon;
using driver_test::Notification;
using ipc::client::IpcClient;
using ipc::client::LinkConfig;
using N = proto::DriverNotification;
using Msg = proto::DriverMessage;

kestrella_core::AppSettings settings(float gain, bool mute) {
  kestrella_core::AppSettings s;
  s.gain = gain;
  s.mute = mute;
  return s;
}

// Wraps a response in the protocol's success envelope and renders it as JSON, giving a line a
// scripted daemon can send as its reply.
std::string ok_line(proto::DriverResponse response) {
  return kestrella_core::Response::ok(response.to_value()).to_json();
}

// Base fixture that puts one link and one scripted daemon on a private socket. Tests script the
// daemon first and then connect, or connect with no daemon to watch the retries. The callbacks
// handed to the link run while the test body goes on, so what they record is guarded by mutex_ and
// read through the copying accessors.
class LinkTest : public ::testing::Test {
 protected:
  // The plug-in's state lives in namespace-level globals that outlast a test, so it is put back to
  // a known start here as well as in TearDown.
  void SetUp() override {
    driver_test::reset_plugin();
    ring_buffer::detach_ring_buffer();
    ring_buffer::DAEMON_PID = 0;
    ring_buffer::IO_RUNNING_FOR_RECONNECT = false;
    static int counter = 0;
    // The process id and a running counter keep parallel runs and successive tests apart. The
    // counter is incremented here, before the ring name uses it: the first test gets directory
    // klink-<pid>-0 and ring /klink_<pid>_1.
    dir_ = fs::temp_directory_path() / ("klink-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    socket_ = (dir_ / "d.sock").string();
    ring_name_ = "/klink_" + std::to_string(getpid()) + "_" + std::to_string(counter);
    // Takes the place of the real back-off sleep, so a 30-second delay costs the test 2 ms. It
    // records the attempt counter as it stands when the link goes to sleep, together with the
    // delay asked for.
    config_.backoff_sleep = [this](std::chrono::seconds delay) {
      {
        std::lock_guard lock(mutex_);
        backoffs_.emplace_back(kestrella_diagnostics::ipc::IPC_RECONNECT_ATTEMPTS.load(), delay.count());
      }
      // The pause is taken after the lock is released, so backoffs() is not held up, and it keeps
      // the retry loop from spinning at full speed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
  }
  // The link is stopped explicitly because its callbacks use mutex_, backoffs_ and
  // connected_pids_. These are declared after client_ and so are destroyed before it. The daemon
  // goes only after the link has stopped.
  void TearDown() override {
    if (client_) client_->stop();
    daemon_.reset();
    ring_.reset();
    ring_buffer::use_ring_name_for_tests("");
    ring_buffer::detach_ring_buffer();
    driver_test::reset_plugin();
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A failed ASSERT returns from this helper only. The failure is recorded, but the calling test
  // body carries on.
  void start_daemon(FakeDaemon::Script script) {
    daemon_ = std::make_unique<FakeDaemon>(socket_, std::move(script));
    ASSERT_TRUE(daemon_->listening());
  }
  // The product's on-connected step: attach the daemon's ring.
  void connect(bool attach_ring = false) {
    // attach_ring is captured by value because the callback can run after connect() has returned
    // and its parameter is gone.
    std::optional<ipc::client::OnConnected> on_connected = [this, attach_ring](std::uint32_t pid) {
      {
        // The inner scope releases the lock before the ring is attached, so connected_pids() stays
        // available during the attachment.
        std::lock_guard lock(mutex_);
        connected_pids_.push_back(pid);
      }
      if (attach_ring) ring_buffer::attach_ring_buffer(pid);
    };
    // Returns without waiting for a handshake, which is why tests can call it with no daemon
    // listening. The link writes what it learns into the cache given here, and tests observe it
    // through cache_.
    client_ = IpcClient::connect(socket_, on_connected, cache_, config_);
  }
  void connect_and_wait(bool attach_ring = false) {
    connect(attach_ring);
    ASSERT_TRUE(eventually([&] { return client_->is_connected(); }));
  }
  // Call this before connecting with attach_ring set: the on-connected callback attaches by the
  // name installed here, so the ring has to exist by then. The ring stays owned by the fixture
  // until TearDown.
  void create_ring() {
    auto ring = audio_ring::buffer::SharedMemoryRingBuffer::create(ring_name_);
    ASSERT_TRUE(ring) << ring.error().to_string();
    ring_.emplace(std::move(*ring));
    ring_buffer::use_ring_name_for_tests(ring_name_);
  }
  // Returns a copy taken under the lock, since the link may append another entry while the test is
  // comparing.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> backoffs() {
    std::lock_guard lock(mutex_);
    return backoffs_;
  }
  std::vector<std::uint32_t> connected_pids() {
    std::lock_guard lock(mutex_);
    return connected_pids_;
  }
  // Pushes a notification and waits until `done` holds.
  template <class Pred>
  bool push_until(const N& n, Pred done) {
    // When the push itself fails, the result is false at once, without waiting for the condition.
    return daemon_->push(n) && eventually(done);
  }
  template <class T>
  std::size_t count_of() {
    // The count includes messages from earlier in the test, so tests that send several requests
    // compare it with a value taken beforehand.
    return daemon_->messages_of<T>().size();
  }

  fs::path dir_;
  std::string socket_;
  std::string ring_name_;
  // Change this before connect(), which hands it to the link. SetUp has already installed the
  // recording back-off.
  LinkConfig config_;
  ipc::cache::SettingsCache cache_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<IpcClient> client_;
  std::optional<audio_ring::buffer::SharedMemoryRingBuffer> ring_;
  // Guards backoffs_ and connected_pids_, both of which are filled from the link's callbacks.
  std::mutex mutex_;
  // One (attempt number, delay in seconds) pair for each back-off sleep, in order.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> backoffs_;
  std::vector<std::uint32_t> connected_pids_;
};

// ---- connection and handshake ----

TEST_F(LinkTest, RegistersThenQueriesAllAndTakesTheDaemonsState) {
  // The plug-in's values differ from the daemon's on purpose. The register line must carry 0.75
  // and true, and afterwards the globals must hold the daemon's 0.5 and false, so a value taken
  // from the wrong side shows.
  globals::MASTER_VOLUME = 0.75f;
  globals::MASTER_MUTE = true;
  start_daemon({.daemon_pid = 4242,
                .master_volume = 0.5f,
                .master_mute = false,
                .is_system_sleeping = true,
                .native_sample_rate = false,
                .settings = {{501, settings(0.5f, false)}, {622, settings(1.5f, true)}}});
  connect_and_wait();

  const auto lines = daemon_->lines();
  // Guards the indexing below. It asks for at least two lines, because the order of the first two
  // is what matters here.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"command":"driver_register","driver_name":"KestrellaDriver","driver_version":"0.1.37",)"
                      R"("master_volume":0.75,"master_mute":true})");
  EXPECT_EQ(lines[1], R"({"command":"driver_query_all"})");

  EXPECT_EQ(cache_.len(), 2u);
  EXPECT_EQ(cache_.try_get(501)->gain, 0.5f);
  EXPECT_TRUE(cache_.try_get(622)->mute);
  EXPECT_EQ(globals::MASTER_VOLUME.load(), 0.5f);
  EXPECT_FALSE(globals::MASTER_MUTE.load());
  EXPECT_TRUE(globals::SYSTEM_SLEEPING.load());
  EXPECT_FALSE(timing::NATIVE_SAMPLE_RATE_MODE.load());
  EXPECT_EQ(client_->daemon_pid(), 4242u);
  // The on-connected callback ran exactly once and received the pid from the registration reply.
  EXPECT_EQ(connected_pids(), std::vector<std::uint32_t>{4242});
  EXPECT_TRUE(daemon_->events_of<proto::DriverEvent::ClientList>().empty()) << "no clients, no client list";
  EXPECT_TRUE(backoffs().empty()) << "the first attempt is immediate";
}

// A registration reply that yields no pid does not end the handshake: the settings query still
// follows and the link still counts as connected. Only the pid stays unknown, and the on-connected
// callback, which needs one, is not called.
TEST_F(LinkTest, RegistrationRepliesThatAreNotARegisterLeaveThePidUnknown) {
  struct Case {
    const char* name;
    std::vector<std::string> reply;
    std::optional<std::uint32_t> pid;
  };
  // Used in the last case, where a snapshot line and a push precede it. The link must read past
  // both and still take pid 77 from this line.
  const std::string good = ok_line(
      proto::DriverResponse{proto::DriverResponse::Register{true, "KestrellaDriver", 77, 1.0f, false, false, true}});
  const std::vector<Case> cases = {
      {"error envelope", {kestrella_core::Response::err("registration refused").to_json()}, std::nullopt},
      {"wrong shape", {ok_line(proto::DriverResponse{proto::DriverResponse::Notify{true}})}, std::nullopt},
      {"lines before the reply are skipped",
       {R"({"type":"snapshot","apps":[]})", N{N::AllSettingsReset{}}.to_json(), good},
       77},
  };
  // Every case gets its own daemon and link, and both are torn down at the end of the round
  // because the next daemon listens on the same socket path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_daemon({.daemon_pid = 77, .settings = {{501, settings(0.25f, false)}}});
    daemon_->answer("driver_register", c.reply);
    // Starting from an empty cache proves that the 0.25 checked below was fetched in this round
    // and is not left over from the previous one.
    cache_ = ipc::cache::SettingsCache();
    connected_pids_.clear();
    connect_and_wait();
    EXPECT_EQ(cache_.try_get(501)->gain, 0.25f) << "the settings are fetched all the same";
    EXPECT_EQ(client_->daemon_pid(), c.pid);
    // With a pid the callback ran once, without one not at all.
    EXPECT_EQ(connected_pids().size(), c.pid ? 1u : 0u);
    client_->stop();
    client_.reset();
    daemon_.reset();
  }
}

// Bytes that arrive behind the handshake's last reply have to be kept for the push handling. The
// daemon sends this push once, so if the link threw away the rest of its read buffer, the entry
// would not appear.
TEST_F(LinkTest, APushInTheSameReadAsTheReplyIsHandled) {
  start_daemon({.daemon_pid = 1});
  // The reply and a push leave the daemon in one write.
  daemon_->answer("driver_query_all", {ok_line(proto::DriverResponse{proto::DriverResponse::Query{}}),
                                       N{N::SettingsUpdated{777, settings(0.25f, true)}}.to_json()});
  connect();
  // The query reply itself is empty, so an entry for 777 can only come from the push.
  ASSERT_TRUE(eventually([&] { return cache_.try_get(777).has_value(); }));
  EXPECT_EQ(cache_.try_get(777)->gain, 0.25f);
}

// The delay doubles from one second and is capped: 1, 2, 4, 8, 16, then 30 in place of 32. Being
// refused a connection and being cut off during the handshake count alike as failed attempts.
TEST_F(LinkTest, FailedAttemptsBackOffUpToThirtySeconds) {
  // The first sleep already shows attempt 2, because the counter names the attempt that follows
  // the sleep. Attempt 1 was made without any delay.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {{2, 1},  {3, 2},  {4, 4},  {5, 8},
                                                                         {6, 16}, {7, 30}, {8, 30}, {9, 30}};
  // Both rounds expect the same list, so a new link must start its numbering and its delays from
  // the beginning.
  for (const bool daemon_hangs_up : {false, true}) {
    SCOPED_TRACE(daemon_hangs_up ? "daemon hangs up before replying" : "no daemon");
    backoffs_.clear();
    if (daemon_hangs_up) {
      start_daemon({.daemon_pid = 1});
      daemon_->answer("driver_register", {FakeDaemon::HANG_UP});
    }
    connect();
    ASSERT_TRUE(eventually([&] { return backoffs().size() >= 8; }));
    const auto seen = backoffs();
    // The link keeps retrying while the test looks, so only the first eight entries are compared.
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 8), expected) << "(attempt number, delay in seconds)";
    EXPECT_FALSE(client_->is_connected());
    if (daemon_hangs_up) {
      // Eight sleeps follow eight failed attempts, and in this round each of them did reach the
      // daemon before being cut off.
      EXPECT_GE(daemon_->connections(), 8);
    }
    client_->stop();
    client_.reset();
    daemon_.reset();
  }
}

// After a link that had worked, the count starts over: the first sleep is recorded as {1, 1},
// whereas a failed first attempt records {2, 1}.
TEST_F(LinkTest, ALostConnectionIsRetriedAfterOneSecondAsAttemptOne) {
  struct Case {
    const char* name;
    std::function<void(FakeDaemon&)> lose;
  };
  // The second case does nothing to the connection. Silence alone has to end it once io_timeout
  // has passed.
  const std::vector<Case> cases = {
      {"daemon closes the socket", [](FakeDaemon& d) { d.close_connection(); }},
      {"daemon goes silent", [](FakeDaemon&) {}},
  };
  // Shortened so that the silent case is noticed within 300 ms.
  config_.io_timeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backoffs_.clear();
    start_daemon({.daemon_pid = 9});
    connect_and_wait();
    c.lose(*daemon_);
    // is_connected() may still be true from the first connection, so the second handshake is what
    // proves a reconnection.
    ASSERT_TRUE(eventually([&] { return daemon_->handshakes() >= 2 && client_->is_connected(); }));
    ASSERT_FALSE(backoffs().empty());
    // Only the first entry is checked, because in the silent case the new link times out as well
    // and adds further entries.
    EXPECT_EQ(backoffs().front(), (std::pair<std::uint32_t, std::uint64_t>{1, 1}));
    EXPECT_EQ(client_->daemon_pid(), 9u);
    client_->stop();
    client_.reset();
    daemon_.reset();
  }
}

// Any traffic from the daemon within io_timeout keeps the link alive. A keepalive goes out every
// 100 ms against a 300 ms timeout.
TEST_F(LinkTest, KeepalivesHoldAnIdleLinkOpen) {
  config_.io_timeout = std::chrono::milliseconds(300);
  start_daemon({.daemon_pid = 9});
  connect_and_wait();
  // 1200 ms is four timeouts, long enough for an unfed link to have been lost.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(daemon_->push(N{N::Keepalive{}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The connection count reveals a loss followed by a quick reconnection, which is_connected()
  // alone would hide.
  EXPECT_EQ(daemon_->connections(), 1);
  EXPECT_TRUE(client_->is_connected());
}

// Clients and running IO are set up before the link exists, so the daemon can learn of them only
// from what the link sends after its handshake.
TEST_F(LinkTest, ReconnectionReannouncesClientsAndAsksForOutputWhileIoRuns) {
  driver_test::state::add_client(501);
  driver_test::state::add_client(622);
  ring_buffer::IO_RUNNING_FOR_RECONNECT = true;
  start_daemon({.daemon_pid = 5});
  connect_and_wait();
  // The output request is the last of the four lines to arrive, so waiting for it means the client
  // list has been received as well.
  ASSERT_TRUE(eventually([&] { return count_of<Msg::DriverRequestAudioOutput>() == 1; }));
  const auto lines = daemon_->lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2],
            R"({"command":"driver_notify","event":{"type":"client_list","clients":[[501,"1000"],[622,"1001"]]}})");
  EXPECT_EQ(lines[3], R"({"command":"driver_request_audio_output","device_uid":null})");
}

// ---- pushes ----

class PushTest : public LinkTest {
 protected:
  // The base set-up comes first because it resets the plug-in, which is then initialised against a
  // host that records property notifications. No link is opened here; each test connects when its
  // own state is ready.
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(driver_test::state::initialize_plugin(host_.ref()));
    driver_test::state::PLUGIN_STATE().write()->create_device();
    // The daemon claims this process's pid because the rings are created by this process, and
    // attaching checks the creator against the daemon's pid.
    start_daemon({.daemon_pid = std::uint32_t(getpid())});
  }
  // Pushes a notification and gathers the host's property changes in batches until the expected
  // number has come. On a timeout it returns what it has, so the caller's comparison fails and
  // prints the difference. It does not wait for surplus changes beyond the expected number.
  std::vector<Notification> changes_after(const N& n, std::size_t expected) {
    std::vector<Notification> seen;
    daemon_->push(n);
    eventually([&] {
      auto more = host_.take();
      seen.insert(seen.end(), more.begin(), more.end());
      return seen.size() >= expected;
    });
    return seen;
  }
  // Destroyed before the base fixture's members, which is one more reason for TearDown to stop the
  // link explicitly.
  driver_test::RecordingHost host_;
};

// Object id of the device. The expected notifications below also use 4 for the output stream, 5
// for the volume control and 6 for the mute control.
constexpr AudioObjectID DEV = 2;

TEST_F(PushTest, SettingsPushesReachTheCacheAndTheClientsCachedValues) {
  connect_and_wait();
  // Two clients of 501 and one of 622, each with a gain the IO cycle cached.
  activity::register_client_id(7, 501);
  // Two slots share pid 501 so that a removal has to find each client of the process and not just
  // the first match.
  activity::register_client_id(8, 501);
  activity::register_client_id(9, 622);
  for (std::size_t slot : {7u, 8u, 9u}) activity::CLIENT_CACHED_GAIN[slot].value = 0.3f;

  ASSERT_TRUE(
      push_until(N{N::SettingsUpdated{501, settings(0.5f, true)}}, [&] { return cache_.try_get(501).has_value(); }));
  EXPECT_EQ(cache_.try_get(501)->gain, 0.5f);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[7].value.load(), 0.3f) << "the IO cycle picks new settings up itself";

  // Removing the settings of 501 puts slots 7 and 8 back to unity, while slot 9 belongs to 622 and
  // keeps its 0.3.
  ASSERT_TRUE(push_until(N{N::SettingsRemoved{501}}, [&] { return !cache_.try_get(501).has_value(); }));
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[7].value.load(), 1.0f);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[8].value.load(), 1.0f);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[9].value.load(), 0.3f);

  // Placed in the cache directly so that the reset has something to clear. The scripted daemon
  // holds no settings, so its answer to the query that the reset triggers is empty.
  cache_.insert(622, settings(2.0f, false));
  ASSERT_TRUE(push_until(N{N::AllSettingsReset{}}, [&] { return cache_.len() == 0; }));
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[9].value.load(), 1.0f);
}

// A reset means the cache can no longer be trusted (the daemon's channel to
// the plug-in lagged, or every setting changed at once): the plug-in asks for
// all settings again, keeps playing with what it has until the answer (a
// muted application stays muted), and then takes the answer whole. The
// answer is told from other replies by its shape, and a reset while it is
// outstanding asks nothing more.
TEST_F(PushTest, AResetAsksForAllSettingsAgainAndTheAnswerReplacesTheCache) {
  connect_and_wait();
  activity::register_client_id(7, 501);
  activity::register_client_id(9, 622);
  activity::CLIENT_CACHED_GAIN[7].value = 0.5f;
  activity::CLIENT_CACHED_GAIN[9].value = 0.3f;
  ASSERT_TRUE(
      push_until(N{N::SettingsUpdated{501, settings(0.5f, true)}}, [&] { return cache_.try_get(501).has_value(); }));
  ASSERT_TRUE(
      push_until(N{N::SettingsUpdated{622, settings(0.3f, false)}}, [&] { return cache_.try_get(622).has_value(); }));
  // Taken as a baseline so that the checks below count only the queries caused by resets.
  const std::size_t handshake_queries = count_of<Msg::DriverQueryAll>();

  daemon_->answer("driver_query_all", {});  // held back for now
  ASSERT_TRUE(daemon_->push(N{N::AllSettingsReset{}}));
  ASSERT_TRUE(eventually([&] { return count_of<Msg::DriverQueryAll>() == handshake_queries + 1; }));
  // Arrives while the first query is still unanswered, so it must not cause a second one.
  ASSERT_TRUE(daemon_->push(N{N::AllSettingsReset{}}));
  // A successful reply of another kind, followed by an error reply. Neither has the shape of a
  // query answer, so the link must go on waiting and leave the cache alone.
  ASSERT_TRUE(daemon_->push_line(ok_line(proto::DriverResponse{proto::DriverResponse::Notify{true}})));
  ASSERT_TRUE(daemon_->push_line(kestrella_core::Response::err("not the answer").to_json()));
  // A push behind them shows they have been read.
  ASSERT_TRUE(
      push_until(N{N::SettingsUpdated{999, settings(0.1f, false)}}, [&] { return cache_.try_get(999).has_value(); }));
  EXPECT_EQ(count_of<Msg::DriverQueryAll>(), handshake_queries + 1) << "one query for both resets";
  // Until the answer comes the cache still holds 501, 622 and 999, and 501 is still muted.
  ASSERT_TRUE(cache_.try_get(501).has_value()) << "emptied before the answer came";
  EXPECT_TRUE(cache_.try_get(501)->mute);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[9].value.load(), 0.3f);

  // The answer: 501 changed while the link lagged, 622 and 999 are gone.
  ASSERT_TRUE(
      daemon_->push_line(ok_line(proto::DriverResponse{proto::DriverResponse::Query{{{501, settings(0.8f, false)}}}})));
  // The size falls from three entries to one, which shows that the answer replaces the cache and
  // is not merged into it.
  ASSERT_TRUE(eventually([&] { return cache_.len() == 1; }));
  EXPECT_EQ(cache_.try_get(501)->gain, 0.8f);
  EXPECT_FALSE(cache_.try_get(501)->mute);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[9].value.load(), 1.0f) << "a process no longer listed plays at unity";
  // Slot 7 keeps 0.5 although the answer says 0.8: only clients of processes missing from the
  // answer are touched here.
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[7].value.load(), 0.5f) << "the IO cycle picks up listed ones itself";

  // With the answer in, the next reset asks again.
  daemon_->answer("driver_query_all",
                  {ok_line(proto::DriverResponse{proto::DriverResponse::Query{{{501, settings(0.25f, true)}}}})});
  ASSERT_TRUE(
      push_until(N{N::AllSettingsReset{}}, [&] { return cache_.try_get(501) && cache_.try_get(501)->gain == 0.25f; }));
  // One query for the first two resets together and one for this reset. It also shows that the
  // wait ended with the earlier answer.
  EXPECT_EQ(count_of<Msg::DriverQueryAll>(), handshake_queries + 2);
}

// Fault: at the plug-in's own level (debug) every settings push wrote a
// line: a client sending 10,000 "set" a second grew the log by 52 MB in
// 20 s. Then every reset of all settings (which a client can send in a
// loop) wrote two, and every hundredth push a sampled one. A flood of any
// of them now writes at most one count line in ten seconds.
TEST_F(PushTest, FloodedPushesAndResetsWriteAtMostACountLineAtTheDefaultLevel) {
  // Static so that the captureless lambda below can read it. With time standing still, the whole
  // flood falls into a single ten-second window, which is why one line of each kind is the limit.
  static std::chrono::system_clock::time_point frozen;
  frozen = std::chrono::system_clock::now();
  kestrella_logging::testing::set_clock([] { return frozen; });
  // Holds the last 64 lines. That is plenty when the limits are kept, and in a real flood the
  // lines beyond the starting index would still exceed them.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  // The loggers are shared by the whole process, so each one's level is remembered and restored
  // after the flood.
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> listened;
  for (const char* target : {"kestrella_driver::ipc::notifications", "kestrella_diagnostics::ipc"}) {
    const auto logger = kestrella_logging::logger(target);
    listened.emplace_back(logger, logger->level());
    logger->set_level(spdlog::level::debug);
    logger->sinks().push_back(sink);
  }
  // An empty slot means there is no connection to query over, so each reset empties the cache
  // directly. The handler is called on the test's own thread and no link is running, so everything
  // has been logged by the time the loop ends.
  const auto unlinked = std::make_shared<ipc::transport::WriteStreamSlot>();
  ipc::notifications::SettingsResync resync;
  // Past the first few messages of the process, which have lines of their own.
  for (int i = 0; i < 5; ++i) {
    ipc::notifications::handle_notification(N{N::SettingsRemoved{1}}, cache_, unlinked, resync);
  }
  // Lines up to here belong to the warm-up and are left out of the count.
  const auto before = sink->last_formatted().size();
  // 300 rounds of three messages make 900. One sampled line per hundred would already give nine.
  for (std::uint32_t pid = 1; pid <= 300; ++pid) {
    ipc::notifications::handle_notification(N{N::SettingsUpdated{pid, settings(0.5f, false)}}, cache_, unlinked,
                                            resync);
    ipc::notifications::handle_notification(N{N::SettingsRemoved{pid}}, cache_, unlinked, resync);
    ipc::notifications::handle_notification(N{N::AllSettingsReset{}}, cache_, unlinked, resync);
  }
  // The sink, the levels and the clock are put back before any check, so a failure leaves nothing
  // altered for later tests.
  for (auto& [logger, level] : listened) {
    logger->sinks().pop_back();
    logger->set_level(level);
  }
  kestrella_logging::testing::set_clock(nullptr);
  const auto lines = sink->last_formatted();
  std::size_t resets = 0, samples = 0;
  // Only the two kinds of count line are accepted. Any other line written during the flood is
  // itself a failure.
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (lines[i].find("All settings reset (") != std::string::npos)
      ++resets;
    else if (lines[i].find("DIAG-IPC: RECV #") != std::string::npos)
      ++samples;
    else
      ADD_FAILURE() << lines[i];
  }
  EXPECT_LE(resets, 1u);
  EXPECT_LE(samples, 1u);
  EXPECT_EQ(cache_.len(), 0u);
}

// Without a link to ask over, the reset empties the cache and every client
// plays at unity until the reconnection's own query fills it again.
TEST_F(PushTest, AResetWithNoLinkToAskOverEmptiesTheCache) {
  activity::register_client_id(7, 501);
  activity::CLIENT_CACHED_GAIN[7].value = 0.5f;
  cache_.insert(501, settings(0.5f, true));
  const auto unlinked = std::make_shared<ipc::transport::WriteStreamSlot>();
  ipc::notifications::SettingsResync resync;
  ipc::notifications::handle_notification(N{N::AllSettingsReset{}}, cache_, unlinked, resync);
  EXPECT_EQ(cache_.len(), 0u);
  EXPECT_EQ(activity::CLIENT_CACHED_GAIN[7].value.load(), 1.0f);
  // No query went out, so none may be marked as outstanding. Otherwise the next reset would wait
  // for an answer that is not coming and ask for nothing.
  EXPECT_FALSE(resync.awaiting());
}

// The host caches property values, so each change has to be announced on the device and on the
// matching control object.
TEST_F(PushTest, MasterVolumeAndMutePushesChangeTheDeviceAndTellTheHost) {
  connect_and_wait();
  // Drops whatever the handshake announced, so that only the pushes below are compared.
  host_.take();
  EXPECT_EQ(changes_after(N{N::VolumeSync{0.25f}}, 2),
            (std::vector<Notification>{{DEV, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput},
                                       {5, kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeOutput}}));
  EXPECT_EQ(globals::MASTER_VOLUME.load(), 0.25f);
  EXPECT_EQ(changes_after(N{N::MuteSync{true}}, 2),
            (std::vector<Notification>{{DEV, kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput},
                                       {6, kAudioBooleanControlPropertyValue, kAudioObjectPropertyScopeOutput}}));
  EXPECT_TRUE(globals::MASTER_MUTE.load());
  // Waking the applications re-announces both without changing either.
  EXPECT_EQ(changes_after(N{N::RequestWakeApps{}}, 4).size(), 4u);
  EXPECT_EQ(globals::MASTER_VOLUME.load(), 0.25f);
  EXPECT_TRUE(globals::MASTER_MUTE.load());
  // A forced re-initialisation announces the device alive twice.
  EXPECT_EQ(changes_after(N{N::RequestForceReinitApps{}}, 2),
            (std::vector<Notification>{{DEV, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal},
                                       {DEV, kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal}}));
}

TEST_F(PushTest, SleepPausesAndWakeResumesAndReattachesTheRing) {
  create_ring();
  connect_and_wait(/*attach_ring=*/true);
  ASSERT_TRUE(eventually([] { return ring_buffer::get_ring_buffer_session_info().attached; }));
  ASSERT_TRUE(push_until(N{N::SystemWillSleep{}}, [] { return globals::SYSTEM_SLEEPING.load(); }));
  // Detached by hand so that the wake has something to do: the ring being attached again can then
  // only come from the wake.
  ring_buffer::detach_ring_buffer();
  // Remembered because a wake must raise the seed, which is how the host learns that the device's
  // clock starts a new timeline.
  const auto seed = timing::FORMAT_STATE.load(timing::FormatTimingState::SEED);
  ASSERT_TRUE(push_until(N{N::SystemDidWake{}}, [] { return ring_buffer::get_ring_buffer_session_info().attached; }));
  EXPECT_FALSE(globals::SYSTEM_SLEEPING.load());
  EXPECT_GT(timing::FORMAT_STATE.load(timing::FormatTimingState::SEED), seed) << "the clock re-anchored";
}

// The reply says whether a new attachment was made, not whether a ring is attached: an attachment
// that is still valid answers false and stays in place.
TEST_F(PushTest, RingReattachRequestsAnswerWithTheRealOutcome) {
  create_ring();
  connect_and_wait(/*attach_ring=*/true);
  ASSERT_TRUE(eventually([] { return ring_buffer::get_ring_buffer_session_info().attached; }));
  const auto me = std::uint32_t(getpid());
  struct Case {
    const char* name;
    bool detach_first;
    std::uint32_t daemon_pid;
    bool reattached;
    bool attached_after;
  };
  // The order matters, because each case starts from the state the last one left. The second
  // leaves the ring attached, so the third shows that a request naming another daemon pid also
  // drops the existing attachment.
  const std::vector<Case> cases = {
      {"attached ring of that daemon: validated, nothing to do", false, me, false, true},
      {"no ring attached: attached afresh", true, me, true, true},
      {"ring created by another process: refused", false, me + 1, false, false},
  };
  // The daemon names its pid in each request. Using me + 1 stands for a daemon that did not create
  // this ring.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.detach_first) ring_buffer::detach_ring_buffer();
    const auto before = count_of<Msg::RingBufferReattached>();
    daemon_->push(N{N::RequestReattachRingBuffer{c.daemon_pid}});
    ASSERT_TRUE(eventually([&] { return count_of<Msg::RingBufferReattached>() == before + 1; }));
    EXPECT_EQ(daemon_->messages_of<Msg::RingBufferReattached>().back().reattached, c.reattached);
    EXPECT_EQ(ring_buffer::get_ring_buffer_session_info().attached, c.attached_after);
  }
}

// Each case starts from the format the previous one left. After the switch to 256 frames, the
// rejected 22050 Hz request must leave 48000/256 standing, and the last case then changes only
// rate and channels.
TEST_F(PushTest, FormatSyncsAreAppliedOrRejectedAndAnswered) {
  connect_and_wait();
  host_.take();
  using kestrella_core::audio::BitDepth;
  const proto::AudioFormat current{48000, 512, BitDepth::Float32, 2};
  const proto::AudioFormat smaller_buffer{48000, 256, BitDepth::Float32, 2};
  const proto::AudioFormat invalid{22050, 512, BitDepth::Float32, 2};
  const proto::AudioFormat mono_44k{44100, 256, BitDepth::Float32, 1};

  const auto addr = [](AudioObjectID o, AudioObjectPropertySelector s, AudioObjectPropertyScope sc) {
    return Notification{o, s, sc};
  };
  // Announced with every accepted change, even when only the buffer size differs. The order
  // counts, since the recorded list is compared element by element.
  const std::vector<Notification> rate_group = {
      addr(DEV, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal),
      addr(DEV, kAudioDevicePropertyActualSampleRate, kAudioObjectPropertyScopeGlobal),
      addr(4, kAudioStreamPropertyVirtualFormat, kAudioObjectPropertyScopeOutput),
      addr(4, kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeOutput),
      addr(4, kAudioStreamPropertyAvailableVirtualFormats, kAudioObjectPropertyScopeOutput),
      addr(4, kAudioStreamPropertyAvailablePhysicalFormats, kAudioObjectPropertyScopeOutput)};
  // Puts the case's own notifications after the common group, which is the order in which they are
  // announced.
  auto with = [&](std::vector<Notification> extra) {
    auto all = rate_group;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const auto buffer_group =
      std::vector<Notification>{addr(DEV, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal),
                                addr(DEV, kAudioDevicePropertyRingBufferFrameSize, kAudioObjectPropertyScopeGlobal)};
  auto buffer_and_layout = buffer_group;
  buffer_and_layout.push_back(addr(DEV, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeGlobal));

  struct Case {
    const char* name;
    proto::AudioFormat format;
    std::string reply;
    std::vector<Notification> changes;
    timing::Format after;
  };
  // The rejection text needs the R"x( delimiter because the reason ends in a parenthesis directly
  // followed by a quote, which would close a plain raw string.
  const std::vector<Case> cases = {
      {"the current format: confirmed, nothing announced",
       current,
       R"({"command":"driver_audio_format_changed","sample_rate":48000,"buffer_size":512,"bit_depth":"Float32","channels":2})",
       {},
       {48000, 512, 32, 2}},
      {"buffer size only",
       smaller_buffer,
       R"({"command":"driver_audio_format_changed","sample_rate":48000,"buffer_size":256,"bit_depth":"Float32","channels":2})",
       with(buffer_group),
       {48000, 256, 32, 2}},
      {"invalid rate: rejected with the reason, nothing changes",
       invalid,
       R"x({"command":"driver_audio_format_rejected","reason":"invalid sample rate 22050 Hz (supported: 44100, 48000, 88200, 96000, 192000)","format":{"sample_rate":22050,"buffer_size":512,"bit_depth":"Float32","channels":2}})x",
       {},
       {48000, 256, 32, 2}},
      {"rate and channels",
       mono_44k,
       R"({"command":"driver_audio_format_changed","sample_rate":44100,"buffer_size":256,"bit_depth":"Float32","channels":1})",
       with({addr(DEV, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeGlobal)}),
       {44100, 256, 32, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = daemon_->lines().size();
    daemon_->push(N{N::AudioFormatSync{c.format}});
    ASSERT_TRUE(eventually([&] { return daemon_->lines().size() > before; }));
    EXPECT_EQ(daemon_->lines().back(), c.reply);
    // Taken once, without polling, as soon as the reply is seen. The property changes are
    // therefore expected to reach the host before the reply leaves for the daemon.
    EXPECT_EQ(host_.take(), c.changes);
    const auto f = timing::FORMAT_STATE.format();
    EXPECT_EQ(std::tie(f.sample_rate, f.buffer_frames, f.bit_depth, f.channels),
              std::tie(c.after.sample_rate, c.after.buffer_frames, c.after.bit_depth, c.after.channels));
  }
}

TEST_F(PushTest, DiagnosticsRequestsAreAnsweredWithTheCurrentState) {
  connect_and_wait();
  driver_test::state::add_client(501);
  globals::MASTER_VOLUME = 0.5f;
  // Waiting for the device name to be stored ensures that the reports requested next can include
  // it.
  ASSERT_TRUE(push_until(N{N::OutputDeviceChanged{"usb-dac"}},
                         [] { return ring_buffer::get_output_device_for_reconnect() == "usb-dac"; }));

  daemon_->push(N{N::RequestDiagnostics{}});
  ASSERT_TRUE(eventually([&] { return count_of<Msg::DriverReportDiagnostics>() == 1; }));
  // At least two: the device change and this request itself. The counter may include other
  // messages, so no exact number is demanded.
  EXPECT_GE(daemon_->messages_of<Msg::DriverReportDiagnostics>()[0].counters.ipc_messages_received, 2u);

  daemon_->push(N{N::RequestExtendedDiagnostics{}});
  ASSERT_TRUE(eventually([&] { return count_of<Msg::DriverReportExtendedDiagnostics>() == 1; }));
  const auto d = daemon_->messages_of<Msg::DriverReportExtendedDiagnostics>()[0].diagnostics;
  EXPECT_EQ(d.io_client_count, 1u);
  // Here the client id comes first and the pid second, the reverse of the client_list event.
  EXPECT_EQ(d.active_clients, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1000, 501}}));
  EXPECT_EQ(d.output_device, "usb-dac");
  EXPECT_EQ(d.master_volume, 0.5f);
  // This is the pid recorded with the ring attachment and not the link's own. The link is
  // connected here, yet the value stays 0 because connect_and_wait() was called without attaching.
  EXPECT_EQ(d.daemon_pid, 0u) << "no ring attachment was made in this test";
}

// ---- activity reporter ----

TEST_F(LinkTest, ActivityIsReportedTwiceASecondWhilePlayingAndNeverWhileSilent) {
  start_daemon({.daemon_pid = 3});
  connect_and_wait();
  std::atomic<bool> playing{true};
  std::thread player([&] {
    // Two clients of 501 and one of 622 produce sound.
    while (playing) {
      activity::record_activity(501);
      // Counted twice on purpose: a report must still list 501 only once.
      activity::record_activity(501);
      activity::record_activity(622);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto reports = [&] { return daemon_->events_of<proto::DriverEvent::AudioActivity>().size(); };
  // The outcomes are kept in variables and asserted after the join. An ASSERT that returned
  // earlier would destroy a thread that is still joinable, and that terminates the program.
  const bool first = eventually([&] { return reports() >= 1; });
  const auto t1 = std::chrono::steady_clock::now();
  const bool third = first && eventually([&] { return reports() >= 3; });
  const auto t3 = std::chrono::steady_clock::now();
  playing = false;
  player.join();
  ASSERT_TRUE(third);
  // Two periods of 500 ms lie between the first report and the third. The missing 50 ms allow for
  // the first one being noticed a little late.
  EXPECT_GE(t3 - t1, std::chrono::milliseconds(950)) << "one report per 500 ms";
  // Each process once per report, in slot order (a report may catch the
  // player between its counts and hold only part of the set).
  const std::vector<std::uint32_t> both{501, 622};
  bool seen_both = false;
  for (const auto& e : daemon_->events_of<proto::DriverEvent::AudioActivity>()) {
    EXPECT_TRUE(e.active_pids == both || e.active_pids == std::vector<std::uint32_t>{501} ||
                e.active_pids == std::vector<std::uint32_t>{622});
    seen_both = seen_both || e.active_pids == both;
  }
  EXPECT_TRUE(seen_both);
  // The activity counted before the player stopped is reported once more at
  // most; after that, silence sends nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto after_stop = daemon_->events_of<proto::DriverEvent::AudioActivity>().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(daemon_->events_of<proto::DriverEvent::AudioActivity>().size(), after_stop);
}

// ---- senders ----

TEST_F(LinkTest, SendersDropInsteadOfWaiting) {
  // No daemon is listening yet, so the link has no stream to write to. It goes on retrying in the
  // background and finds the daemon started below.
  connect();
  const Msg volume{Msg::DriverNotify{proto::DriverEvent{proto::DriverEvent::VolumeChanged{0.5f}}}};
  EXPECT_TRUE(std::holds_alternative<ipc::client::NotConnected>(client_->try_send_message(volume)));

  start_daemon({.daemon_pid = 3});
  ASSERT_TRUE(eventually([&] { return client_->is_connected(); }));
  {
    // Holding the stream's mutex plays the part of another sender in the middle of a write.
    std::lock_guard held(client_->shared()->write_stream->mutex);
    EXPECT_TRUE(std::holds_alternative<ipc::client::LockContended>(client_->try_send_message(volume)));
  }
  EXPECT_TRUE(std::holds_alternative<ipc::client::Sent>(client_->try_send_message(volume)));
  // Exactly one event arrives, so the messages refused earlier were really dropped and not queued.
  ASSERT_TRUE(eventually([&] { return daemon_->events_of<proto::DriverEvent::VolumeChanged>().size() == 1; }));
  EXPECT_EQ(daemon_->lines().back(), R"({"command":"driver_notify","event":{"type":"volume_changed","volume":0.5}})");

  // A write that fails drops the stream for every sender until the next handshake.
  {
    // A write handle whose peer is gone (the link's reader stays as it is).
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    std::lock_guard held(client_->shared()->write_stream->mutex);
    client_->shared()->write_stream->stream = ipc::transport::UnixStream(pair[0]);
  }
  // The first send discovers the broken stream and reports the failure. The second finds no stream
  // at all, which shows that the first one removed it.
  const auto failed = client_->try_send_message(volume);
  ASSERT_TRUE(std::holds_alternative<ipc::client::SendFailed>(failed));
  EXPECT_EQ(std::get<ipc::client::SendFailed>(failed).error, "Failed to write to socket");
  EXPECT_TRUE(std::holds_alternative<ipc::client::NotConnected>(client_->try_send_message(volume)));
}

// A stream's start or stop is the one thing that is not dropped when the
// stream is busy: a lost stop left an ended app shown as playing (several
// clients of the host leaving at once, each on its own thread). It waits for
// the next sender, or for the activity reporter, and keeps its order.
TEST_F(LinkTest, StreamStartsAndStopsFindingTheStreamBusyAreSentLaterInOrder) {
  // The activity reporter also delivers held events, so a short period keeps the wait below short.
  config_.activity_period = std::chrono::milliseconds(50);
  start_daemon({.daemon_pid = 3});
  connect_and_wait();
  // The search text is the common beginning of the started and stopped event names, so both kinds
  // are collected in the order they arrived.
  auto stream_lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : daemon_->lines()) {
      if (line.find("audio_stream_st") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  {
    // With the mutex held, none of the three calls can write, so all of them must be kept, and all
    // must return.
    std::lock_guard held(client_->shared()->write_stream->mutex);
    client_->audio_stream_started(701, 1);
    client_->audio_stream_stopped(701, 1);
    client_->audio_stream_stopped(702, 2);
  }
  // Nobody else sends: the activity reporter takes them.
  ASSERT_TRUE(eventually([&] { return stream_lines().size() == 3; })) << stream_lines().size();
  const auto lines = stream_lines();
  EXPECT_NE(lines[0].find(R"("type":"audio_stream_started","pid":701,"stream_id":"1")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("type":"audio_stream_stopped","pid":701,"stream_id":"1")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("type":"audio_stream_stopped","pid":702,"stream_id":"2")"), std::string::npos) << lines[2];

  // Held events go before the message of the next sender.
  const Msg volume{Msg::DriverNotify{proto::DriverEvent{proto::DriverEvent::VolumeChanged{0.5f}}}};
  {
    std::lock_guard held(client_->shared()->write_stream->mutex);
    client_->audio_stream_stopped(703, 3);
  }
  // Either this send or the 50 ms reporter may deliver the held stop. In both cases 703 must
  // arrive before the volume event.
  ASSERT_TRUE(std::holds_alternative<ipc::client::Sent>(client_->try_send_message(volume)));
  ASSERT_TRUE(eventually([&] { return daemon_->events_of<proto::DriverEvent::VolumeChanged>().size() == 1; }));
  const auto all = daemon_->lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[all.size() - 2].find(R"("pid":703)"), std::string::npos) << all[all.size() - 2];

  // Without a connection they are dropped: the client list after the next
  // handshake tells the daemon what plays.
  {
    std::lock_guard held(client_->shared()->write_stream->mutex);
    // Removes the stream while its mutex is held, so the stop below is first held and then, when
    // the reporter gets to it, finds no connection.
    client_->shared()->write_stream->stream.reset();
    client_->audio_stream_stopped(704, 4);
  }
  ASSERT_TRUE(eventually([&] { return client_->shared()->held_events.empty(); }));
  // Three events from the first part and 703 make four. The stop for 704 left the queue without
  // being sent.
  EXPECT_EQ(stream_lines().size(), 4u);
}

// A host thread that stops anywhere inside a stream's start or stop
// (preempted, paused by a debugger, starved by the scheduler) never holds up
// another host thread's. The first thread is frozen by a signal at random
// points of its sends, while the test keeps the write stream busy so that
// everything is held; the second thread's send must still return.
namespace freeze {
sem_t thaw;
std::atomic<bool> frozen{false};
void on_signal(int) {
  // Tells the test that the thread is inside the handler and will go no further until it is let
  // go.
  frozen.store(true);
  // sem_wait can return early when a signal interrupts it, so it is repeated until it really took
  // a post.
  while (::sem_wait(&thaw) != 0) {
  }
  frozen.store(false);
}
// Waits without the allocator or a lock that the frozen thread may hold.
template <class P>
bool wait_plainly(P done, std::chrono::seconds limit) {
  // Polls every 100 microseconds and returns false once the limit has passed.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    const timespec pause{0, 100'000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}
}  // namespace freeze

TEST_F(LinkTest, AStreamEventSenderNeverWaitsForAnotherStoppedInsideItsSend) {
  start_daemon({.daemon_pid = 3});
  connect_and_wait();
  // Starts at zero, so each freeze lasts until the test posts once.
  ASSERT_EQ(::sem_init(&freeze::thaw, 0, 0), 0);
  struct sigaction action {};
  action.sa_handler = freeze::on_signal;
  // Lets system calls interrupted in the first thread resume instead of failing, so the freeze
  // stays invisible to the code being tested.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

  auto& slot = *client_->shared()->write_stream;
  // Kept locked until both threads have been joined. Every start and stop therefore finds the
  // stream busy and takes the holding path, which is the one under test.
  std::unique_lock stream(slot.mutex);

  std::atomic<bool> done{false};
  // Events added by the first thread since the queue was last emptied. The main thread sets it
  // back to zero after each round.
  std::atomic<int> since_drain{0};
  std::thread first([&] {
    std::uint32_t id = 0;
    while (!done.load()) {
      // Stays well below what the link holds, so no send is dropped (a drop
      // logs, and logging may wait).
      if (since_drain.load() >= 1000) {
        std::this_thread::yield();
        continue;
      }
      client_->audio_stream_started(801, ++id);
      client_->audio_stream_stopped(801, id);
      since_drain.fetch_add(2);
    }
  });
  std::atomic<int> go{0};
  std::atomic<int> returned{0};
  std::atomic<bool> second_running{false};
  std::thread second([&] {
    // One send before the rounds: the thread's own start and first call
    // (the sanitizer's thread set-up, lazy initialisation) take locks that a
    // thread frozen in its own start could hold, which is not the link's doing.
    client_->audio_stream_stopped(802, 0);
    second_running.store(true);
    // One send per round: the thread waits for go to reach its round, sends, and then reports the
    // round in returned. While waiting it also watches done, so that it can be joined.
    for (int round = 1;; ++round) {
      while (go.load() < round && !done.load()) std::this_thread::yield();
      if (done.load()) return;
      client_->audio_stream_stopped(802, std::uint32_t(round));
      returned.store(round);
    }
  });

  // Both threads are past their start and inside their loops before the
  // first freeze.
  ASSERT_TRUE(
      freeze::wait_plainly([&] { return second_running.load() && since_drain.load() > 0; }, std::chrono::seconds(60)));
  bool second_waited = false;
  for (int round = 1; round <= 300 && !second_waited; ++round) {
    // Varies the moment of the freeze between 50 and 449 microseconds: round 1 waits 87, round 11
    // waits 57. As 37 and 400 share no factor, the 300 rounds all use different delays.
    std::this_thread::sleep_for(std::chrono::microseconds(50 + (round * 37) % 400));
    ::pthread_kill(first.native_handle(), SIGUSR2);
    // The second thread is released only once the first is known to be stopped, so its send runs
    // entirely during the freeze.
    ASSERT_TRUE(freeze::wait_plainly([] { return freeze::frozen.load(); }, std::chrono::seconds(30)));
    go.store(round);
    second_waited = !freeze::wait_plainly([&] { return returned.load() >= round; }, std::chrono::seconds(10));
    ::sem_post(&freeze::thaw);
    // The first thread must have left its wait before the queue is emptied and before the next
    // signal is sent.
    ASSERT_TRUE(freeze::wait_plainly([] { return !freeze::frozen.load(); }, std::chrono::seconds(30)));
    // Reported only after the thaw, because recording a failure allocates memory and the frozen
    // thread may have been holding the allocator's lock.
    if (second_waited) ADD_FAILURE() << "round " << round << ": a send waited for the frozen thread";
    // What was held is of no interest here: let it go without sending.
    client_->shared()->held_events.consume_all([](const ipc::client::HeldStreamEvent&) {});
    since_drain.store(0);
  }
  done.store(true);
  first.join();
  second.join();
  stream.unlock();
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::sem_destroy(&freeze::thaw);
}

// A message and its line feed reach the daemon in one read (one wake-up of
// the daemon per message), and a line longer than the socket's buffer goes
// out whole across partial writes.
TEST(Transport, AMessageComesInOneReadAndALongLineWhole) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const ipc::transport::UnixStream writer(pair[0]);
  const int reader = pair[1];

  const Msg volume{Msg::DriverNotify{proto::DriverEvent{proto::DriverEvent::VolumeChanged{0.25f}}}};
  ASSERT_TRUE(ipc::transport::send_message(writer, volume));
  char chunk[4096];
  // The send has returned, so the line must already be in the socket. Not waiting turns a missing
  // message into a failure instead of a hang.
  const ssize_t n = ::recv(reader, chunk, sizeof chunk, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(chunk, std::size_t(n)),
            R"({"command":"driver_notify","event":{"type":"volume_changed","volume":0.25}})"
            "\n");

  // One mebibyte, far beyond a single write into the socket, so the writer has to continue after
  // partial writes.
  const std::string text(1 << 20, 'x');
  std::string received;
  // Reading has to go on beside the write: with nobody emptying the socket, the writer could not
  // finish.
  std::thread drain([&] {
    char part[65536];
    // One byte more than the text, for the line feed.
    while (received.size() < text.size() + 1) {
      const ssize_t got = ::recv(reader, part, sizeof part, 0);
      if (got <= 0) break;
      received.append(part, std::size_t(got));
    }
  });
  EXPECT_TRUE(writer.write_line(text));
  // After the join the string belongs to this thread alone, so it can be read without a lock.
  drain.join();
  EXPECT_EQ(received, text + "\n");
  ::close(reader);
}

// Follows the path the plug-in itself uses: its state creates the link through the installed
// factory and reaches it with with_ipc_client(). The fixture's client_ stays empty, so this test
// has to stop the link itself.
TEST_F(LinkTest, ThePluginStateReportsStreamsVolumeAndIoThroughTheLink) {
  driver_test::state::set_daemon_link_factory(ipc::client::daemon_link_factory());
  start_daemon({.daemon_pid = 3});
  driver_test::state::connect_ipc(socket_);
  ASSERT_TRUE(eventually([&] { return daemon_->handshakes() == 1; }));
  // The link publishes its stream right after the handshake; senders before
  // that are dropped, so retry the first message until it lands.
  ASSERT_TRUE(eventually([&] {
    driver_test::state::with_ipc_client([](auto& link) { link.mute_changed(true); });
    // The retries may deliver the event more than once, so the check is only that one has arrived.
    return !daemon_->events_of<proto::DriverEvent::MuteChanged>().empty();
  }));
  const auto stream = driver_test::state::add_client(501);
  driver_test::state::with_ipc_client([&](auto& link) { link.audio_stream_started(501, stream); });
  driver_test::state::start_io();
  ASSERT_TRUE(eventually([&] { return count_of<Msg::DriverRequestAudioOutput>() == 1; }));
  // The id returned by add_client() travels as a string, and the first client after a reset gets
  // 1000.
  EXPECT_EQ(daemon_->events_of<proto::DriverEvent::AudioStreamStarted>(),
            (std::vector<proto::DriverEvent::AudioStreamStarted>{{501, "1000"}}));
  EXPECT_EQ(daemon_->messages_of<Msg::DriverRequestAudioOutput>()[0].device_uid, std::nullopt);

  // The state knows the link only through its interface, hence the cast to reach stop(). It must
  // be stopped before TearDown takes the daemon away.
  driver_test::state::with_ipc_client([](auto& link) {
    if (auto* client = dynamic_cast<IpcClient*>(&link)) client->stop();
  });
  // The factory is global, so it is cleared to keep later tests from opening links of their own.
  driver_test::state::set_daemon_link_factory({});
}

}  // namespace
