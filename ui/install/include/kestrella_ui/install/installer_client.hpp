#pragma once
// InstallerClient: the interface's one contact with the privileged
// installer helper. It reads and registers the helper's service with the
// system, keeps one connection to the helper's socket and offers the
// helper's operations as coroutines that complete or throw InstallerError.
//
// Main thread only. The connection is opened by the first call and kept;
// several calls may be in flight on it (the helper answers them in order,
// matched by id). No call has a time-out: a package installation takes as
// long as it takes. What happens when the connection goes:
//   - refused, or closed before the helper's greeting (the helper did not
//     admit us): "Installer XPC error: ..." then invalidation; every
//     waiting call throws connectionFailed with the transport's text;
//   - closed after the greeting with nothing waiting (the helper exited
//     between calls): an interruption; the next call connects again and
//     the supervisor starts a new helper;
//   - closed while calls wait: those calls throw connectionFailed.

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "kestrella_shared/installer_error.hpp"
#include "kestrella_shared/installer_protocol.hpp"

class QLocalSocket;

namespace kestrella_ui {

namespace detail {
template <class T>
class OneShot;
}

class InstallerClient : public QObject {
  Q_OBJECT
  Q_PROPERTY(int status READ statusValue NOTIFY statusChanged)

 public:
  enum class InstallerStatus { unknown, notRegistered, requiresApproval, enabled, notFound };
  static QString description(InstallerStatus status);

  // What the service-management facility says about the helper; the
  // default asks the system's facility about installerPlistName().
  using StatusSource = std::function<InstallerStatus()>;
  using Registrar = std::function<std::expected<void, QString>()>;

  static InstallerClient& shared();
  explicit InstallerClient(QObject* parent = nullptr);
  ~InstallerClient() override;

  InstallerStatus status() const noexcept { return status_; }
  int statusValue() const noexcept { return static_cast<int>(status_); }
  QString installerPlistName() const { return QStringLiteral("io.kestrella.installer.plist"); }
  bool hasConnection() const noexcept { return socket_ != nullptr; }

  void updateStatus();
  // Registers the helper with the facility and updates the status; throws
  // InstallerError::operationFailed with the facility's text. The facility
  // answers at once, so this is a plain call.
  void registerService();

  QCoro::Task<bool> ping();
  QCoro::Task<void> installDriver(QString driverPath);
  QCoro::Task<void> installDaemon(QString daemonPath, std::uint32_t userID);
  QCoro::Task<void> restartCoreAudio();
  QCoro::Task<void> runPackage(QString packagePath);

  // For tests: another facility and another socket.
  void setServiceFacility(StatusSource status, Registrar registrar);
  void setSocketPath(QString path) { socketPath_ = std::move(path); }

 signals:
  void statusChanged();

 private:
  struct Pending;
  QCoro::Task<kestrella_shared::Reply> call(kestrella_shared::Call call);
  QCoro::Task<void> ensureConnected();
  QCoro::Task<void> operation(kestrella_shared::Call call, QString failurePrefix, QString successLine,
                              kestrella_shared::InstallerError (*thrown)(std::string));
  void onReadyRead();
  void onClosed(const QString& transportError);
  void dropConnection(const QString& transportError);

  InstallerStatus status_ = InstallerStatus::unknown;
  StatusSource statusSource_;
  Registrar registrar_;
  QString socketPath_;
  QLocalSocket* socket_ = nullptr;
  bool greeted_ = false;
  QByteArray buffer_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, detail::OneShot<kestrella_shared::Reply>*> pending_;
  std::vector<detail::OneShot<bool>*> greetingWaiters_;
};

}  // namespace kestrella_ui
