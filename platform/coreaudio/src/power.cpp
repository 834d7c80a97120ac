// System power notifications: a registration's messages wait in its
// notification port and are delivered by the port's run-loop source on the
// thread that runs that loop.

#include "platform/power.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "backend.hpp"

// Made by IORegisterForSystemPower and freed by IONotificationPortDestroy. The mutex guards only
// the message queue; the other fields are set before the port enters the registry.
struct IONotificationPort {
  CFRunLoopSourceRef source = nullptr;
  IOServiceInterestCallback callback = nullptr;
  void* refcon = nullptr;
  io_connect_t registration = 0;
  std::mutex mutex;
  std::deque<std::pair<natural_t, intptr_t>> messages;
};

namespace platform::coreaudio {
namespace {

struct Registration {
  // Null once the port is destroyed while the registration still stands; messages for it are then
  // dropped.
  IONotificationPort* port = nullptr;
  // Kept per registration, so answers go to the backend that issued the id even if
  // AUDIOHOST_SOCKET has changed since.
  std::shared_ptr<Backend> backend;
};

struct Registry {
  std::mutex mutex;
  std::map<io_connect_t, Registration> registrations;
};

Registry& registry() {
  static auto* instance = new Registry;  // messages may arrive until exit
  return *instance;
}

// Empties the whole queue, because several signals before the loop runs lead to a single call. The
// lock covers only the removal of a message, so new ones can be queued while the callback runs.
void perform(void* info) {
  auto* port = static_cast<IONotificationPort*>(info);
  for (;;) {
    std::pair<natural_t, intptr_t> message;
    {
      std::lock_guard lock(port->mutex);
      if (port->messages.empty()) return;
      message = port->messages.front();
      port->messages.pop_front();
    }
    if (port->callback != nullptr) {
      port->callback(port->refcon, port->registration, message.first, reinterpret_cast<void*>(message.second));
    }
  }
}

std::shared_ptr<Backend> backend_of(io_connect_t registration) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.registrations.find(registration);
  // Returns a shared reference, so the caller can talk to the backend after the registry lock is
  // released.
  return it == reg.registrations.end() ? nullptr : it->second.backend;
}

}  // namespace

void deliver_power_message(io_connect_t registration, natural_t type, intptr_t argument) {
  auto& reg = registry();
  // Held until the source is signalled: IONotificationPortDestroy needs this lock to clear the
  // pointer, so the port cannot be freed in between. The registry lock is taken before the port
  // lock.
  std::lock_guard lock(reg.mutex);
  auto it = reg.registrations.find(registration);
  if (it == reg.registrations.end() || it->second.port == nullptr) return;
  IONotificationPort* port = it->second.port;
  {
    std::lock_guard port_lock(port->mutex);
    port->messages.emplace_back(type, argument);
  }
  CFRunLoopSourceSignal(port->source);
}

}  // namespace platform::coreaudio

using platform::coreaudio::registry;

extern "C" {

// On failure returns IO_OBJECT_NULL and leaves both output arguments untouched. On success the
// return value and *notifier carry the same id, which serves for answering and for deregistering.
io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  if (thePortRef == nullptr || callback == nullptr) return IO_OBJECT_NULL;
  auto backend = platform::coreaudio::current_backend();
  auto registration = backend->power_register();
  if (!registration) return IO_OBJECT_NULL;
  auto* port = new IONotificationPort;
  port->callback = callback;
  port->refcon = refcon;
  port->registration = *registration;
  CFRunLoopSourceContext context{};
  // The source gets a bare pointer and no retain callbacks, so it does not keep the port alive.
  context.info = port;
  context.perform = &platform::coreaudio::perform;
  port->source = CFRunLoopSourceCreate(nullptr, 0, &context);
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.registrations[*registration] = {port, backend};
  }
  *thePortRef = port;
  if (notifier != nullptr) *notifier = *registration;
  return *registration;
}

IOReturn IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  auto backend = platform::coreaudio::backend_of(kernelPort);
  if (!backend) return kIOReturnNotFound;
  return backend->power_reply(kernelPort, notificationID, true);
}

IOReturn IOCancelPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  auto backend = platform::coreaudio::backend_of(kernelPort);
  if (!backend) return kIOReturnNotFound;
  return backend->power_reply(kernelPort, notificationID, false);
}

// Leaves the registry first, so no further message is queued, then tells the backend without
// holding the lock. Clearing *notifier makes a second call with the same variable return
// kIOReturnNotFound. The port stays until it is destroyed separately.
IOReturn IODeregisterForSystemPower(io_object_t* notifier) {
  if (notifier == nullptr || *notifier == IO_OBJECT_NULL) return kIOReturnNotFound;
  const io_connect_t registration = *notifier;
  std::shared_ptr<platform::coreaudio::Backend> backend;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.registrations.find(registration);
    if (it == reg.registrations.end()) return kIOReturnNotFound;
    backend = it->second.backend;
    reg.registrations.erase(it);
  }
  *notifier = IO_OBJECT_NULL;
  return backend->power_unregister(registration);
}

// Closes nothing, since a registration ends in IODeregisterForSystemPower.
IOReturn IOServiceClose(io_connect_t) { return kIOReturnSuccess; }

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify == nullptr ? nullptr : notify->source;
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
  if (notify == nullptr) return;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The map is keyed by id, so the port has to be searched for. Its registration stays and can
    // still answer or deregister.
    for (auto& [id, registration] : reg.registrations) {
      if (registration.port == notify) registration.port = nullptr;
    }
  }
  // Invalidated before the port is deleted, because the source still holds a pointer to it.
  CFRunLoopSourceInvalidate(notify->source);
  CFRelease(notify->source);
  delete notify;
}

}  // extern "C"
