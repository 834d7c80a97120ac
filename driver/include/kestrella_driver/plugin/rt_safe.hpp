#pragma once
// A reader-writer lock that real-time threads can share with ordinary ones.
//
// Ordinary threads wait in read() and write(). Real-time threads only use
// try_read() and try_write(), which never wait, never allocate and make no
// system call. A try_read() fails while a writer holds the lock *or waits for
// it*: a reader never jumps the queue, so a steady stream of real-time readers
// cannot starve the connection thread's writes. (std::shared_mutex gives
// neither guarantee.)
//
// Waiting is done by spinning, then yielding, then short sleeps. The releasing
// side therefore never has to wake anybody, which keeps the real-time unlock
// free of system calls.
//
// The poison flag is set when a guard is destroyed by an exception unwinding
// through it. A poisoned lock stays usable: the waiting accessors use it
// silently; the try accessors log one warning per acquisition.

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace kestrella_driver::plugin::rt_safe {

namespace detail {
// Logs "RT: RwLock poisoned, recovering".
void log_poison_recovery();
// One step of the back-off used by the waiting accessors.
void backoff(unsigned& round);
}  // namespace detail

template <class T>
class RTSafeRwLock {
  static constexpr std::uint32_t WRITER = 0x8000'0000u;
  static constexpr std::uint32_t MAX_READERS = WRITER - 1;

 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_relaxed);
      lock_->state_.fetch_sub(1, std::memory_order_release);
    }
    const T& operator*() const noexcept { return lock_->value_; }
    const T* operator->() const noexcept { return &lock_->value_; }

   private:
    friend class RTSafeRwLock;
    explicit ReadGuard(RTSafeRwLock* lock) noexcept : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RTSafeRwLock* lock_;
    int exceptions_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->poisoned_.store(true, std::memory_order_relaxed);
      lock_->state_.fetch_and(~WRITER, std::memory_order_release);
    }
    T& operator*() const noexcept { return lock_->value_; }
    T* operator->() const noexcept { return &lock_->value_; }

   private:
    friend class RTSafeRwLock;
    explicit WriteGuard(RTSafeRwLock* lock) noexcept : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
    RTSafeRwLock* lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit RTSafeRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RTSafeRwLock(const RTSafeRwLock&) = delete;
  RTSafeRwLock& operator=(const RTSafeRwLock&) = delete;

  // Waits for the lock. Not for real-time threads.
  ReadGuard read() {
    unsigned round = 0;
    while (!acquire_read()) detail::backoff(round);
    return ReadGuard(this);
  }

  // Waits for the lock; from the moment it queues, no new reader gets in.
  WriteGuard write() {
    waiting_writers_.fetch_add(1, std::memory_order_seq_cst);
    unsigned round = 0;
    while (!acquire_write()) detail::backoff(round);
    waiting_writers_.fetch_sub(1, std::memory_order_relaxed);
    return WriteGuard(this);
  }

  // Never waits. Fails while a writer holds the lock or is queued for it, and
  // when the reader count would overflow.
  std::optional<ReadGuard> try_read() {
    if (!acquire_read()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) detail::log_poison_recovery();
    return ReadGuard(this);
  }

  // Never waits. Fails while anybody holds the lock.
  std::optional<WriteGuard> try_write() {
    if (!acquire_write()) return std::nullopt;
    if (poisoned_.load(std::memory_order_relaxed)) detail::log_poison_recovery();
    return WriteGuard(this);
  }

  [[nodiscard]] bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  // Writers currently queued in write(); lets tests wait for a queued writer.
  [[nodiscard]] std::uint32_t waiting_writers() const noexcept {
    return waiting_writers_.load(std::memory_order_relaxed);
  }

 private:
  bool acquire_read() noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & WRITER) != 0 || s == MAX_READERS) return false;
      if (waiting_writers_.load(std::memory_order_seq_cst) != 0) return false;
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
  }

  bool acquire_write() noexcept {
    std::uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> state_{0};  // WRITER bit | reader count
  std::atomic<std::uint32_t> waiting_writers_{0};
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace kestrella_driver::plugin::rt_safe
