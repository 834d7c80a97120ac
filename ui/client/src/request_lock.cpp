#include "kestrella_ui/client/request_lock.hpp"

#include "kestrella_ui/client/resume_later.hpp"

namespace kestrella_ui {

struct AsyncLock::State {
  bool isLocked = false;
  bool destroyed = false;
  std::deque<std::coroutine_handle<>> waiters;
};

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

AsyncLock::~AsyncLock() {
  // Waiters cannot withdraw; wake them with tokens bound to nothing, so that
  // their coroutines can end instead of staying suspended for ever.
  state_->destroyed = true;
  while (!state_->waiters.empty()) {
    detail::resumeLater(state_->waiters.front());
    state_->waiters.pop_front();
  }
}

bool AsyncLock::isLocked() const noexcept { return state_->isLocked; }
std::size_t AsyncLock::waiterCount() const noexcept { return state_->waiters.size(); }

void AsyncLock::release(State& state) {
  if (state.destroyed) return;
  if (!state.waiters.empty()) {
    // The lock passes straight to the oldest waiter and stays locked, so a
    // caller arriving before that waiter runs queues behind it.
    auto next = state.waiters.front();
    state.waiters.pop_front();
    detail::resumeLater(next);
    return;
  }
  state.isLocked = false;
}

bool AsyncLock::Acquire::await_ready() noexcept {
  if (state_->destroyed || state_->isLocked) return false;
  state_->isLocked = true;
  return true;
}

void AsyncLock::Acquire::await_suspend(std::coroutine_handle<> handle) {
  handle_ = handle;
  if (state_->destroyed) {
    detail::resumeLater(handle);
    return;
  }
  state_->waiters.push_back(handle);
}

AsyncLock::LockToken AsyncLock::Acquire::await_resume() {
  if (state_->destroyed) return LockToken(std::weak_ptr<State>{});
  return LockToken(state_);
}

AsyncLock::LockToken::LockToken(LockToken&& other) noexcept
    : lock_(std::move(other.lock_)), released_(other.released_) {
  other.released_ = true;
}

AsyncLock::LockToken& AsyncLock::LockToken::operator=(LockToken&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void AsyncLock::LockToken::release() {
  if (released_) return;
  released_ = true;
  if (auto state = lock_.lock()) AsyncLock::release(*state);
}

}  // namespace kestrella_ui
