#pragma once
// Test support for the daemon client: the kestrella.ui log lines caught
// while a test runs, a scripted daemon socket, and waiting for coroutines.

#include <QByteArray>
#include <QCoroTask>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace kestrella_ui::testing {

// Every kestrella.ui line ("debug: text", "warning: text", ...) logged
// while it lives; debug lines of the category are switched on.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The texts alone, and with their level ("warning: ...").
  QStringList texts() const;
  QStringList lines() const;
  int count(const QString& text) const;
  bool contains(const QString& text) const { return count(text) > 0; }
};

// A daemon socket whose side the test plays: accept, read request lines,
// write any bytes.
class ScriptedServer {
 public:
  ScriptedServer();
  QString path() const { return path_; }

  // Waits for the next connection and takes it.
  bool accept(int timeoutMs = 5000);
  QLocalSocket* peer() { return peer_; }
  void write(const QByteArray& bytes);
  // The next line the client wrote (without its line feed), none after
  // the time-out.
  std::optional<QByteArray> readLine(int timeoutMs = 5000);
  // Nothing further written by the client within `ms` (event loop runs).
  bool nothingWritten(int ms);
  void closePeer();

 private:
  QTemporaryDir dir_;
  QString path_;
  QLocalServer server_;
  QLocalSocket* peer_ = nullptr;
  QByteArray buffer_;
};

// Runs the event loop until `done()` or the time-out.
template <class F>
bool waitUntil(F done, int timeoutMs = 5000) {
  return QTest::qWaitFor(done, timeoutMs);
}

// Holds a started task and its outcome, so a test can start several
// requests at once and look at each later.
template <class T>
struct Started {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::optional<std::string> error;
  bool done = false;
};

template <class T>
std::shared_ptr<Started<T>> start(QCoro::Task<T>&& task) {
  auto state = std::make_shared<Started<T>>();
  [](QCoro::Task<T> t, std::shared_ptr<Started<T>> s) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
      } else {
        s->value.emplace(co_await std::move(t));
      }
    } catch (const std::exception& e) {
      s->error = e.what();
    }
    s->done = true;
  }(std::move(task), state);
  return state;
}

}  // namespace kestrella_ui::testing
