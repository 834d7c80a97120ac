// The client's transport against a scripted daemon socket: how lines are
// split and sorted, what ends a request, and what the connection reports.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <QTemporaryDir>

#include <cstring>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestrella_ui/daemon_client.hpp"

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

  Connected() {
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
    Connected c;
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
