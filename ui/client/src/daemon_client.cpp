#include "kestrella_ui/daemon_client.hpp"

#include <QLocalSocket>
#include <QObject>
#include <QTimer>

#include <filesystem>

#include "kestrella_core/paths.hpp"
#include "kestrella_ui/logging.hpp"
#include "resume_later.hpp"

namespace kestrella_ui {

namespace json = kestrella_core::json;

namespace {

QString resolvePath(const std::optional<QString>& explicitPath) {
  std::optional<std::filesystem::path> path;
  if (explicitPath) path = std::filesystem::path(explicitPath->toStdString());
  return QString::fromStdString(kestrella_core::paths::resolve_socket_path(path).first.string());
}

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
  if (auto* connecting = std::exchange(connectContinuation_, nullptr)) connecting->fail(CancellationError());
}

QCoro::Task<void> DaemonClient::connect() {
  if (connection_) co_return;
  const std::uint64_t generation = ++generation_;
  connection_ = new QLocalSocket();
  receiveBuffer_.clear();
  isListening_ = false;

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

void DaemonClient::handleReady(std::uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  qCInfo(lcUi).noquote() << "Connected to daemon";
  if (connectTimer_) connectTimer_->stop();
  setStatus(true);
  if (generation != generation_) return;  // the status consumer disconnected
  if (auto* connecting = std::exchange(connectContinuation_, nullptr)) connecting->succeed(true);
  // Read from now on: the connect snapshot and every later push arrive
  // without waiting for a first request.
  isListening_ = true;
  readAvailable(generation);
}

void DaemonClient::handleFailed(std::uint64_t generation, const QString& error) {
  if (generation != generation_ || !connection_) return;
  qCCritical(lcUi).noquote() << "Connection failed: " + error;
  if (connectTimer_) connectTimer_->stop();
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  clearConnection();
  // A connect that fails answers only its caller: the status reports the
  // loss of a ready connection, not every refused attempt (a reconnect
  // cycle would otherwise restart at each one).
  if (connecting) {
    connecting->fail(ConnectionError(error.toStdString()));
  } else {
    setStatus(false);
  }
}

void DaemonClient::handleEndOfStream(std::uint64_t generation) {
  if (generation != generation_ || !connection_) return;
  // The daemon closed the connection (it also does so beyond its 32nd):
  // a lost connection, reported once.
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
  connecting->fail(DaemonError::connectionTimeout());
}

void DaemonClient::disconnect() {
  auto* connecting = std::exchange(connectContinuation_, nullptr);
  if (connectTimer_) connectTimer_->stop();
  clearConnection();
  if (connecting) connecting->fail(CancellationError());
  setStatus(false);
}

void DaemonClient::clearConnection() {
  ++generation_;
  if (connection_) {
    QLocalSocket* socket = std::exchange(connection_, nullptr);
    QObject::disconnect(socket, nullptr, context_.get(), nullptr);
    socket->abort();
    socket->deleteLater();
  }
  isListening_ = false;
  receiveBuffer_.clear();
  // A request still waiting would hold the request lock for ever.
  if (auto* pending = std::exchange(pendingResponse_, nullptr)) pending->fail(DaemonError::notConnected());
}

void DaemonClient::setStatus(bool connected) {
  if (onConnectionStatusChanged) onConnectionStatusChanged(connected);
}

void DaemonClient::readAvailable(std::uint64_t generation) {
  while (generation == generation_ && connection_ && isListening_) {
    // Split every complete line first, in order; a dispatch may end the
    // connection, which the generation check notices.
    const auto newline = receiveBuffer_.indexOf('\n');
    if (newline >= 0) {
      const QByteArray line = receiveBuffer_.left(newline);
      receiveBuffer_.remove(0, newline + 1);
      dispatchMessage(line);
      continue;
    }
    if (connection_->bytesAvailable() <= 0) return;
    const QByteArray chunk = connection_->read(kResponseWarnBytes);
    if (chunk.isEmpty()) return;
    receiveBuffer_.append(chunk);
    const auto end = receiveBuffer_.indexOf('\n');
    if ((end < 0 ? receiveBuffer_.size() : end) > kResponseWarnBytes) {
      // One warning per read while the line is past the limit; its bytes
      // stay, and it is delivered whole once its end arrives.
      qCWarning(lcUi).noquote() << "Error receiving message: " + QString::fromStdString(responseTooLargeText());
    }
    if (end >= 0) continue;
    if (receiveBuffer_.size() > kResponseHardCapBytes) {
      // Dropping only this line would pair the next reply with the wrong
      // request (replies carry no identifier): the connection goes.
      qCCritical(lcUi).noquote()
          << QStringLiteral(
                 "Error receiving message: line longer than %1 bytes without a line feed - closing the connection")
                 .arg(kResponseHardCapBytes);
      clearConnection();
      setStatus(false);
      return;
    }
  }
}

void DaemonClient::dispatchMessage(const QByteArray& line) {
  auto parsed = json::parse(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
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
  AsyncLock::LockToken token = co_await requestLock_.acquire();
  // Whoever held the lock before may have seen the connection go.
  if (alive.expired() || !connection_) throw DaemonError::notConnected();

  detail::OneShot<json::Result<json::Value>> reply;
  pendingResponse_ = &reply;
  line.append('\n');
  if (connection_->write(line) != line.size()) {
    pendingResponse_ = nullptr;
    throw ConnectionError(connection_->errorString().toStdString());
  }
  connection_->flush();
  auto parsed = co_await reply.wait();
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
