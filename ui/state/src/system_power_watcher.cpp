/*
 * Listens for system sleep and wake on a thread of its own and passes them on as signals in the
 * owner's thread. The constructor starts the thread and blocks until registration has succeeded or
 * failed. The destructor stops the run loop and joins.
 */
#include "kestrella_ui/state/system_power_watcher.hpp"

#include <QMetaObject>

#include <pthread.h>

#include <future>
#include <thread>

#include "kestrella_ui/client/logging.hpp"
#include "platform/power.h"

namespace kestrella_ui::state {

struct SystemPowerWatcher::Thread {
  SystemPowerWatcher* owner = nullptr;  // outlives the thread (joined first)
  io_connect_t root = IO_OBJECT_NULL;
  CFRunLoopRef loop = nullptr;
  bool watching = false;
  std::promise<bool> started;  // kept here: set_value may still run when get() returns
  std::thread thread;

  static void callback(void* refcon, io_service_t /*service*/, natural_t type, void* argument) {
    auto* self = static_cast<Thread*>(refcon);
    switch (type) {
      case kIOMessageCanSystemSleep:
        // A sleep query has to be answered, or the system waits for its timeout before sleeping.
        IOAllowPowerChange(self->root, reinterpret_cast<intptr_t>(argument));
        break;
      case kIOMessageSystemWillSleep:
        // Acknowledged here: the interface has nothing to finish first.
        IOAllowPowerChange(self->root, reinterpret_cast<intptr_t>(argument));
        // Queued, so the signal is emitted by the owner's event loop and not on this thread.
        QMetaObject::invokeMethod(self->owner, &SystemPowerWatcher::willSleep, Qt::QueuedConnection);
        break;
      case kIOMessageSystemHasPoweredOn:
        QMetaObject::invokeMethod(self->owner, &SystemPowerWatcher::didWake, Qt::QueuedConnection);
        break;
      default:
        break;
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "power-watch");
    IONotificationPortRef port = nullptr;
    io_object_t notifier = IO_OBJECT_NULL;
    root = IORegisterForSystemPower(this, &port, &Thread::callback, &notifier);
    CFRunLoopSourceRef source = root == IO_OBJECT_NULL ? nullptr : IONotificationPortGetRunLoopSource(port);
    if (source == nullptr) {
      if (root != IO_OBJECT_NULL) {
        IODeregisterForSystemPower(&notifier);
        IONotificationPortDestroy(port);
      }
      // Set after the cleanup; the constructor then joins this thread, so the destructor has
      // nothing left to stop.
      started.set_value(false);
      return;
    }
    // Stored before set_value(), which makes it visible to the thread that returns from get() and
    // later stops the loop.
    loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
    started.set_value(true);
    CFRunLoopRun();
    IODeregisterForSystemPower(&notifier);
    IONotificationPortDestroy(port);
  }
};

SystemPowerWatcher::SystemPowerWatcher(QObject* parent) : QObject(parent), thread_(std::make_unique<Thread>()) {
  thread_->owner = this;
  auto result = thread_->started.get_future();
  // The raw pointer stays valid because thread_ is freed only after the join.
  thread_->thread = std::thread([thread = thread_.get()] { thread->run(); });
  thread_->watching = result.get();
  if (!thread_->watching) {
    qCWarning(lcUi).noquote() << "Failed to register for system power notifications";
    thread_->thread.join();
  }
}

SystemPowerWatcher::~SystemPowerWatcher() {
  if (thread_->watching) {
    CFRunLoopStop(thread_->loop);
    thread_->thread.join();
  }
}

bool SystemPowerWatcher::isWatching() const { return thread_->watching; }

}  // namespace kestrella_ui::state
