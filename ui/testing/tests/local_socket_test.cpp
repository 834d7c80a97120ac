// The event loop pieces the client is built from, on the main thread: a
// local socket's disconnected signal seen through QSignalSpy, and a QCoro
// coroutine that co_awaits a connect and a timer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroLocalSocket>
#include <QCoroTask>
#include <QCoroTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

struct Server {
  QTemporaryDir dir;
  QLocalServer server;
  QString name;

  Server() {
    name = dir.filePath(QStringLiteral("ui.sock"));
    EXPECT_TRUE(server.listen(name)) << server.errorString().toStdString();
  }
};

TEST(LocalSocket, ClientSeesDisconnectedWhenThePeerCloses) {
  Server server;
  QLocalSocket client;
  QSignalSpy disconnected(&client, &QLocalSocket::disconnected);
  client.connectToServer(server.name);
  ASSERT_TRUE(client.waitForConnected(5000)) << client.errorString().toStdString();
  ASSERT_TRUE(server.server.waitForNewConnection(5000));
  std::unique_ptr<QLocalSocket> peer(server.server.nextPendingConnection());
  ASSERT_NE(peer, nullptr);

  EXPECT_EQ(disconnected.count(), 0);
  peer->disconnectFromServer();
  ASSERT_TRUE(disconnected.wait(5000));
  EXPECT_EQ(disconnected.count(), 1);
  EXPECT_EQ(client.state(), QLocalSocket::UnconnectedState);
}

struct Steps {
  bool connected = false;
  bool slept = false;
  bool onMainThread = true;
};

// Connects, then pauses, checking after each resumption that it runs on the
// main thread, as the client's flows will.
QCoro::Task<Steps> connectThenPause(QLocalSocket& socket, QString name, std::chrono::milliseconds timeout) {
  Steps steps;
  const auto* main = QCoreApplication::instance()->thread();
  steps.connected = co_await qCoro(socket).connectToServer(name, QIODevice::ReadWrite, timeout);
  steps.onMainThread = steps.onMainThread && QThread::currentThread() == main;
  if (!steps.connected) co_return steps;
  co_await QCoro::sleepFor(20ms);
  steps.slept = true;
  steps.onMainThread = steps.onMainThread && QThread::currentThread() == main;
  co_return steps;
}

TEST(QCoro, CoroutineAwaitsAConnectAndATimerOnTheMainThread) {
  Server server;
  QLocalSocket socket;
  const Steps steps = QCoro::waitFor(connectThenPause(socket, server.name, 5s));
  EXPECT_TRUE(steps.connected);
  EXPECT_TRUE(steps.slept);
  EXPECT_TRUE(steps.onMainThread);
  EXPECT_EQ(socket.state(), QLocalSocket::ConnectedState);
}

// QCoro 0.8 does not end the wait when the connection is refused: the
// coroutine resumes with false only at its timeout. Flows that connect must
// keep that timeout short or look at the socket's error themselves.
TEST(QCoro, ConnectToANameNobodyServesResumesWithFalseAtTheTimeout) {
  QTemporaryDir dir;
  QLocalSocket socket;
  const Steps steps = QCoro::waitFor(connectThenPause(socket, dir.filePath(QStringLiteral("nobody.sock")), 200ms));
  EXPECT_FALSE(steps.connected);
  EXPECT_FALSE(steps.slept);
  EXPECT_TRUE(steps.onMainThread);
  EXPECT_EQ(socket.error(), QLocalSocket::ServerNotFoundError);
}

}  // namespace
