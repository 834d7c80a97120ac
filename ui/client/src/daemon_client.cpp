#include "kestrella_ui/client/daemon_client.hpp"

#include <QFile>
#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrella_core/paths.hpp"
#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/client/resume_later.hpp"

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace {

QString resolvePath(const std::optional<QString>& explicitPath) {
  std::optional<std::filesystem::path> path;
  if (explicitPath) path = std::filesystem::path(explicitPath->toStdString());
  return QString::fromStdString(kestrella_core::paths::resolve_socket_path(path).first.string());
}

// "5 s", or "400 ms" for what is not whole seconds.
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// A time measured rather than set: whole seconds, or milliseconds below one.
std::string elapsedText(std::chrono::milliseconds elapsed) {
  if (elapsed < std::chrono::seconds(1)) return std::to_string(elapsed.count()) + " ms";
  return std::to_string(elapsed.count() / 1000) + " s";
}

// The most read from the socket in one go, and in one turn of the event
// loop past what Qt has buffered.
constexpr qint64 kReadChunkBytes = 1024 * 1024;
constexpr qint64 kDirectReadBudgetBytes = 4 * kReadChunkBytes;

QString stateName(QLocalSocket::LocalSocketState state) {
  switch (state) {
    case QLocalSocket::UnconnectedState:
      return QStringLiteral("unconnected");
    case QLocalSocket::ConnectingState:
      return QStringLiteral("connecting");
    case QLocalSocket::ConnectedState:
      return QStringLiteral("connected");
    case QLocalSocket::ClosingState:
      return QStringLiteral("closing");
  }
  return QStringLiteral("unknown");
}

// The login name of `uid`; empty when the user database has none.
std::string userName(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

}  // namespace

DaemonClient::DaemonClient(std::optional<QString> socketPath)
    : socketPath_(resolvePath(socketPath)), context_(std::make_unique<QObject>()) {}

DaemonClient::~DaemonClient() {
  // Waiting coroutines are woken with errors; they see alive_ expire and
  // touch nothing of this object after that.
  ++generation_;
  if (connection_) {
    QObject::disconnect(connection_, nullptr, context_.get(), nullptr);
    connection_->abort();
    delete connection_;
    connection_ = nullptr;
  }
  if (auto* pending = std::exchange(pendingResponse_, nullptr)) pending->fail(DaemonError::notConnected());
  for (auto* waiter : std::exchange(readyWaiters_, {})) waiter->fail(DaemonError::notConnected());
  if (auto* connecting = std::exchange(connectContinuation_, nullptr)) connecting->fail(CancellationError());
}

QCoro::Task<void> DaemonClient::connect() {
  if (connection_) co_return;
  const std::uint64_t generation = ++generation_;
  connection_ = new QLocalSocket();
  // Qt reads the socket in pieces of this size at most, kept in a buffer it
  // reuses, rather than taking all that is pending into a fresh block each
  // time: a peer that floods the socket costs little more than its bytes.
  connection_->setReadBufferSize(64 * 1024);
  isListening_ = false;
  isReady_ = false;
  heardFromDaemon_ = false;
  framer_.reset();
  lossReason_.reset();
  refusedPeer_.reset();
  foreignPathOwner_.reset();
  closedUnheard_ = false;
  peerSilent_ = false;

  // Every state change is handled from the event loop (Qt may report a
  // connect or a failure inside connectToServer()), and only while this
  // socket is still the current one.
  auto post = [this, generation](auto handler) {
    QMetaObject::invokeMethod(
        context_.get(), [this, generation, handler] { handler(generation); }, Qt::QueuedConnection);
  };
  QObject::connect(connection_, &QLocalSocket::connected, context_.get(),
                   [post, this] { post([this](std::uint64_t g) { handleReady(g); }); });
  QObject::connect(connection_, &QLocalSocket::errorOccurred, context_.get(),
                   [post, this, socket = connection_](QLocalSocket::LocalSocketError error) {
                     const QString text = socket->errorString();
                     if (error == QLocalSocket::PeerClosedError) {
                       post([this](std::uint64_t g) { handleEndOfStream(g); });
                     } else {
                       post([this, text](std::uint64_t g) { handleFailed(g, text); });
                     }
                   });
  QObject::connect(connection_, &QLocalSocket::disconnected, context_.get(),
                   [post, this] { post([this](std::uint64_t g) { handleEndOfStream(g); }); });
  QObject::connect(connection_, &QLocalSocket::stateChanged, context_.get(), [](QLocalSocket::LocalSocketState state) {
    qCDebug(lcUi).noquote() << "Connection state changed: " + stateName(state);
  });
  // Bytes are taken as they come (readyRead is only ever emitted from the
  // event loop), so the last lines before the peer closes are not lost.
  QObject::connect(connection_, &QLocalSocket::readyRead, context_.get(),
                   [this, generation] { readAvailable(generation); });

  if (!connectTimer_) {
    connectTimer_ = new QTimer(context_.get());
    connectTimer_->setSingleShot(true);
  }
  QObject::disconnect(connectTimer_, nullptr, nullptr, nullptr);
  QObject::connect(connectTimer_, &QTimer::timeout, context_.get(),
                   [this, generation] { handleConnectTimeout(generation); });
  connectTimer_->start(connectTimeout_);

  detail::OneShot<bool> ready;
  connectContinuation_ = &ready;
  connection_->connectToServer(socketPath_);
  co_await ready.wait();
}

std::optional<std::string> DaemonClient::checkPeer() {
  const std::string failure = "Refusing daemon at " + socketPath_.toStdString();
  ucred cred{};
  socklen_t length = sizeof cred;
  const auto fd = connection_->socketDescriptor();
  if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return failure + ": peer credentials unavailable: " + std::strerror(errno);
  }
  const uid_t own = ::getuid();
  if (cred.uid == own) return std::nullopt;
  refusedPeer_ = Peer{cred.uid, cred.pid};
  return failure + ": the socket is held by uid " + std::to_string(cred.uid) + " (pid " + std::to_string(cred.pid) +
         "), not by uid " + std::to_string(own) + " whose audio this is";
}

void DaemonClient::handleReady(std::uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  if (connectTimer_) connectTimer_->stop();
  // Whoever holds the socket path gets our requests and decides what the
  // panel shows: only a process of this user is our daemon.
  if (auto refused = checkPeer()) {
    qCCritical(lcUi).noquote() << "Connection failed: " + QString::fromStdString(*refused);
    auto* connecting = std::exchange(connectContinuation_, nullptr);
    clearConnection();
    lossReason_ = *refused;
    if (connecting) {
      connecting->fail(PeerRefusedError(*refused));
    } else {
      setStatus(false);
    }
    return;
  }
  qCInfo(lcUi).noquote() << "Connected to daemon";
  isReady_ = true;
  setStatus(true);
  if (generation != generation_) return;  // the status consumer disconnected
  if (auto* connecting = std::exchange(connectContinuation_, nullptr)) connecting->succeed(true);
  for (auto* waiter : std::exchange(readyWaiters_, {})) waiter->succeed(true);
  // Read from now on: the connect snapshot and every later push arrive
  // without waiting for a first request.
  isListening_ = true;
  armSilenceTimer();
  readAvailable(generation);
}

void DaemonClient::armSilenceTimer() {
  if (!silenceTimer_) {
    silenceTimer_ = new QTimer(context_.get());
    silenceTimer_->setSingleShot(true);
  }
  const std::uint64_t generation = generation_;
  QObject::disconnect(silenceTimer_, nullptr, nullptr, nullptr);
  QObject::connect(silenceTimer_, &QTimer::timeout, context_.get(), [this, generation] {
    if (generation != generation_ || !connection_) return;
    // A daemon that accepted and then says nothing (stopped, hung, or the
    // socket's backlog of a process that no longer reads) is not there.
    // After a connection lost to silence, the daemon's silence began before
    // this connection: the words say how long it has really lasted.
    std::string waited;
    if (heardFromDaemon_) {
      waited = durationText(silenceWait());
    } else if (silentSince_) {
      waited = elapsedText(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *silentSince_));
    } else {
      waited = durationText(connectTimeout_);
    }
    peerSilent_ = true;
    loseConnection("Kestrella's daemon is not responding (nothing heard from it for " + waited + ")",
                   DaemonError::notResponding());
  });
  lastHeard_.start();
  silenceTimer_->start(heardFromDaemon_ ? silenceWait() : connectTimeout_);
}

void DaemonClient::setExpectSlowReplies(bool slow) {
  if (slow == slowReplies_) return;
  slowReplies_ = slow;
  // The silence under way was timed for the other pace (the daemon's word
  // that it waits on the audio system is itself the last line heard):
  // time it again from the last line, at this one.
  if (silenceTimer_ == nullptr || !silenceTimer_->isActive() || !heardFromDaemon_) return;
  const auto left = silenceWait() - std::chrono::milliseconds(lastHeard_.elapsed());
  silenceTimer_->start(std::max(left, std::chrono::milliseconds(0)));
}

void DaemonClient::loseConnection(const std::string& reason, const DaemonError& error) {
  qCWarning(lcUi).noquote() << QString::fromStdString(reason);
  // Given up for silence: the daemon was last heard then, and a next
  // connection that it does not answer either counts from there.
  if (peerSilent_ && heardFromDaemon_) {
    silentSince_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(lastHeard_.elapsed());
  } else if (!peerSilent_) {
    silentSince_.reset();
  }
  if (connectTimer_) connectTimer_->stop();
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  clearConnection(error);
  lossReason_ = reason;
  if (connecting) {
    connecting->fail(error);
  } else {
    setStatus(false);
  }
}

void DaemonClient::handleFailed(std::uint64_t generation, const QString& error) {
  if (generation != generation_ || !connection_) return;
  // Refused or gone: whatever answers next is not the daemon that fell silent.
  silentSince_.reset();
  qCCritical(lcUi).noquote() << "Connection failed: " + error;
  if (connectTimer_) connectTimer_->stop();
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  clearConnection();
  // Anyone may create the fixed path in /tmp first. A socket there that
  // nobody serves, or a file, of another user keeps our daemon from binding
  // it until that user or root removes it: say whose it is.
  std::string text = error.toStdString();
  struct stat held {};
  if (::lstat(QFile::encodeName(socketPath_).constData(), &held) == 0 && held.st_uid != ::getuid()) {
    foreignPathOwner_ = PathOwner{held.st_uid, userName(held.st_uid)};
    const std::string who = "uid " + std::to_string(held.st_uid) +
                            (foreignPathOwner_->name.empty() ? "" : " (" + foreignPathOwner_->name + ")");
    text = "Cannot use the daemon socket " + socketPath_.toStdString() + ": it belongs to " + who + ", not to uid " +
           std::to_string(::getuid()) + " whose audio this is";
    qCCritical(lcUi).noquote() << QString::fromStdString(text);
    lossReason_ = text;
  }
  // A connect that fails answers only its caller: the status reports the
  // loss of a ready connection, not every refused attempt (a reconnect
  // cycle would otherwise restart at each one).
  if (connecting) {
    connecting->fail(ConnectionError(text));
  } else {
    setStatus(false);
  }
}

void DaemonClient::handleEndOfStream(std::uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  // The daemon ended the connection: it did something, it is not silent.
  silentSince_.reset();
  // The daemon closed the connection (it also does so beyond its 32nd):
  // a lost connection, reported once.
  closedUnheard_ = !heardFromDaemon_;
  qCWarning(lcUi).noquote() << "Error receiving message: " +
                                   QString::fromStdString(DaemonError::noData().description());
  if (connectTimer_) connectTimer_->stop();
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  clearConnection();
  if (connecting) {
    connecting->fail(ConnectionError("Connection closed by the daemon"));
  } else {
    setStatus(false);
  }
}

void DaemonClient::handleConnectTimeout(std::uint64_t generation) {
  if (generation != generation_) return;
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  if (!connecting) return;
  clearConnection();
  // Not accepted in time: a socket whose queue nobody takes from.
  peerSilent_ = true;
  connecting->fail(DaemonError::connectionTimeout());
}

void DaemonClient::disconnect() {
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  if (connectTimer_) connectTimer_->stop();
  clearConnection();
  lossReason_.reset();
  peerSilent_ = false;
  if (connecting) connecting->fail(CancellationError());
  setStatus(false);
}

void DaemonClient::clearConnection(const DaemonError& error) {
  ++generation_;
  if (connection_) {
    QLocalSocket* socket = std::exchange(connection_, nullptr);
    QObject::disconnect(socket, nullptr, context_.get(), nullptr);
    socket->abort();
    socket->deleteLater();
  }
  if (requestTimer_) requestTimer_->stop();
  if (silenceTimer_) silenceTimer_->stop();
  isListening_ = false;
  isReady_ = false;
  framer_.reset();
  // A request still waiting would hold the request lock for ever.
  if (auto* pending = std::exchange(pendingResponse_, nullptr)) pending->fail(error);
  for (auto* waiter : std::exchange(readyWaiters_, {})) waiter->fail(DaemonError::notConnected());
}

void DaemonClient::setStatus(bool connected) {
  if (onConnectionStatusChanged) onConnectionStatusChanged(connected);
}

void DaemonClient::readAvailable(std::uint64_t generation) {
  qint64 directBudget = kDirectReadBudgetBytes;
  while (generation == generation_ && connection_ && isListening_) {
    // Every complete line first, in order; a dispatch may end the
    // connection, which the generation check notices.
    if (const auto event = framer_.next()) {
      switch (event->kind) {
        case ReplyFramer::Kind::Line:
          dispatchMessage(event->line);
          continue;
        case ReplyFramer::Kind::FirstOversize:
          // Said once per connection: a peer that sends nothing else would
          // otherwise fill the log.
          qCWarning(lcUi).noquote() << "Error receiving message: " + QString::fromStdString(responseTooLargeText());
          continue;
        case ReplyFramer::Kind::OversizeInARow:
          // A peer whose lines keep going past the limit is not worth
          // reading.
          loseConnection("Error receiving message: " + std::to_string(kOversizeLinesInARow) +
                             " lines in a row longer than " + std::to_string(kResponseWarnBytes) +
                             " bytes - closing the connection",
                         DaemonError::notConnected());
          return;
        case ReplyFramer::Kind::PastHardCap:
          // Dropping only this line would pair the next reply with the
          // wrong request (replies carry no identifier): the connection
          // goes.
          qCCritical(lcUi).noquote()
              << QStringLiteral(
                     "Error receiving message: line longer than %1 bytes without a line feed - closing the connection")
                     .arg(kResponseHardCapBytes);
          clearConnection();
          setStatus(false);
          return;
      }
    }
    // What Qt has taken from the socket comes first; the rest is read from
    // the socket straight into the framer, in large pieces, rather than
    // through Qt's buffer (a copy and a fresh block per read: most of what
    // a flooding peer cost). Qt still sees the end of the stream and errors
    // itself: its notifier fires again while the socket has anything to say.
    qint64 got = 0;
    if (const qint64 buffered = connection_->bytesAvailable(); buffered > 0) {
      const auto room = framer_.space(static_cast<std::size_t>(std::min<qint64>(buffered, kReadChunkBytes)));
      got = connection_->read(room.data(), static_cast<qint64>(room.size()));
    } else {
      // Bounded per turn of the event loop, so that a long line does not
      // hold everything else up; Qt's notifier brings the next turn.
      if (directBudget <= 0) return;
      const auto room = framer_.space(static_cast<std::size_t>(kReadChunkBytes));
      got = ::recv(static_cast<int>(connection_->socketDescriptor()), room.data(), room.size(), MSG_DONTWAIT);
      if (got > 0) directBudget -= got;
    }
    if (got <= 0) return;
    framer_.commit(static_cast<std::size_t>(got));
    heardFromDaemon_ = true;
    silentSince_.reset();
    lastHeard_.start();
    if (silenceTimer_) silenceTimer_->start(silenceWait());
  }
}

void DaemonClient::dispatchMessage(std::string_view line) {
  auto parsed = json::parse(line);
  if (parsed && parsed->is_object()) {
    auto notification = ClientNotification::fromParsed(*parsed);
    if (notification) {
      if (onNotificationReceived) onNotificationReceived(*notification);
      return;
    }
    const json::Value* name = nullptr;
    for (const auto& [key, element] : parsed->get_ref<const json::Value::object_t&>()) {
      if (key == "notification") name = &element;
    }
    if (name && name->is_string()) {
      qCCritical(lcUi).noquote() << QString::fromStdString(
          "Failed to decode notification '" + name->get<std::string>() + "': " + notification.error().to_string());
      return;
    }
  }
  if (auto* pending = std::exchange(pendingResponse_, nullptr)) {
    if (onBeforeReply) onBeforeReply();
    pending->succeed(std::move(parsed));
    return;
  }
  if (parsed) {
    if (auto response = Response::fromParsed(*parsed); response && response->isOk()) {
      const auto& data = response->data()->value();
      const auto pid = uint32Value("pid", data);
      const auto settings = parseAppSettings(data);
      if (pid && settings) {
        if (onNotificationReceived) onNotificationReceived(ClientNotification::SettingsUpdated{*pid, *settings});
        return;
      }
    }
  }
  qCDebug(lcUi).noquote() << "dispatchMessage: dropped orphan response - no waiter and not settings format";
}

QCoro::Task<Response> DaemonClient::exchange(QByteArray line) {
  std::weak_ptr<int> alive = alive_;
  if (!connection_) throw DaemonError::notConnected();
  // A request belongs to the connection it was made on. One queued behind a
  // request that timed out must not go out on the next connection: a mute
  // pressed while the daemon hung would then be applied whenever it
  // resumed, long after the user was told it failed.
  const std::uint64_t generation = generation_;
  AsyncLock::LockToken token = co_await requestLock_.acquire();
  // Whoever held the lock before may have seen the connection go.
  if (alive.expired() || !connection_ || generation != generation_) throw DaemonError::notConnected();
  if (!isReady_) {
    // Still connecting: a write now would go to a socket that is not open.
    detail::OneShot<bool> ready;
    readyWaiters_.push_back(&ready);
    co_await ready.wait();
    if (alive.expired() || !connection_ || !isReady_ || generation != generation_) {
      throw DaemonError::notConnected();
    }
  }

  detail::OneShot<json::Result<json::Value>> reply;
  pendingResponse_ = &reply;
  line.append('\n');
  if (connection_->write(line) != line.size()) {
    pendingResponse_ = nullptr;
    throw ConnectionError(connection_->errorString().toStdString());
  }
  connection_->flush();
  // The reply has its time. After that it could only ever be paired with a
  // later request, so the connection is given up rather than waited on.
  if (!requestTimer_) {
    requestTimer_ = new QTimer(context_.get());
    requestTimer_->setSingleShot(true);
  }
  QObject::disconnect(requestTimer_, nullptr, nullptr, nullptr);
  QObject::connect(requestTimer_, &QTimer::timeout, context_.get(), [this, generation = generation_, pending = &reply] {
    if (generation != generation_ || pendingResponse_ != pending) return;
    peerSilent_ = true;
    loseConnection("Kestrella's daemon is not responding (no reply within " + durationText(requestWait()) + ")",
                   DaemonError::notResponding());
  });
  requestTimer_->start(requestWait());
  auto parsed = co_await reply.wait();
  if (!alive.expired() && requestTimer_) requestTimer_->stop();
  if (alive.expired()) throw DaemonError::notConnected();
  token.release();
  if (!parsed) throw JsonError(parsed.error().to_string());
  auto response = Response::fromParsed(*parsed);
  if (!response) throw JsonError(response.error().to_string());
  co_return std::move(*response);
}

namespace {

QCoro::Task<Response> failed(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return Response{};
}

}  // namespace

// sendRequest and sendRaw are plain functions in front of the exchange
// coroutine: g++ 12 miscompiles a coroutine parameter initialised from a
// converted temporary inside a co_await expression (co_await
// sendRequest(Request::Ping{})), so callers may write exactly that.
QCoro::Task<Response> DaemonClient::sendRequest(Request request) {
  if (!connection_) return failed(std::make_exception_ptr(DaemonError::notConnected()));
  auto encoded = request.encode();
  if (!encoded) return failed(std::make_exception_ptr(JsonError(encoded.error().to_string())));
  QByteArray line = QByteArray::fromStdString(*encoded);
  return exchange(std::move(line));
}

QCoro::Task<Response> DaemonClient::sendRaw(QString text) {
  if (text.trimmed().isEmpty() || text.contains(QLatin1Char('\n'))) {
    return failed(std::make_exception_ptr(DaemonError::invalidResponse()));
  }
  QByteArray line = text.toUtf8();
  return exchange(std::move(line));
}

}  // namespace kestrella_ui
