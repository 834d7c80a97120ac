/*
 * Keeps one interface per user by way of a local socket, whose default name carries the user id.
 * start() looks at what lies at the path: a live instance is sent the line "reopen" and the caller
 * gets Outcome::forwarded; otherwise this process listens there itself. The listening side turns
 * that line into the reopenRequested signal. A process that replaces a quitting one calls
 * waitForPrevious() before start(), or it would hand over to the instance that is about to go.
 */
#include "kestrella_ui/app/single_instance.hpp"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include "kestrella_ui/state/logger.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

constexpr int kTimeoutMs = 1000;
constexpr qint64 kMaxMessage = 64;
// A client of our own writes its line at once: one that stays silent this
// long is dropped, so it cannot hold a connection open for ever.
constexpr int kSilentClientMs = 3000;
const QByteArray kReopen = QByteArrayLiteral("reopen");

enum class PathState { absent, ownSocket, foreign };

// lstat does not follow links, so a symbolic link at the path is foreign even when it leads to a
// socket of this user. A failed lstat, whatever the cause, reads as absent.
PathState inspect(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return PathState::absent;
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::getuid()) return PathState::foreign;
  return PathState::ownSocket;
}

}  // namespace

SingleInstance::SingleInstance(QString path, QObject* parent) : QObject(parent), path_(std::move(path)) {}

SingleInstance::~SingleInstance() {
  // The server removes its own socket file when it closes.
  if (server_) server_->close();
}

QString SingleInstance::defaultPath() {
  return QString::fromStdString(platform::map_path("/tmp/kestrella-ui." + std::to_string(::getuid()) + ".sock"));
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

bool SingleInstance::forwardReopen() {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(kTimeoutMs)) return false;
  socket.write(kReopen + '\n');
  const bool sent = socket.waitForBytesWritten(kTimeoutMs);
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kTimeoutMs);
  return sent;
}

// True means the path no longer leads to a live instance: the file is gone, is foreign, or accepts
// no connection. The limit is checked after a probe, so even a limit of 0 makes one attempt.
bool SingleInstance::waitForPrevious(std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (inspect(path_) == PathState::ownSocket) {
    QLocalSocket probe;
    probe.connectToServer(path_);
    if (!probe.waitForConnected(kTimeoutMs)) return true;  // left behind: start() replaces it
    // Closed without a line sent, so the running instance is not asked to show itself.
    probe.abort();
    if (clock.elapsed() >= limit.count()) {
      qCWarning(lcShell).noquote() << QStringLiteral("The previous instance still runs after %1 ms").arg(limit.count());
      return false;
    }
    QThread::msleep(100);
  }
  return true;
}

SingleInstance::Outcome SingleInstance::start() {
  switch (inspect(path_)) {
    case PathState::foreign:
      qCWarning(lcShell).noquote() << QStringLiteral("Instance socket %1 is not ours; running without it").arg(path_);
      return Outcome::unavailable;
    case PathState::ownSocket:
      if (forwardReopen()) return Outcome::forwarded;
      // Nobody answers: a crashed instance left it behind.
      qCInfo(lcShell).noquote() << QStringLiteral("Removing stale instance socket ") + path_;
      QLocalServer::removeServer(path_);
      break;
    case PathState::absent:
      break;
  }
  server_ = std::make_unique<QLocalServer>();
  // Must be set before listen(), which creates the socket file with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    qCWarning(lcShell).noquote() << QStringLiteral("Cannot listen on %1: %2").arg(path_, server_->errorString());
    server_.reset();
    return Outcome::unavailable;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    // One newConnection signal may stand for several waiting clients, so the queue is emptied.
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      // With the client as its context, the timer's call is dropped if the client is deleted
      // first.
      QTimer::singleShot(kSilentClientMs, client, [client] {
        if (client->state() == QLocalSocket::ConnectedState) {
          qCInfo(lcShell).noquote() << QStringLiteral("Closing a silent instance connection");
          client->abort();
          client->deleteLater();
        }
      });
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        if (!client->canReadLine()) {
          // A client that sends much without a line end is not ours.
          if (client->bytesAvailable() > kMaxMessage) client->abort();
          return;
        }
        // A line may arrive in pieces; only a complete one gets here. Trimming takes off the line
        // end, so "reopen\n" compares equal to kReopen.
        const QByteArray line = client->readLine(kMaxMessage).trimmed();
        client->disconnectFromServer();
        if (line == kReopen) {
          emit reopenRequested();
        } else {
          qCInfo(lcShell).noquote() << QStringLiteral("Ignoring an unknown instance message");
        }
      });
    }
  });
  return Outcome::listening;
}

}  // namespace kestrella_ui
