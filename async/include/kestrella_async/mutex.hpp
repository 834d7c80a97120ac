#pragma once
// Mutex<T> and RwLock<T>: locks that suspend the coroutine instead of
// blocking the thread, so a lock may be held across co_await (which a
// std::mutex must never be).
//
// Both are fair: waiters are served strictly in arrival order, and an unlock
// hands the lock directly to the first waiter (no barging). A RwLock lets
// consecutive readers share the lock; a writer queued behind active readers
// stops later readers from overtaking it.
//
// The protected value lives inside the lock and is reached only through a
// guard; the guard releases the lock when destroyed (on any thread). The lock
// object must outlive its guards. Mutex<void> / RwLock<void> protect no value.
//
// Thread-safety: lock(), read(), write() and the try_ forms may be used by
// coroutines on any executor and any thread, concurrently.
// Cancellation: a lock() cancelled while queued leaves the queue and takes
// nothing. If the lock was handed over in the same instant, the operation
// completes with the guard instead (select() then reports both outcomes);
// dropping that guard unlocks as usual.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrella_async/detail/wait.hpp"

namespace kestrella_async {

namespace detail {

class MutexCore final : public Waitable {
 public:
  bool try_lock();
  bool enqueue(const std::shared_ptr<WaitNode>& node);  // false: locked at once
  void unlock();
  void withdraw(const std::shared_ptr<WaitNode>& node) override;

 private:
  std::mutex mutex_;
  bool locked_ = false;
  WaitQueue waiters_;
};

class RwCore final : public Waitable {
 public:
  bool try_read();
  bool try_write();
  bool enqueue_read(const std::shared_ptr<WaitNode>& node);
  bool enqueue_write(const std::shared_ptr<WaitNode>& node);
  void read_unlock();
  void write_unlock();
  void withdraw(const std::shared_ptr<WaitNode>& node) override;

 private:
  std::list<std::shared_ptr<WaitNode>> grant_locked();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitQueue waiters_;
};

template <typename T>
struct Storage {
  template <typename... Args>
  explicit Storage(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
  T* get() { return &value; }
};

template <>
struct Storage<void> {
  void* get() { return nullptr; }
};

}  // namespace detail

template <typename T = void>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::exchange(other.core_, nullptr);
        value_ = other.value_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    template <typename U = T>
    requires(!std::is_void_v<U>) U& operator*() const { return *value_; }
    template <typename U = T>
    requires(!std::is_void_v<U>) U* operator->() const { return value_; }

    // Releases the lock early; the guard is empty afterwards.
    void unlock() noexcept {
      if (core_ != nullptr) std::exchange(core_, nullptr)->unlock();
    }

   private:
    friend class Mutex;
    using Pointer = std::conditional_t<std::is_void_v<T>, void*, T*>;
    Guard(detail::MutexCore* core, Pointer value) : core_(core), value_(value) {}
    detail::MutexCore* core_;
    Pointer value_;
  };

  template <typename... Args>
  explicit Mutex(Args&&... args) : storage_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<Guard> lock() {
    if (core_->try_lock()) co_return Guard(core_.get(), storage_.get());
    std::shared_ptr<detail::MutexCore> core = core_;
    co_await detail::wait_on(core, &detail::MutexCore::enqueue);
    co_return Guard(core.get(), storage_.get());
  }

  std::optional<Guard> try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return Guard(core_.get(), storage_.get());
  }

 private:
  std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
  detail::Storage<T> storage_;
};

template <typename T = void>
class RwLock {
  using Pointer = std::conditional_t<std::is_void_v<T>, void*, T*>;

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::exchange(other.core_, nullptr);
        value_ = other.value_;
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }

    template <typename U = T>
    requires(!std::is_void_v<U>) const U& operator*() const { return *value_; }
    template <typename U = T>
    requires(!std::is_void_v<U>) const U* operator->() const { return value_; }
    void unlock() noexcept {
      if (core_ != nullptr) std::exchange(core_, nullptr)->read_unlock();
    }

   private:
    friend class RwLock;
    ReadGuard(detail::RwCore* core, Pointer value) : core_(core), value_(value) {}
    detail::RwCore* core_;
    Pointer value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        core_ = std::exchange(other.core_, nullptr);
        value_ = other.value_;
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }

    template <typename U = T>
    requires(!std::is_void_v<U>) U& operator*() const { return *value_; }
    template <typename U = T>
    requires(!std::is_void_v<U>) U* operator->() const { return value_; }
    void unlock() noexcept {
      if (core_ != nullptr) std::exchange(core_, nullptr)->write_unlock();
    }

   private:
    friend class RwLock;
    WriteGuard(detail::RwCore* core, Pointer value) : core_(core), value_(value) {}
    detail::RwCore* core_;
    Pointer value_;
  };

  template <typename... Args>
  explicit RwLock(Args&&... args) : storage_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    if (core_->try_read()) co_return ReadGuard(core_.get(), storage_.get());
    std::shared_ptr<detail::RwCore> core = core_;
    co_await detail::wait_on(core, &detail::RwCore::enqueue_read);
    co_return ReadGuard(core.get(), storage_.get());
  }

  asio::awaitable<WriteGuard> write() {
    if (core_->try_write()) co_return WriteGuard(core_.get(), storage_.get());
    std::shared_ptr<detail::RwCore> core = core_;
    co_await detail::wait_on(core, &detail::RwCore::enqueue_write);
    co_return WriteGuard(core.get(), storage_.get());
  }

  std::optional<ReadGuard> try_read() {
    if (!core_->try_read()) return std::nullopt;
    return ReadGuard(core_.get(), storage_.get());
  }

  std::optional<WriteGuard> try_write() {
    if (!core_->try_write()) return std::nullopt;
    return WriteGuard(core_.get(), storage_.get());
  }

 private:
  std::shared_ptr<detail::RwCore> core_ = std::make_shared<detail::RwCore>();
  detail::Storage<T> storage_;
};

}  // namespace kestrella_async
