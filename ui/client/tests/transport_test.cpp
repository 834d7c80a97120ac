// The client's transport against a scripted daemon socket: how lines are
// split and sorted, what ends a request, and what the connection reports.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client_test_support.hpp"
#include "kestrella_testing/other_user.hpp"
#include "kestrella_ui/client/daemon_client.hpp"

namespace kestrella_ui {
namespace {

using testing::LogCapture;
using testing::ScriptedServer;
using testing::start;
using testing::waitUntil;

const QByteArray kPing = R"({"command":"ping"})";
const QByteArray kPong = R"({"status":"ok","data":"pong"})"
                         "\n";

// A client connected to a scripted server, recording pushes and status.
struct Connected {
  ScriptedServer server;
  DaemonClient client{server.path()};
  std::vector<ClientNotification> pushes;
  std::vector<bool> statuses;

  explicit Connected(const std::function<void(DaemonClient&)>& configure = {}) {
    if (configure) configure(client);
    client.onNotificationReceived = [this](const ClientNotification& n) { pushes.push_back(n); };
    client.onConnectionStatusChanged = [this](bool up) { statuses.push_back(up); };
    auto connecting = start(client.connect());
    EXPECT_TRUE(server.accept());
    EXPECT_TRUE(waitUntil([&] { return connecting->done; }));
    EXPECT_FALSE(connecting->error) << *connecting->error;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : pushes) out.emplace_back(p.name());
    return out;
  }
};

std::string pushLine(const std::string& kind, const std::string& fields = "") {
  return R"({"notification":")" + kind + "\"" + (fields.empty() ? "" : "," + fields) + "}\n";
}

TEST(Transport, LinesAreSplitWhateverTheReadsAndPushesComeWithoutARequest) {
  Connected c;
  // Two lines in one write, before any request was made.
  c.server.write(
      QByteArray::fromStdString(pushLine("audio_started", R"("pid":1)") + pushLine("audio_idle", R"("pid":2)")));
  ASSERT_TRUE(waitUntil([&] { return c.pushes.size() == 2; }));
  EXPECT_EQ(c.names(), (std::vector<std::string>{"audio_started", "audio_idle"}));

  // One line in three pieces: delivered once its line feed arrives.
  const QByteArray line = QByteArray::fromStdString(pushLine("device_list_changed", R"("reason":"split")"));
  c.server.write(line.left(5));
  c.server.write(line.mid(5, 20));
  ASSERT_TRUE(waitUntil([&] { return c.server.peer()->bytesToWrite() == 0; }));
  c.server.write(line.mid(25));
  ASSERT_TRUE(waitUntil([&] { return c.pushes.size() == 3; }));
  EXPECT_EQ(c.pushes.back().fieldsJson(), R"({"reason":"split"})");
}

TEST(Transport, AnOversizedLineIsReportedAndStillDeliveredWhole) {
  LogCapture log;
  Connected c;
  auto reply = start(c.client.sendRequest(Request::Ping{}));
  ASSERT_EQ(c.server.readLine(), kPing);
  const std::string big(600 * 1024, 'x');
  c.server.write(QByteArray::fromStdString(R"({"status":"ok","data":")" + big + "\"}\n"));
  ASSERT_TRUE(waitUntil([&] { return reply->done; }, 20000));
  ASSERT_FALSE(reply->error) << *reply->error;
  EXPECT_EQ(reply->value->data()->value().get<std::string>().size(), big.size());
  EXPECT_GE(log.count(QStringLiteral("Error receiving message: Response too large (>524288 bytes)")), 1);
}

TEST(Transport, ABadPushIsLoggedAndNeverReachesTheWaitingRequest) {
  LogCapture log;
  Connected c;
  auto reply = start(c.client.sendRequest(Request::Ping{}));
  ASSERT_EQ(c.server.readLine(), kPing);
  c.server.write(QByteArray::fromStdString(pushLine("x")));
  c.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":"seven")")));
  c.server.write(kPong);
  ASSERT_TRUE(waitUntil([&] { return reply->done; }));
  ASSERT_FALSE(reply->error) << *reply->error;
  EXPECT_EQ(reply->value->data()->value(), "pong");
  EXPECT_TRUE(log.contains(QStringLiteral("Failed to decode notification 'x': Unknown notification: x")))
      << log.lines().join('\n').toStdString();
  EXPECT_EQ(log.texts().filter(QStringLiteral("Failed to decode notification 'audio_started': ")).size(), 1);
  EXPECT_TRUE(c.pushes.empty());
}

TEST(Transport, AnOrphanSettingsReplyBecomesASettingsUpdate) {
  LogCapture log;
  Connected c;
  c.server.write(R"({"status":"ok","data":{"pid":42,"gain":0.5,"mute":true}})"
                 "\n");
  c.server.write(R"({"status":"ok","data":{"unrelated":1}})"
                 "\n");
  ASSERT_TRUE(waitUntil([&] {
    return log.contains(QStringLiteral("dispatchMessage: dropped orphan response - no waiter and not settings format"));
  }));
  ASSERT_EQ(c.pushes.size(), 1u);
  const auto& update = std::get<ClientNotification::SettingsUpdated>(c.pushes[0].value);
  EXPECT_EQ(update.pid, 42u);
  EXPECT_EQ(update.settings, (AppSettings{0.5f, true, false, false, false}));
}

TEST(Transport, AnEmptyLineFailsTheWaitingRequestWithTheReadersError) {
  Connected c;
  auto reply = start(c.client.sendRequest(Request::Ping{}));
  ASSERT_EQ(c.server.readLine(), kPing);
  c.server.write("\n");
  ASSERT_TRUE(waitUntil([&] { return reply->done; }));
  EXPECT_EQ(reply->error, "EOF while parsing a value at line 1 column 0");
  // The next request is not held up.
  auto next = start(c.client.sendRequest(Request::Ping{}));
  ASSERT_EQ(c.server.readLine(), kPing);
  c.server.write(kPong);
  ASSERT_TRUE(waitUntil([&] { return next->done; }));
  EXPECT_FALSE(next->error);
}

TEST(Transport, ThreeRequestsAtOnceAreWrittenOneAfterAnother) {
  Connected c;
  auto a = start(c.client.sendRequest(Request::Get{1}));
  auto b = start(c.client.sendRequest(Request::Get{2}));
  auto d = start(c.client.sendRequest(Request::Get{3}));
  for (int pid = 1; pid <= 3; ++pid) {
    const auto line = c.server.readLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, QByteArray(R"({"command":"get","pid":)") + QByteArray::number(pid) + "}");
    // Nothing else goes out before this one is answered.
    EXPECT_TRUE(c.server.nothingWritten(100));
    c.server.write(QByteArray(R"({"status":"ok","data":)") + QByteArray::number(pid) + "}\n");
  }
  ASSERT_TRUE(waitUntil([&] { return a->done && b->done && d->done; }));
  EXPECT_EQ(a->value->data()->value(), 1);
  EXPECT_EQ(b->value->data()->value(), 2);
  EXPECT_EQ(d->value->data()->value(), 3);
}

// Fault: a request waiting when the connection goes used to wait for ever,
// holding the lock. Each way of losing the connection ends it.
TEST(Transport, AWaitingRequestEndsWhenTheConnectionGoes) {
  enum class Loss { disconnectCall, endOfStream, endlessLine };
  for (const Loss loss : {Loss::disconnectCall, Loss::endOfStream, Loss::endlessLine}) {
    SCOPED_TRACE(static_cast<int>(loss));
    // Time enough to send the endless line before the request's own limit.
    Connected c([](DaemonClient& client) { client.setRequestTimeout(std::chrono::seconds(60)); });
    auto waiting = start(c.client.sendRequest(Request::Ping{}));
    auto queued = start(c.client.sendRequest(Request::Version{}));
    ASSERT_EQ(c.server.readLine(), kPing);
    switch (loss) {
      case Loss::disconnectCall:
        c.client.disconnect();
        break;
      case Loss::endOfStream:
        c.server.closePeer();
        break;
      case Loss::endlessLine: {
        // Past the hard cap without a line feed: the connection goes
        // (dropping only the line would pair later replies wrongly).
        const QByteArray chunk(1024 * 1024, 'y');
        for (int i = 0; i < 17 && c.client.hasConnection(); ++i) {
          c.server.write(chunk);
          waitUntil([&] { return c.server.peer()->bytesToWrite() == 0 || !c.client.hasConnection(); }, 10000);
        }
        break;
      }
    }
    ASSERT_TRUE(waitUntil([&] { return waiting->done && queued->done; }, 20000));
    EXPECT_EQ(waiting->error, "Not connected to daemon");
    EXPECT_EQ(queued->error, "Not connected to daemon");
    EXPECT_FALSE(c.client.hasConnection());
    EXPECT_EQ(c.statuses, (std::vector<bool>{true, false}));  // the loss reported once
  }
}

TEST(Transport, TheClientReconnectsAfterTheDaemonClosedAndReadsAtOnce) {
  Connected c;
  c.server.closePeer();
  ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }));
  auto again = start(c.client.connect());
  ASSERT_TRUE(c.server.accept());
  ASSERT_TRUE(waitUntil([&] { return again->done; }));
  c.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":5)")));
  ASSERT_TRUE(waitUntil([&] { return c.pushes.size() == 1; }));
  EXPECT_EQ(c.statuses, (std::vector<bool>{true, false, true}));
}

TEST(Transport, DisconnectDuringConnectCancelsIt) {
  ScriptedServer server;
  DaemonClient client(server.path());
  std::vector<bool> statuses;
  client.onConnectionStatusChanged = [&](bool up) { statuses.push_back(up); };
  auto connecting = start(client.connect());
  EXPECT_FALSE(connecting->done);  // never answered inside the call
  client.disconnect();
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  EXPECT_EQ(connecting->error, "Operation was cancelled");
  EXPECT_EQ(statuses, std::vector<bool>{false});
  EXPECT_FALSE(client.hasConnection());
}

TEST(Transport, ConnectToNobodyFailsWithTheSocketsError) {
  QTemporaryDir dir;
  DaemonClient client(dir.filePath(QStringLiteral("nobody.sock")));
  std::vector<bool> statuses;
  client.onConnectionStatusChanged = [&](bool up) { statuses.push_back(up); };
  auto connecting = start(client.connect());
  EXPECT_FALSE(connecting->done);
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  ASSERT_TRUE(connecting->error);
  EXPECT_NE(connecting->error->find("QLocalSocket::connectToServer"), std::string::npos) << *connecting->error;
  // Only the caller hears of it: the status reports lost ready connections.
  EXPECT_TRUE(statuses.empty());
  EXPECT_FALSE(client.hasConnection());
}

// A socket that listens with a full backlog and never accepts.
struct NeverAccepting {
  QTemporaryDir dir;
  std::string path = dir.filePath(QStringLiteral("busy.sock")).toStdString();
  int listener = -1;
  std::vector<int> fillers;

  NeverAccepting() {
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 0), 0);
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;  // backlog full
    }
  }
  ~NeverAccepting() {
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
  }
};

TEST(Transport, AConnectThatIsNeverAcceptedTimesOut) {
  NeverAccepting busy;
  DaemonClient client(QString::fromStdString(busy.path));
  client.setConnectTimeout(std::chrono::milliseconds(300));
  std::vector<bool> statuses;
  client.onConnectionStatusChanged = [&](bool up) { statuses.push_back(up); };
  auto connecting = start(client.connect());
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  EXPECT_EQ(connecting->error, "Connection to daemon timed out");
  EXPECT_FALSE(client.hasConnection());
  EXPECT_TRUE(statuses.empty());
}

// Fault: a request made while the socket was still being connected was
// written to a socket that was not open ("Unknown error"). It waits for the
// connection, and fails as not connected when none comes.
TEST(Transport, ARequestMadeWhileConnectingWaitsForTheConnection) {
  {
    NeverAccepting busy;
    DaemonClient client(QString::fromStdString(busy.path));
    client.setConnectTimeout(std::chrono::milliseconds(400));
    auto connecting = start(client.connect());
    auto request = start(client.sendRequest(Request::Ping{}));
    ASSERT_TRUE(waitUntil([&] { return connecting->done && request->done; }));
    EXPECT_EQ(connecting->error, "Connection to daemon timed out");
    EXPECT_EQ(request->error, "Not connected to daemon");
  }
  {
    // The daemon takes the connection late: the request goes out then.
    NeverAccepting busy;
    DaemonClient client(QString::fromStdString(busy.path));
    auto connecting = start(client.connect());
    auto request = start(client.sendRequest(Request::Ping{}));
    QTest::qWait(150);
    EXPECT_FALSE(request->done);
    ASSERT_EQ(::fcntl(busy.listener, F_SETFL, ::fcntl(busy.listener, F_GETFL) | O_NONBLOCK), 0);
    std::vector<int> accepted;
    for (int fd; (fd = ::accept4(busy.listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) accepted.push_back(fd);
    // The client's own connection comes once the backlog has room.
    int peer = -1;
    ASSERT_TRUE(waitUntil([&] {
      const int fd = ::accept4(busy.listener, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd >= 0) accepted.push_back(fd), peer = fd;
      return connecting->done && peer >= 0;
    }));
    EXPECT_FALSE(connecting->error);
    std::string line;
    ASSERT_TRUE(waitUntil([&] {
      char buffer[256];
      for (int i = static_cast<int>(accepted.size()) - 1; i >= 0; --i) {
        const auto n = ::read(accepted[static_cast<std::size_t>(i)], buffer, sizeof buffer);
        if (n > 0) {
          line.assign(buffer, static_cast<std::size_t>(n));
          peer = accepted[static_cast<std::size_t>(i)];
        }
      }
      return !line.empty();
    }));
    EXPECT_EQ(line, std::string(kPing.constData()) + "\n");
    ASSERT_EQ(::write(peer, kPong.constData(), static_cast<std::size_t>(kPong.size())), kPong.size());
    ASSERT_TRUE(waitUntil([&] { return request->done; }));
    ASSERT_FALSE(request->error) << *request->error;
    EXPECT_EQ(request->value->data()->value(), "pong");
    for (const int fd : accepted) ::close(fd);
  }
}

// Fault: a request waited for its reply without a time limit, so a stopped
// daemon froze every request behind it and a reply arriving a minute later
// was taken as the answer to whatever waited then. The request ends after
// its time-out, the connection goes with it (reported once, with the
// reason), and the requests queued behind end at once.
TEST(Transport, ARequestWithoutItsReplyInTimeGivesTheConnectionUp) {
  LogCapture log;
  Connected c([](DaemonClient& client) { client.setRequestTimeout(std::chrono::milliseconds(400)); });
  auto stalled = start(c.client.sendRequest(Request::SetMasterMute{true}));
  auto queued = start(c.client.sendRequest(Request::Ping{}));
  ASSERT_EQ(c.server.readLine(), QByteArray(R"({"command":"setmastermute","mute":true})"));
  ASSERT_TRUE(waitUntil([&] { return stalled->done && queued->done; }));
  EXPECT_EQ(stalled->error, "Daemon not responding");
  EXPECT_EQ(queued->error, "Not connected to daemon");
  EXPECT_EQ(c.statuses, (std::vector<bool>{true, false}));
  EXPECT_FALSE(c.client.hasConnection());
  ASSERT_TRUE(c.client.lossReason());
  EXPECT_EQ(*c.client.lossReason(), "Kestrella's daemon is not responding (no reply within 400 ms)");
  EXPECT_TRUE(log.contains(QStringLiteral("Kestrella's daemon is not responding (no reply within 400 ms)")));

  // The late reply has nobody to reach: the next connection's requests
  // take only their own replies.
  c.server.write(R"({"status":"ok","data":{"success":true}})"
                 "\n");
  auto again = start(c.client.connect());
  ASSERT_TRUE(c.server.accept());
  ASSERT_TRUE(waitUntil([&] { return again->done; }));
  EXPECT_FALSE(c.client.lossReason());
  auto next = start(c.client.sendRequest(Request::Ping{}));
  ASSERT_EQ(c.server.readLine(), kPing);
  c.server.write(kPong);
  ASSERT_TRUE(waitUntil([&] { return next->done; }));
  ASSERT_FALSE(next->error) << *next->error;
  EXPECT_EQ(next->value->data()->value(), "pong");
}

// Fault: a request queued behind one that timed out went out on the next
// connection when the reconnect came before it took its turn: a mute
// pressed while the daemon hung was applied once it resumed, after the user
// had been told it failed. It fails with the connection it was made on.
TEST(Transport, ARequestQueuedBehindATimedOutOneIsNotSentOnTheNextConnection) {
  Connected c([](DaemonClient& client) { client.setRequestTimeout(std::chrono::milliseconds(400)); });
  // What the interface's connection manager does at a loss, at its fastest.
  std::shared_ptr<testing::Started<void>> reconnect;
  c.client.onConnectionStatusChanged = [&](bool up) {
    c.statuses.push_back(up);
    if (!up) reconnect = start(c.client.connect());
  };
  auto stalled = start(c.client.sendRequest(Request::Ping{}));
  auto queued = start(c.client.sendRequest(Request::SetMasterMute{true}));
  ASSERT_EQ(c.server.readLine(), kPing);
  ASSERT_TRUE(waitUntil([&] { return stalled->done; }));
  EXPECT_EQ(stalled->error, "Daemon not responding");

  ASSERT_TRUE(reconnect);
  ASSERT_TRUE(c.server.accept());
  ASSERT_TRUE(waitUntil([&] { return reconnect->done && queued->done; }));
  ASSERT_FALSE(reconnect->error) << *reconnect->error;
  EXPECT_EQ(queued->error, "Not connected to daemon");
  // The first line on the new connection is its own request's.
  auto next = start(c.client.sendRequest(Request::Ping{}));
  EXPECT_EQ(c.server.readLine(), kPing);
  c.server.write(kPong);
  ASSERT_TRUE(waitUntil([&] { return next->done; }));
  ASSERT_FALSE(next->error) << *next->error;
}

// Fault: a daemon that stopped (SIGSTOP, a hang) went unnoticed as long as
// nothing was asked. A new connection must say something (the daemon's
// opening snapshot) within the connect time-out, a running one within the
// silence limit (the heartbeat comes every 10 s).
TEST(Transport, ASilentDaemonIsALostConnection) {
  struct Row {
    const char* name;
    bool speaksFirst;
    const char* reason;
  };
  for (const Row& row :
       {Row{"never speaks", false, "Kestrella's daemon is not responding (nothing heard from it for 500 ms)"},
        Row{"falls silent", true, "Kestrella's daemon is not responding (nothing heard from it for 700 ms)"}}) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    Connected c([](DaemonClient& client) {
      client.setConnectTimeout(std::chrono::milliseconds(500));
      client.setSilenceTimeout(std::chrono::milliseconds(700));
    });
    if (row.speaksFirst) {
      // Lines keep it alive past both limits.
      for (int i = 0; i < 4; ++i) {
        c.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":1)")));
        QTest::qWait(300);
      }
      EXPECT_TRUE(c.client.hasConnection());
      EXPECT_EQ(c.statuses, std::vector<bool>{true});
    }
    ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }, 3000));
    EXPECT_EQ(c.statuses, (std::vector<bool>{true, false}));
    ASSERT_TRUE(c.client.lossReason());
    EXPECT_EQ(*c.client.lossReason(), row.reason);
  }
}

// Fault: a stopped daemon's socket still takes connections (its backlog).
// The connection after the one lost to silence said "nothing heard from it
// for 5 s" (its own connect time-out) while nothing had been heard for the
// silence limit and more. The words count from the last line heard; a
// daemon heard again, or one that refuses, starts the count afresh.
TEST(Transport, TheSilenceOfAStoppedDaemonCountsFromTheLastLineHeardAcrossReconnections) {
  LogCapture log;
  Connected c([](DaemonClient& client) {
    client.setConnectTimeout(std::chrono::milliseconds(400));
    client.setSilenceTimeout(std::chrono::milliseconds(1500));
  });
  c.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":1)")));
  ASSERT_TRUE(waitUntil([&] { return !c.pushes.empty(); }));
  QElapsedTimer sinceHeard;
  sinceHeard.start();
  ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }, 5000));
  EXPECT_EQ(*c.client.lossReason(), "Kestrella's daemon is not responding (nothing heard from it for 1500 ms)");

  // Taken, never answered: the stopped daemon's backlog.
  auto again = start(c.client.connect());
  ASSERT_TRUE(c.server.accept());
  ASSERT_TRUE(waitUntil([&] { return again->done; }));
  ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }, 5000));
  const auto silent = sinceHeard.elapsed();
  ASSERT_TRUE(c.client.lossReason());
  const std::string reason = *c.client.lossReason();
  const std::string prefix = "Kestrella's daemon is not responding (nothing heard from it for ";
  ASSERT_EQ(reason.rfind(prefix, 0), 0u) << reason;
  // Whole seconds from one on: at least the 1.9 s of the two waits.
  const std::string said = reason.substr(prefix.size());
  ASSERT_TRUE(said.ends_with(" s)")) << reason;
  const long seconds = std::stol(said);
  EXPECT_GE(seconds, 1) << reason;
  EXPECT_LE(seconds * 1000, silent + 500) << reason;

  // Heard again: the next silent connection is timed as a new one.
  auto heard = start(c.client.connect());
  ASSERT_TRUE(c.server.accept());
  ASSERT_TRUE(waitUntil([&] { return heard->done; }));
  c.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":1)")));
  ASSERT_TRUE(waitUntil([&] { return c.pushes.size() == 2; }));
  c.client.disconnect();
  auto fresh = start(c.client.connect());
  ASSERT_TRUE(c.server.accept());
  ASSERT_TRUE(waitUntil([&] { return fresh->done; }));
  ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }, 5000));
  EXPECT_EQ(*c.client.lossReason(), "Kestrella's daemon is not responding (nothing heard from it for 400 ms)");
}

// Fault: the daemon's word that the audio system does not answer it made
// the client allow a longer silence, but the silence already timed went on
// at the short limit: the interface dropped a daemon that was only waiting
// (and said it had heard nothing for the long limit). The silence under way
// counts at the new pace from the last line heard.
TEST(Transport, ASilenceUnderWayIsTimedAgainWhenSlowRepliesAreExpected) {
  LogCapture log;
  Connected c([](DaemonClient& client) { client.setSilenceTimeout(std::chrono::milliseconds(2000)); });
  c.server.write(
      QByteArray::fromStdString(pushLine("audio_system_status_changed", R"("responding":false,"stalled_ms":2500)")));
  ASSERT_TRUE(waitUntil([&] { return !c.pushes.empty(); }));
  c.client.setExpectSlowReplies(true);
  // Past the short limit, well before the long one.
  QTest::qWait(4000);
  EXPECT_TRUE(c.client.hasConnection());
  ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }, 10000));
  ASSERT_TRUE(c.client.lossReason());
  EXPECT_EQ(*c.client.lossReason(), "Kestrella's daemon is not responding (nothing heard from it for 6 s)");
}

// Fault: a peer sending 15 MB lines kept a core busy (every read scanned
// the whole buffer again) and logged a warning per read. One warning per
// connection; a second over-long line in a row ends the connection.
TEST(Transport, AFloodOfOverlongLinesIsWarnedOnceAndEndsTheConnection) {
  LogCapture log;
  Connected c;
  const QByteArray line = QByteArray(700 * 1024, 'z') + '\n';
  for (int i = 0; i < 3 && c.client.hasConnection(); ++i) {
    c.server.write(line);
    waitUntil([&] { return c.server.peer()->bytesToWrite() == 0 || !c.client.hasConnection(); }, 10000);
  }
  ASSERT_TRUE(waitUntil([&] { return !c.client.hasConnection(); }, 10000));
  EXPECT_EQ(log.count(QStringLiteral("Error receiving message: Response too large (>524288 bytes)")), 1);
  EXPECT_EQ(c.statuses, (std::vector<bool>{true, false}));
  ASSERT_TRUE(c.client.lossReason());
  EXPECT_EQ(*c.client.lossReason(),
            "Error receiving message: 2 lines in a row longer than 524288 bytes - closing the connection");

  // One long line among ordinary ones is read and kept.
  Connected d;
  d.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":1)")));
  d.server.write(
      QByteArray::fromStdString(pushLine("audio_idle", R"("pid":1,"pad":")" + std::string(600 * 1024, 'p') + "\"")));
  d.server.write(QByteArray::fromStdString(pushLine("audio_started", R"("pid":2)")));
  d.server.write(
      QByteArray::fromStdString(pushLine("audio_idle", R"("pid":2,"pad":")" + std::string(600 * 1024, 'p') + "\"")));
  ASSERT_TRUE(waitUntil([&] { return d.pushes.size() == 4; }, 10000));
  EXPECT_TRUE(d.client.hasConnection());
}

// Fault: any process that held the socket path was taken for the daemon (a
// socket in /tmp can be bound by any user), received the user's requests
// and decided what the panel showed. Only this user's uid is a daemon.
TEST(Transport, ASocketServedByAnotherUserIsRefusedNamingItsUid) {
  QTemporaryDir dir;
  ASSERT_EQ(::chmod(dir.path().toUtf8().constData(), 0777), 0);
  const std::string path = dir.filePath(QStringLiteral("kestrella.sock")).toStdString();
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  // The other user's fake daemon: accepts, sends a snapshot-like line,
  // and waits until told to end.
  std::thread other([&] {
    kestrella_testing::as_other_user([&] {
      ::close(stop[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return 1;
      ::chmod(path.c_str(), 0777);
      for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(waits, 2, 30000) <= 0 || waits[1].revents != 0) return 0;
        const int peer = ::accept(fd, nullptr, nullptr);
        const char hello[] = "{\"notification\":\"heartbeat\",\"apps\":[],\"daemon_uptime_secs\":1,\"sequence\":1}\n";
        [[maybe_unused]] auto n = ::write(peer, hello, sizeof hello - 1);
      }
    });
  });
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(QString::fromStdString(path)); }));

  LogCapture log;
  DaemonClient client(QString::fromStdString(path));
  std::vector<bool> statuses;
  int pushes = 0;
  client.onConnectionStatusChanged = [&](bool up) { statuses.push_back(up); };
  client.onNotificationReceived = [&](const ClientNotification&) { ++pushes; };
  auto connecting = start(client.connect());
  ASSERT_TRUE(waitUntil([&] { return connecting->done; }));
  ::close(stop[1]);
  other.join();
  ::close(stop[0]);
  ASSERT_TRUE(connecting->error);
  const std::string expected = "Refusing daemon at " + path + ": the socket is held by uid 65534 (pid ";
  EXPECT_EQ(connecting->error->rfind(expected, 0), 0u) << *connecting->error;
  EXPECT_NE(connecting->error->find("), not by uid " + std::to_string(::getuid()) + " whose audio this is"),
            std::string::npos)
      << *connecting->error;
  EXPECT_EQ(client.lossReason(), connecting->error);
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(pushes, 0);
  EXPECT_FALSE(client.hasConnection());
  auto request = start(client.sendRequest(Request::Ping{}));
  EXPECT_EQ(request->error, "Not connected to daemon");
}

TEST(Transport, NoConnectionFailsAtOnceWithoutTakingTheLock) {
  DaemonClient client(QStringLiteral("/nonexistent/kestrella.sock"));
  auto first = start(client.sendRequest(Request::Ping{}));
  auto second = start(client.sendRequest(Request::Ping{}));
  EXPECT_TRUE(first->done && second->done);
  EXPECT_EQ(first->error, "Not connected to daemon");
  EXPECT_EQ(second->error, "Not connected to daemon");
}

TEST(Transport, TheSocketPathFollowsTheEnvironment) {
  qunsetenv("KESTRELLA_SOCKET_PATH");
  EXPECT_EQ(DaemonClient().socketPath(), QStringLiteral("/tmp/kestrella.sock"));
  qputenv("KESTRELLA_SOCKET_PATH", "/run/k.sock");
  EXPECT_EQ(DaemonClient().socketPath(), QStringLiteral("/run/k.sock"));
  EXPECT_EQ(DaemonClient(QStringLiteral("/x.sock")).socketPath(), QStringLiteral("/x.sock"));
  qunsetenv("KESTRELLA_SOCKET_PATH");
}

// Fault: raw lines used to bypass the lock, so their reply was taken by
// whichever request waited.
TEST(Transport, RawLinesWaitTheirTurnAndTakeTheirOwnReply) {
  Connected c;
  auto waiting = start(c.client.sendRequest(Request::Ping{}));
  auto raw = start(c.client.sendRaw(QStringLiteral("{not json")));
  ASSERT_EQ(c.server.readLine(), kPing);
  EXPECT_TRUE(c.server.nothingWritten(100));
  c.server.write(kPong);
  ASSERT_EQ(c.server.readLine(), QByteArray("{not json"));
  c.server.write(R"({"status":"err","message":"invalid json: expected ident"})"
                 "\n");
  ASSERT_TRUE(waitUntil([&] { return waiting->done && raw->done; }));
  EXPECT_EQ(waiting->value->data()->value(), "pong");
  EXPECT_EQ(*raw->value->message(), "invalid json: expected ident");

  for (const QString& bad : {QStringLiteral("   "), QStringLiteral(""), QStringLiteral("{}\n{}")}) {
    auto refused = start(c.client.sendRaw(bad));
    ASSERT_TRUE(waitUntil([&] { return refused->done; }));
    EXPECT_EQ(refused->error, "Invalid response from daemon");
  }
  EXPECT_TRUE(c.server.nothingWritten(50));
}

}  // namespace
}  // namespace kestrella_ui
