#pragma once
// Shared by the application's unit tests: a delegate whose preferences
// live in a private folder, whose connection never reaches a daemon and
// whose waits run on a manual clock; a capture of the log lines.

#include <QMessageLogContext>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>

#include "kestrella_ui/app/app_delegate.hpp"
#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/preferences.hpp"

namespace app_test {

class NoLoginItem : public kestrella_ui::LoginItemService {
 public:
  Status status() override { return Status::notRegistered; }
  std::expected<void, QString> registerItem() override { return {}; }
  std::expected<void, QString> unregisterItem() override { return {}; }
};

// The "kestrella.ui" lines logged while it lives, as "LEVEL message".
class AppLogCapture {
 public:
  AppLogCapture() {
    current() = this;
    previous_ = qInstallMessageHandler(&AppLogCapture::handler);
  }
  ~AppLogCapture() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
  }
  QStringList lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const QString& text) const {
    for (const QString& line : lines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }

 private:
  static AppLogCapture*& current() {
    static AppLogCapture* capture = nullptr;
    return capture;
  }
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    AppLogCapture* self = current();
    if (self == nullptr || QLatin1String(context.category) != QLatin1String("kestrella.ui")) return;
    const char* level = type == QtInfoMsg      ? "INFO"
                        : type == QtWarningMsg ? "WARN"
                        : type == QtDebugMsg   ? "DEBUG"
                                               : "ERROR";
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back(QLatin1String(level) + QLatin1Char(' ') + message);
  }
  mutable std::mutex mutex_;
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
};

// Preferences in a private folder, start-minimised unless asked otherwise.
struct AppTestPreferences {
  QTemporaryDir dir;
  std::unique_ptr<kestrella_ui::PreferencesManager> preferences;
  explicit AppTestPreferences(bool startMinimized = true) {
    preferences = std::make_unique<kestrella_ui::PreferencesManager>(dir.filePath("Kestrella.conf"),
                                                                     std::make_shared<NoLoginItem>());
    preferences->setStartMinimized(startMinimized);
  }
};

// A connection to a socket nobody serves, its waits and tools inert.
inline kestrella_ui::ConnectionOptions inertConnection(const QString& socketPath) {
  kestrella_ui::ConnectionOptions options;
  options.timers = std::make_shared<kestrella_ui::ManualTimerSource>();
  options.runTool = [](const kestrella_ui::ToolCommand&, std::function<void(kestrella_ui::ToolResult)>) {};
  options.sendSignal = [](pid_t, int) { return 0; };
  options.socketPath = socketPath;
  options.watchPower = false;
  return options;
}

}  // namespace app_test
