/*
 * Collects Qt log messages for a test by swapping the process-wide message handler while an object
 * lives; the handler is a plain function and finds that object through a static pointer, so
 * captures must not overlap.
 */
#pragma once
// The "kestrella.ui" messages logged while it lives, as "LEVEL message".

#include <QMessageLogContext>
#include <QStringList>

#include <mutex>

namespace install_test {

class LogCapture {
 public:
  LogCapture() {
    // Set before the handler is installed, so the first message already finds its capture.
    current() = this;
    previous_ = qInstallMessageHandler(&LogCapture::handler);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  QStringList lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  static LogCapture*& current() {
    static LogCapture* capture = nullptr;
    return capture;
  }
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    LogCapture* self = current();
    if (self == nullptr || QLatin1String(context.category) != QLatin1String("kestrella.ui")) return;
    // Critical and fatal messages both end up as ERROR.
    const char* level = type == QtInfoMsg      ? "INFO"
                        : type == QtWarningMsg ? "WARN"
                        : type == QtDebugMsg   ? "DEBUG"
                                               : "ERROR";
    // Qt calls the handler on whichever thread logs.
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(QLatin1String(level) + QLatin1Char(' ') + message);
  }
  mutable std::mutex mutex_;
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

}  // namespace install_test
