#pragma once
// One interface per user: the first process listens on a local socket
// (platform::map_path("/tmp/kestrella-ui.<uid>.sock"), owner-only); a later
// launch sends "reopen" there and exits, and the first shows its panel.
//
// A socket file that no server answers is stale: it is removed and
// replaced. A path that belongs to another user or is not a socket is left
// alone, and this process runs without the single-instance server. Any
// message other than "reopen" is ignored, and a client that sends nothing
// within a few seconds is disconnected.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;

namespace kestrella_ui {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Outcome { listening, forwarded, unavailable };

  explicit SingleInstance(QString path = defaultPath(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultPath();

  // Forwards "reopen" to a running instance, or else starts listening.
  Outcome start();
  // For a relaunch: waits, up to `limit`, while an earlier instance still
  // answers on the socket (it is quitting), so that start() then takes the
  // socket over instead of handing over to a process about to end. True
  // when the socket is free.
  bool waitForPrevious(std::chrono::milliseconds limit);
  bool isListening() const;
  const QString& path() const { return path_; }

 signals:
  void reopenRequested();

 private:
  bool forwardReopen();

  QString path_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace kestrella_ui
