/*
 * Keeps a permit count and a queue of waiters under one mutex. acquire() first tries without
 * queueing, then queues a node. release() takes permits off the count before firing the nodes they
 * go to, while close() wakes every node without a permit, so acquire() checks closed() after
 * waking to tell the two apart.
 */
#include "kestrella_async/semaphore.hpp"

namespace kestrella_async {
namespace detail {

SemaphoreCore::Take SemaphoreCore::try_take() {
  std::lock_guard lock(mutex_);
  if (closed_) return Take::Closed;
  if (permits_ == 0 || !waiters_.empty()) return Take::NoPermits;
  --permits_;
  return Take::Taken;
}

bool SemaphoreCore::enqueue(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  // False has two meanings, closed or permit taken; acquire() separates them afterwards.
  if (closed_) return false;
  // Checked again because a permit may have come back since try_take() failed.
  if (permits_ != 0 && waiters_.empty()) {
    --permits_;
    return false;
  }
  waiters_.push(node);
  return true;
}

bool SemaphoreCore::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SemaphoreCore::release(std::size_t count) {
  std::list<std::shared_ptr<WaitNode>> granted;
  {
    std::lock_guard lock(mutex_);
    permits_ += count;
    // Ends with no free permit or no waiter. Releasing 3 with none free and two waiters grants
    // both and leaves permits_ at 1.
    while (permits_ != 0 && !waiters_.empty()) {
      --permits_;
      granted.push_back(waiters_.pop());  // the permit passes to it
    }
  }
  fire_all(granted);
}

void SemaphoreCore::close() {
  std::list<std::shared_ptr<WaitNode>> woken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    woken = waiters_.take_all();
  }
  fire_all(woken);
}

std::size_t SemaphoreCore::available() {
  std::lock_guard lock(mutex_);
  return permits_;
}

void SemaphoreCore::withdraw(const std::shared_ptr<WaitNode>& node) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = waiters_.remove(node);
  }
  if (removed) node->fire(asio::error::operation_aborted);
}

}  // namespace detail

asio::awaitable<std::expected<Semaphore::Permit, SemaphoreClosed>> Semaphore::acquire() const {
  // Keeps the core alive while the coroutine is suspended, even if the Semaphore handle goes away.
  std::shared_ptr<detail::SemaphoreCore> core = core_;
  switch (core->try_take()) {
    case detail::SemaphoreCore::Take::Taken:
      co_return Permit(core);
    case detail::SemaphoreCore::Take::Closed:
      co_return std::unexpected(SemaphoreClosed{});
    case detail::SemaphoreCore::Take::NoPermits:
      break;
  }
  co_await detail::wait_on(core, &detail::SemaphoreCore::enqueue);
  // Woken either with a permit handed over or by close(); a closed semaphore
  // has no use for a permit that raced with the close.
  if (core->closed()) co_return std::unexpected(SemaphoreClosed{});
  // Takes nothing from the count: enqueue() or release() has already deducted this permit.
  co_return Permit(core);
}

std::expected<Semaphore::Permit, TryAcquireError> Semaphore::try_acquire() const {
  switch (core_->try_take()) {
    case detail::SemaphoreCore::Take::Taken:
      return Permit(core_);
    case detail::SemaphoreCore::Take::Closed:
      return std::unexpected(TryAcquireError::Closed);
    case detail::SemaphoreCore::Take::NoPermits:
      break;
  }
  return std::unexpected(TryAcquireError::NoPermits);
}

}  // namespace kestrella_async
