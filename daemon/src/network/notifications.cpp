#include "kestrella_daemon/network/notifications.hpp"

#include <malloc.h>

#include <array>
#include <mutex>
#include <utility>

#include "kestrella_async/runtime.hpp"
#include "kestrella_logging/logger.hpp"

namespace kestrella_daemon::network::notifications {

bool lists_every_app(const ClientNotification& push) {
  return std::holds_alternative<ClientNotification::Heartbeat>(push.value) ||
         std::holds_alternative<ClientNotification::AppListSnapshot>(push.value) ||
         std::holds_alternative<ClientNotification::FullStateSnapshot>(push.value);
}

namespace {

// The text of the last few pushes. Every connection writes every push, and
// the periodic ones list every application the daemon tracks: converted
// once per connection (on the runtime's few threads, which serve every
// connection), a heartbeat of 100,000 entries held up every reply. A push is
// known by its shared instance in the channel (a weak reference cannot match
// a later push, since the instance's control block outlives it). The large
// pushes have slots of their own, so that the small ones that follow by the
// thousand cannot push their text out before every connection has it.
class PushTexts {
 public:
  std::shared_ptr<const std::string> find(const std::shared_ptr<const ClientNotification>& push) {
    std::lock_guard lock(mutex_);
    for (auto* ring : {&small_, &large_}) {
      for (auto& entry : ring->entries) {
        // Nobody can ask for a push that is gone: its text goes too.
        if (entry.push.expired()) entry = Entry{};
        if (entry.text && !entry.push.owner_before(push) && !push.owner_before(entry.push)) return entry.text;
      }
    }
    return nullptr;
  }

  void keep(const std::shared_ptr<const ClientNotification>& push, std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mutex_);
    Ring& ring = lists_every_app(*push) ? large_ : small_;
    ring.entries[ring.next++ % ring.entries.size()] = Entry{push, std::move(text)};
  }

 private:
  struct Entry {
    std::weak_ptr<const ClientNotification> push;
    std::shared_ptr<const std::string> text;
  };
  struct Ring {
    std::array<Entry, 8> entries{};
    std::size_t next = 0;
  };
  std::mutex mutex_;
  Ring small_;
  Ring large_;
};

PushTexts& push_texts() {
  static PushTexts texts;
  return texts;
}

}  // namespace

std::shared_ptr<const std::string> push_text(const std::shared_ptr<const ClientNotification>& push) {
  return push_texts().find(push);
}

void keep_push_text(const std::shared_ptr<const ClientNotification>& push, std::shared_ptr<const std::string> text) {
  push_texts().keep(push, std::move(text));
}

void give_back_freed_memory() {
  // The C library sets its heaps up in the first call when no allocation
  // did (under a sanitizer's allocator), and two threads making that first
  // call at once race inside it: the first call is made once.
  static const bool set_up = (::malloc_trim(0), true);
  (void)set_up;
  ::malloc_trim(0);
}

std::shared_ptr<const std::string> convert_large_push(const ClientNotification& push) {
  auto text = std::make_shared<const std::string>(push.to_json());
  // Each of the pool's threads allocates from a heap of its own, which kept
  // the memory of every large tree it had built and freed (the daemon
  // stayed at 360 MiB after a flood of pids instead of 40).
  give_back_freed_memory();
  return text;
}

asio::awaitable<void> notify_clients_large(const ClientNotificationSender& client_tx, ClientNotification notification) {
  auto push = std::make_shared<const ClientNotification>(std::move(notification));
  if (client_tx.receiver_count() != 0) {
    auto convert = [push]() { return convert_large_push(*push); };
    if (auto text = co_await kestrella_async::spawn_blocking(std::move(convert))) keep_push_text(push, *text);
  }
  if (client_tx.send_shared(push) == 0) {
    kestrella_logging::logger("kestrella_daemon::network::notifications")
        ->debug("No clients connected to receive notification: {}", "channel closed");
  }
}

void notify_clients(const ClientNotificationSender& client_tx, ClientNotification notification) {
  if (!client_tx.send(std::move(notification))) {
    kestrella_logging::logger("kestrella_daemon::network::notifications")
        ->debug("No clients connected to receive notification: {}", "channel closed");
  }
}

std::expected<std::size_t, NoDriverConnected> notify_driver(const DriverNotificationSender& driver_tx,
                                                            DriverNotification notification) {
  auto sent = driver_tx.send(std::move(notification));
  if (!sent) {
    kestrella_logging::logger("kestrella_daemon::network::notifications")
        ->debug("Driver not connected to receive notification: {}", "channel closed");
    return std::unexpected(NoDriverConnected{});
  }
  return *sent;
}

DriverNotification driver_settings_updated(std::uint32_t pid, const AppSettings& settings) {
  return DriverNotification{DriverNotification::SettingsUpdated{pid, settings}};
}

DriverNotification driver_settings_removed(std::uint32_t pid) {
  return DriverNotification{DriverNotification::SettingsRemoved{pid}};
}

DriverNotification driver_all_settings_reset() { return DriverNotification{DriverNotification::AllSettingsReset{}}; }

}  // namespace kestrella_daemon::network::notifications
