/*
 * Registers the privileged installer service with the system and sends it calls over a local
 * socket, one line per message. A call first awaits ensureConnected(), which opens the socket and
 * waits for the service's greeting. call() then parks a waiter in pending_ under a fresh id and
 * writes its line, and onReadyRead() hands each reply to the waiter with the same id. When a
 * connection fails, dropConnection() fails the waiters that are left. operation() sits on top of
 * call() and turns an unsuccessful reply into a thrown InstallerError.
 */
#include "kestrella_ui/install/installer_client.hpp"

#include <QLocalSocket>
#include <QPointer>

#include <utility>

#include "kestrella_ui/client/logging.hpp"
#include "kestrella_ui/client/resume_later.hpp"
#include "platform/launch.h"
#include "platform_service_management/app_service.hpp"

namespace kestrella_ui {

namespace ks = kestrella_shared;
using ks::InstallerError;

namespace {

InstallerClient::InstallerStatus fromFacility(platform_service_management::Status status) {
  using S = platform_service_management::Status;
  using I = InstallerClient::InstallerStatus;
  switch (status) {
    case S::notRegistered:
      return I::notRegistered;
    case S::enabled:
      return I::enabled;
    case S::requiresApproval:
      return I::requiresApproval;
    case S::notFound:
      return I::notFound;
    case S::unknown:
      break;
  }
  // Reached for `unknown` and also for a value that matches no enumerator.
  return I::unknown;
}

}  // namespace

QString InstallerClient::description(InstallerStatus status) {
  switch (status) {
    case InstallerStatus::unknown:
      return QStringLiteral("Unknown");
    case InstallerStatus::notRegistered:
      return QStringLiteral("Not Registered");
    case InstallerStatus::requiresApproval:
      return QStringLiteral("Requires Approval");
    case InstallerStatus::enabled:
      return QStringLiteral("Enabled");
    case InstallerStatus::notFound:
      return QStringLiteral("Not Found");
  }
  return QStringLiteral("Unknown");
}

// Created on first use and never deleted, so its destructor does not run at program exit.
InstallerClient& InstallerClient::shared() {
  static auto* instance = new InstallerClient();
  return *instance;
}

// Both default callbacks capture the plist name by value and ask the facility anew each time they
// run. setServiceFacility() can replace them afterwards.
InstallerClient::InstallerClient(QObject* parent)
    : QObject(parent),
      socketPath_(QString::fromStdString(platform::mach_service_path(ks::kKestrellaInstallerMachServiceName))) {
  const std::string plist = installerPlistName().toStdString();
  statusSource_ = [plist] { return fromFacility(platform_service_management::AppService::daemon(plist).status()); };
  registrar_ = [plist]() -> std::expected<void, QString> {
    auto done = platform_service_management::AppService::daemon(plist).register_service();
    if (!done) return std::unexpected(QString::fromStdString(done.error()).trimmed());
    return {};
  };
}

// Fails the calls still waiting, so that none of them stays suspended after the client is gone.
InstallerClient::~InstallerClient() {
  if (socket_) dropConnection(QStringLiteral("The installer client was destroyed"));
}

// The stored status is not refreshed here; the new source is first asked at the next
// updateStatus().
void InstallerClient::setServiceFacility(StatusSource status, Registrar registrar) {
  statusSource_ = std::move(status);
  registrar_ = std::move(registrar);
}

void InstallerClient::updateStatus() {
  const InstallerStatus next = statusSource_();
  if (next != status_) {
    // Stored before the signal goes out, so that slots reading the status see the new value.
    status_ = next;
    emit statusChanged();
  }
  qCInfo(lcUi()).noquote() << "Installer service status: " + description(status_);
}

// Throws when registration fails and then leaves the stored status as it was. On success the
// status is read again, because a registered service may still need the user's approval; callers
// look at status() afterwards to tell.
void InstallerClient::registerService() {
  auto done = registrar_();
  if (!done) {
    qCCritical(lcUi()).noquote() << "Failed to register installer service: " + done.error();
    throw InstallerError::operationFailed(done.error().toStdString());
  }
  qCInfo(lcUi()).noquote() << "Installer service registered successfully";
  updateStatus();
  if (status_ == InstallerStatus::requiresApproval) {
    qCInfo(lcUi()).noquote() << "Installer service requires user approval in System Settings";
  }
}

// There are three cases: a greeted, connected socket is used as it is, a socket still awaiting its
// greeting is shared, and otherwise a new one is opened. Either wait is ended by the greeting or
// by dropConnection().
QCoro::Task<void> InstallerClient::ensureConnected() {
  if (socket_ && greeted_ && socket_->state() == QLocalSocket::ConnectedState) co_return;
  if (socket_ && !greeted_) {
    // Another call is connecting: wait for its greeting.
    detail::OneShot<bool> ready;
    // The list holds a pointer into this coroutine's frame. onReadyRead() and dropConnection()
    // therefore take the waiter off the list before they settle it.
    greetingWaiters_.push_back(&ready);
    co_await ready.wait();
    co_return;
  }
  if (socket_) dropConnection({});  // interrupted earlier: start afresh
  socket_ = new QLocalSocket(this);
  greeted_ = false;
  buffer_.clear();
  QLocalSocket* socket = socket_;
  // The handlers compare their own socket with socket_, because a socket given up by onClosed()
  // stays connected to them until deleteLater() takes effect.
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (socket == socket_) onReadyRead();
  });
  connect(socket, &QLocalSocket::errorOccurred, this, [this, socket](QLocalSocket::LocalSocketError error) {
    if (socket != socket_) return;
    // The end of the stream is handled by disconnected.
    if (error == QLocalSocket::PeerClosedError) return;
    onClosed(socket->errorString());
  });
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
    if (socket != socket_) return;
    // Lines that came with the end of the stream are read first.
    onReadyRead();
    // Compared again, since an unreadable line in the last data makes onReadyRead() drop the
    // connection itself.
    if (socket == socket_) onClosed(QStringLiteral("The connection to the installer service was closed"));
  });
  detail::OneShot<bool> ready;
  greetingWaiters_.push_back(&ready);
  // Connected from the event loop, so that even a failure inside
  // connectToServer() reaches this call only after it has suspended.
  QMetaObject::invokeMethod(
      socket, [socket, path = socketPath_] { socket->connectToServer(path); }, Qt::QueuedConnection);
  co_await ready.wait();
}

// Data may arrive in parts or several lines at once, so whole lines are cut from buffer_ and the
// rest stays. With "a\nb" in the buffer, "a" is handled now and "b" waits for its newline. The
// first line of a connection must be the greeting; later lines are replies.
void InstallerClient::onReadyRead() {
  if (!socket_) return;
  buffer_ += socket_->readAll();
  for (qsizetype nl = buffer_.indexOf('\n'); nl >= 0 && socket_; nl = buffer_.indexOf('\n')) {
    const QByteArray line = buffer_.left(nl);
    buffer_.remove(0, nl + 1);
    const std::string_view text(line.constData(), static_cast<std::size_t>(line.size()));
    if (!greeted_) {
      if (!ks::decode_greeting(text)) {
        dropConnection(QStringLiteral("The installer service sent no greeting"));
        return;
      }
      greeted_ = true;
      // The list is emptied before the first waiter is settled, so each waiter is settled once.
      for (auto* waiter : std::exchange(greetingWaiters_, {})) waiter->succeed(true);
      continue;
    }
    auto reply = ks::decode_reply(text);
    if (!reply) {
      dropConnection(QStringLiteral("The installer service sent an unreadable reply"));
      return;
    }
    auto it = pending_.find(reply->id);
    // A reply with an id that nobody waits for is skipped and the connection stays up.
    if (it == pending_.end()) continue;
    auto* waiter = it->second;
    // Erased before it is settled: the waiter lives in the frame of call(), and pending_ must not
    // keep a pointer to it once that call goes on.
    pending_.erase(it);
    waiter->succeed(std::move(*reply));
  }
}

// A connection that closes while greeted and idle is put aside with a warning, as no call is
// affected. If a greeting or a reply is still awaited, the close is an error and goes through
// dropConnection(), which fails those waiters.
void InstallerClient::onClosed(const QString& transportError) {
  if (greeted_ && pending_.empty()) {
    // The helper went away between calls; the connection object stays
    // and the next call opens a new one to a newly started helper.
    qCWarning(lcUi()).noquote() << "Installer XPC connection interrupted";
    greeted_ = false;
    socket_->deleteLater();
    socket_ = nullptr;
    return;
  }
  qCCritical(lcUi()).noquote() << "Installer XPC error: " + transportError;
  dropConnection(transportError);
  qCWarning(lcUi()).noquote() << "Installer XPC connection invalidated";
}

// Leaves the client as if it had never connected, ready for ensureConnected() to start again. It
// is also called with an empty text to discard a stale socket.
void InstallerClient::dropConnection(const QString& transportError) {
  if (socket_) {
    QLocalSocket* socket = std::exchange(socket_, nullptr);
    // Cut off before abort(), which can emit signals that would run this client's handlers in the
    // middle of the teardown.
    socket->disconnect(this);
    socket->abort();
    // Deleted from the event loop, because this may run inside one of the socket's own signals.
    socket->deleteLater();
  }
  greeted_ = false;
  buffer_.clear();
  // A lost message would otherwise wait for ever.
  const auto error = InstallerError::connectionFailed(transportError.toStdString());
  // Both collections are emptied before their waiters fail, so the loops run over local copies and
  // not over members that a new call could fill.
  for (auto* waiter : std::exchange(greetingWaiters_, {})) waiter->fail(error);
  for (auto& [id, waiter] : std::exchange(pending_, {})) waiter->fail(error);
}

// Several calls may be under way at once and their replies may come in any order, since the id
// pairs them. nextId_ is not reset on a new connection, so a later call does not reuse an earlier
// id.
QCoro::Task<ks::Reply> InstallerClient::call(ks::Call message) {
  co_await ensureConnected();
  const std::uint64_t id = nextId_++;
  detail::OneShot<ks::Reply> reply;
  // Entered before the line is written, so that the reply finds its waiter.
  pending_.emplace(id, &reply);
  const std::string line = ks::encode_call({id, std::move(message)}) + "\n";
  socket_->write(line.data(), static_cast<qint64>(line.size()));
  co_return co_await reply.wait();
}

// A reply that reports no success gives false here instead of an exception; a failed connection
// still comes through as an error.
QCoro::Task<bool> InstallerClient::ping() {
  ks::Call message = ks::calls::Ping{};
  const ks::Reply reply = co_await call(std::move(message));
  co_return reply.success;
}

// `thrown` is the InstallerError factory that decides the kind of error. The exception carries the
// service's bare text, or "Unknown error" when the reply has none; the prefix goes to the log
// only.
QCoro::Task<void> InstallerClient::operation(ks::Call message, QString failurePrefix, QString successLine,
                                             InstallerError (*thrown)(std::string)) {
  const ks::Reply reply = co_await call(std::move(message));
  if (reply.success) {
    qCInfo(lcUi()).noquote() << successLine;
    co_return;
  }
  const std::string text = reply.error.value_or("Unknown error");
  qCCritical(lcUi()).noquote() << failurePrefix + QString::fromStdString(text);
  throw thrown(text);
}

QCoro::Task<void> InstallerClient::installDriver(QString driverPath) {
  qCInfo(lcUi()).noquote() << "Installing driver via installer service: " + driverPath;
  ks::Call message = ks::calls::InstallDriver{driverPath.toStdString()};
  QString prefix = QStringLiteral("Driver installation failed: ");
  QString success = QStringLiteral("Driver installed successfully via installer service");
  co_await operation(std::move(message), std::move(prefix), std::move(success), &InstallerError::installationFailed);
}

QCoro::Task<void> InstallerClient::installDaemon(QString daemonPath, std::uint32_t userID) {
  qCInfo(lcUi()).noquote()
      << QStringLiteral("Installing daemon via installer service: %1 for uid %2").arg(daemonPath).arg(userID);
  ks::Call message = ks::calls::InstallDaemon{daemonPath.toStdString(), userID};
  QString prefix = QStringLiteral("Daemon installation failed: ");
  QString success = QStringLiteral("Daemon installed successfully via installer service");
  co_await operation(std::move(message), std::move(prefix), std::move(success), &InstallerError::installationFailed);
}

QCoro::Task<void> InstallerClient::restartCoreAudio() {
  qCInfo(lcUi()).noquote() << "Restarting coreaudiod via installer service";
  ks::Call message = ks::calls::RestartCoreAudio{};
  QString prefix = QStringLiteral("coreaudiod restart failed: ");
  QString success = QStringLiteral("coreaudiod restarted successfully via installer service");
  // A factory of its own keeps a failed restart distinguishable from a failed installation.
  co_await operation(std::move(message), std::move(prefix), std::move(success),
                     &InstallerError::coreaudioRestartFailed);
}

QCoro::Task<void> InstallerClient::runPackage(QString packagePath) {
  qCInfo(lcUi()).noquote() << "Running package installer via installer service: " + packagePath;
  ks::Call message = ks::calls::RunPackage{packagePath.toStdString()};
  QString prefix = QStringLiteral("Package installation failed: ");
  QString success = QStringLiteral("Package installed successfully via installer service");
  co_await operation(std::move(message), std::move(prefix), std::move(success), &InstallerError::installationFailed);
}

}  // namespace kestrella_ui
