#pragma once
// AsyncLock: one holder at a time for coroutines on the main thread. A
// coroutine that asks while the lock is held is suspended (never blocked)
// and admitted later in the order of asking; a release hands the lock
// straight to the oldest waiter, so a late caller never overtakes. An
// admitted waiter resumes from the event loop, never inside release().
//
//   AsyncLock::LockToken token = co_await lock.acquire();
//   ...                        // released by token.release() or when dropped

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>

namespace kestrella_ui {

class AsyncLock {
  struct State;

 public:
  class LockToken {
   public:
    LockToken() = default;
    LockToken(LockToken&& other) noexcept;
    LockToken& operator=(LockToken&& other) noexcept;
    LockToken(const LockToken&) = delete;
    LockToken& operator=(const LockToken&) = delete;
    ~LockToken() { release(); }

    // Hands the lock on; a second call does nothing. A token whose lock is
    // gone does nothing either.
    void release();
    bool released() const noexcept { return released_; }

   private:
    friend class AsyncLock;
    explicit LockToken(std::weak_ptr<State> lock) : lock_(std::move(lock)), released_(false) {}
    std::weak_ptr<State> lock_;
    bool released_ = true;
  };

  class Acquire {
   public:
    bool await_ready() noexcept;
    void await_suspend(std::coroutine_handle<> handle);
    LockToken await_resume();

   private:
    friend class AsyncLock;
    explicit Acquire(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::coroutine_handle<> handle_;
  };

  AsyncLock();
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // co_await lock.acquire() gives the token; never fails.
  Acquire acquire() { return Acquire(state_); }

  bool isLocked() const noexcept;
  std::size_t waiterCount() const noexcept;

 private:
  static void release(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace kestrella_ui
