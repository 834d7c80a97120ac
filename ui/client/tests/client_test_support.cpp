/*
 * Implements the log capture and the scripted socket used by the client tests. A capture installs
 * a Qt message handler that copies kestrella.ui messages into a shared list guarded by a mutex.
 * That list and the previous handler are globals, so captures must not overlap. The scripted
 * server takes one peer at a time and buffers what it sends, while its waits keep the event loop
 * running so that client and server can share a thread.
 */
#include "client_test_support.hpp"

#include <QLoggingCategory>
#include <QMutex>

namespace kestrella_ui::testing {

namespace {

struct Caught {
  QtMsgType type;
  QString text;
};

QMutex gMutex;
std::vector<Caught>* gCaught = nullptr;
QtMessageHandler gPrevious = nullptr;

QString levelName(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return QStringLiteral("debug");
    case QtInfoMsg:
      return QStringLiteral("info");
    case QtWarningMsg:
      return QStringLiteral("warning");
    case QtCriticalMsg:
      return QStringLiteral("error");
    case QtFatalMsg:
      return QStringLiteral("fatal");
  }
  return QStringLiteral("?");
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (context.category && QLatin1String(context.category) == QLatin1String("kestrella.ui")) {
    QMutexLocker lock(&gMutex);
    if (gCaught) gCaught->push_back({type, text});
  }
  // Called after the lock has ended with the block above. Debug messages are not passed on,
  // whatever their category.
  if (gPrevious && type != QtDebugMsg) gPrevious(type, context, text);
}

}  // namespace

LogCapture::LogCapture() {
  QLoggingCategory::setFilterRules(QStringLiteral("kestrella.ui.debug=true"));
  // Held until the list and the previous handler are both set, so a message from another thread
  // waits before it touches the list.
  QMutexLocker lock(&gMutex);
  gCaught = new std::vector<Caught>();
  gPrevious = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() {
  // The old handler goes back before the list is freed; a call already under way then finds either
  // the list or null.
  qInstallMessageHandler(gPrevious);
  QMutexLocker lock(&gMutex);
  delete gCaught;
  gCaught = nullptr;
}

QStringList LogCapture::texts() const {
  QMutexLocker lock(&gMutex);
  QStringList out;
  for (const auto& c : *gCaught) out << c.text;
  return out;
}

QStringList LogCapture::lines() const {
  QMutexLocker lock(&gMutex);
  QStringList out;
  for (const auto& c : *gCaught) out << levelName(c.type) + QStringLiteral(": ") + c.text;
  return out;
}

int LogCapture::count(const QString& text) const {
  QMutexLocker lock(&gMutex);
  int n = 0;
  for (const auto& c : *gCaught) n += c.text == text ? 1 : 0;
  return n;
}

ScriptedServer::ScriptedServer() {
  path_ = dir_.filePath(QStringLiteral("daemon.sock"));
  server_.listen(path_);
}

bool ScriptedServer::accept(int timeoutMs) {
  if (!QTest::qWaitFor([&] { return server_.hasPendingConnections(); }, timeoutMs)) return false;
  peer_ = server_.nextPendingConnection();
  // Bytes left over from an earlier peer must not show up as this one's first line.
  buffer_.clear();
  return peer_ != nullptr;
}

void ScriptedServer::write(const QByteArray& bytes) {
  peer_->write(bytes);
  peer_->flush();
}

std::optional<QByteArray> ScriptedServer::readLine(int timeoutMs) {
  const bool ok = QTest::qWaitFor(
      [&] {
        // A line may arrive in pieces, so each check adds to what is already held.
        if (peer_->bytesAvailable() > 0) buffer_.append(peer_->readAll());
        return buffer_.contains('\n');
      },
      timeoutMs);
  if (!ok) return std::nullopt;
  const auto newline = buffer_.indexOf('\n');
  QByteArray line = buffer_.left(newline);
  // Later lines stay for the next call: "a\nb\n" returns "a" and keeps "b\n".
  buffer_.remove(0, newline + 1);
  return line;
}

bool ScriptedServer::nothingWritten(int ms) {
  QTest::qWait(ms);
  if (peer_->bytesAvailable() > 0) buffer_.append(peer_->readAll());
  // Bytes that an earlier readLine left behind count as written too.
  return buffer_.isEmpty();
}

void ScriptedServer::closePeer() { peer_->disconnectFromServer(); }

}  // namespace kestrella_ui::testing
