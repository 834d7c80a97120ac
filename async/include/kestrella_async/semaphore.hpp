#pragma once
// Semaphore: a counting semaphore whose permits are RAII objects.
//
// acquire() waits (FIFO fair: a released permit goes straight to the
// longest waiter) and yields a Permit; try_acquire() never waits and fails at
// once when no permit is free — the accept loop uses it to refuse a
// connection beyond its limit instead of queueing it. A Permit returns itself
// when destroyed, on any thread, and keeps the semaphore alive, so it can be
// moved into the task that it admits.
//
// close() fails every waiting and later acquire(); permits already handed
// out stay valid.
//
// Thread-safety: a Semaphore is a cheap handle (copies share the permits);
// every operation may be called from any thread.
// Cancellation: a cancelled acquire() leaves the queue and takes no permit;
// if the permit was handed over in the same instant it is delivered instead.

#include <cstddef>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "kestrella_async/detail/wait.hpp"

namespace kestrella_async {

namespace detail {

class SemaphoreCore final : public Waitable {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}
  enum class Take { Taken, NoPermits, Closed };
  Take try_take();
  bool enqueue(const std::shared_ptr<WaitNode>& node);
  bool closed();
  void release(std::size_t count);
  void close();
  std::size_t available();
  void withdraw(const std::shared_ptr<WaitNode>& node) override;

 private:
  std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  WaitQueue waiters_;
};

}  // namespace detail

struct SemaphoreClosed {};

enum class TryAcquireError { NoPermits, Closed };

class Semaphore {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Returns the permit now; the object is empty afterwards.
    void release() noexcept {
      if (auto core = std::move(core_)) core->release(1);
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::SemaphoreCore> core_;
  };

  explicit Semaphore(std::size_t permits) : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}

  asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire() const;
  std::expected<Permit, TryAcquireError> try_acquire() const;

  void add_permits(std::size_t count) const { core_->release(count); }
  void close() const { core_->close(); }
  std::size_t available_permits() const { return core_->available(); }
  bool is_closed() const { return core_->closed(); }

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace kestrella_async
