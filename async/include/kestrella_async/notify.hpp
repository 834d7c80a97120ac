#pragma once
// Notify: a wake-up signal without a value.
//
// - notify_waiters() wakes every coroutine that is waiting at that moment
//   (in notified(), or holding an armed Waiter) and stores nothing: a
//   notified() that starts afterwards waits for the next notification.
// - notify_one() wakes the longest-waiting coroutine; when nobody waits it
//   stores one permit (permits do not add up) that the next notified()
//   consumes without waiting.
// - waiter() arms a wait *now* and suspends later. Use it when a request is
//   sent and its acknowledgement awaited: arm first, send, then wait, and an
//   acknowledgement that arrives in between is not missed.
//
// Thread-safety: a Notify is a cheap handle; copies refer to the same signal.
// All operations may be called from any thread, including threads that do
// not run an io_context; waiting coroutines resume on their own executor.
// Cancellation: a cancelled notified() (select()/timeout() losing branch)
// leaves no trace — it consumes no permit and no notification.

#include <memory>

#include <asio/awaitable.hpp>

#include "kestrella_async/detail/wait.hpp"

namespace kestrella_async {

namespace detail {
class NotifyCore;
}

class Notify {
 public:
  // A wait registered in advance; see waiter(). Move-only; wait() once.
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Completes at once when a notification arrived since the Waiter was
    // armed, otherwise at the next one.
    asio::awaitable<void> wait();

   private:
    friend class Notify;
    Waiter(std::shared_ptr<detail::NotifyCore> core, std::shared_ptr<detail::WaitNode> node);
    void release() noexcept;

    std::shared_ptr<detail::NotifyCore> core_;
    std::shared_ptr<detail::WaitNode> node_;
    bool consumed_ = false;
  };

  Notify();

  void notify_waiters();
  void notify_one();

  // Waits for the next notification (or consumes a stored permit).
  asio::awaitable<void> notified() const;

  // Arms a wait now; see the header comment.
  Waiter waiter() const;

 private:
  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace kestrella_async
