#pragma once
// BroadcastChannel<T>: every receiver gets its own copy of every value sent
// after it subscribed, in send order.
//
// The channel is a ring of `capacity` slots. A send never waits: it
// overwrites the oldest slot, so a receiver that falls more than `capacity`
// values behind loses the oldest ones. Its next recv() then reports
// Lagged{n} (n = number of values it missed) and the following calls go on
// with the oldest value still held. send() returns the number of receivers
// that will see the value, or, when there is none, an error that hands the
// value back (nothing is stored for later subscribers).
//
// The channel closes when the last Sender is destroyed; receivers first get
// what is still queued for them, then Closed on every call.
//
// Receivers: Sender::subscribe() and Receiver::resubscribe() start at the
// next value sent; copying a Receiver gives a second receiver at the same
// position. Each receiver is used by one coroutine at a time; senders may
// send from any thread. Values are stored once and copied out by each
// receiver outside the channel's lock; a slot's value is released as soon as
// every receiver present at send time has read it (or dropped out).
//
// Cancellation: recv() only advances the receiver's position in the same
// step that hands the value over. A recv() that loses a select()/timeout()
// race leaves the value in place for the next recv().

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "kestrella_async/channel.hpp"
#include "kestrella_async/detail/wait.hpp"
#include "kestrella_async/or_cancelled.hpp"

namespace kestrella_async {

struct Lagged {
  std::uint64_t skipped;  // values this receiver missed
  bool operator==(const Lagged&) const = default;
};

struct Closed {
  bool operator==(const Closed&) const = default;
};

using BroadcastRecvError = std::variant<Lagged, Closed>;

template <typename T>
using BroadcastRecv = std::expected<T, BroadcastRecvError>;

namespace detail {

template <typename T>
class BroadcastCore final : public Waitable {
 public:
  explicit BroadcastCore(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  std::expected<std::size_t, SendError<T>> send(T value) {
    auto stored = std::make_shared<T>(std::move(value));
    const std::size_t receivers = send_shared(stored);
    if (receivers == 0) return std::unexpected(SendError<T>{std::move(*stored)});
    return receivers;
  }

  // Stores `stored` itself; the number of receivers that will see it (0:
  // none, nothing stored).
  std::size_t send_shared(std::shared_ptr<const T> stored) {
    std::shared_ptr<const T> overwritten;
    std::list<std::shared_ptr<WaitNode>> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(mutex_);
      receivers = receivers_;
      if (receivers != 0) {
        Slot& slot = slots_[tail_ % slots_.size()];
        overwritten = std::move(slot.value);
        slot.value = stored;
        slot.remaining = receivers;
        ++tail_;
        woken = waiters_.take_all();
      }
    }
    fire_all(woken);
    return receivers;
  }

  enum class Step { Value, Lagged, Closed, Empty };
  struct Read {
    Step step;
    std::shared_ptr<const T> value;
    std::uint64_t skipped = 0;
  };

  Read try_read(std::uint64_t& next) {
    std::lock_guard lock(mutex_);
    if (next >= tail_) return Read{closed_ ? Step::Closed : Step::Empty, nullptr};
    const std::uint64_t oldest = oldest_locked();
    if (next < oldest) {
      const std::uint64_t skipped = oldest - next;
      next = oldest;
      return Read{Step::Lagged, nullptr, skipped};
    }
    Slot& slot = slots_[next % slots_.size()];
    ++next;
    std::shared_ptr<const T> value = slot.value;
    if (--slot.remaining == 0) slot.value.reset();  // `value` still holds it
    return Read{Step::Value, std::move(value)};
  }

  bool enqueue(const std::shared_ptr<WaitNode>& node, std::uint64_t next) {
    std::lock_guard lock(mutex_);
    if (next < tail_ || closed_) return false;
    waiters_.push(node);
    return true;
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return tail_;
  }

  // A second receiver at `next`: it is owed every value the first one is.
  void clone_receiver(std::uint64_t next) {
    std::lock_guard lock(mutex_);
    ++receivers_;
    for (std::uint64_t pos = std::max(next, oldest_locked()); pos < tail_; ++pos) {
      ++slots_[pos % slots_.size()].remaining;
    }
  }

  void drop_receiver(std::uint64_t next) {
    std::vector<std::shared_ptr<const T>> released;
    {
      std::lock_guard lock(mutex_);
      --receivers_;
      for (std::uint64_t pos = std::max(next, oldest_locked()); pos < tail_; ++pos) {
        Slot& slot = slots_[pos % slots_.size()];
        if (--slot.remaining == 0) released.push_back(std::move(slot.value));
      }
    }
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) {
        closed_ = true;
        woken = waiters_.take_all();
      }
    }
    fire_all(woken);
  }

  std::size_t receiver_count() {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  void withdraw(const std::shared_ptr<WaitNode>& node) override {
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      removed = waiters_.remove(node);
    }
    if (removed) node->fire(asio::error::operation_aborted);
  }

 private:
  struct Slot {
    std::shared_ptr<const T> value;
    std::size_t remaining = 0;
  };

  std::uint64_t oldest_locked() const { return tail_ > slots_.size() ? tail_ - slots_.size() : 0; }

  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::uint64_t tail_ = 0;  // position of the next value to send
  std::size_t receivers_ = 0;
  std::size_t senders_ = 1;
  bool closed_ = false;
  WaitQueue waiters_;
};

}  // namespace detail

template <typename T>
struct BroadcastChannel {
  class Receiver;

  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) { core_->add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) *this = Sender(other);
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        reset();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    ~Sender() { reset(); }

    // Never waits. The number of receivers, or the value back when none.
    std::expected<std::size_t, SendError<T>> send(T value) const { return core_->send(std::move(value)); }

    // Sends an instance made beforehand (one whose readers share work made
    // from it in advance); the number of receivers, 0 when there is none.
    std::size_t send_shared(std::shared_ptr<const T> value) const { return core_->send_shared(std::move(value)); }

    Receiver subscribe() const { return Receiver(core_, core_->subscribe()); }

    std::size_t receiver_count() const { return core_->receiver_count(); }

   private:
    friend struct BroadcastChannel;
    explicit Sender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {}
    void reset() noexcept {
      if (auto core = std::move(core_)) core->drop_sender();
    }
    std::shared_ptr<detail::BroadcastCore<T>> core_;
  };

  class Receiver {
   public:
    Receiver(const Receiver& other) : core_(other.core_), next_(other.next_) { core_->clone_receiver(next_); }
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
    Receiver& operator=(const Receiver& other) {
      if (this != &other) *this = Receiver(other);
      return *this;
    }
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        reset();
        core_ = std::move(other.core_);
        next_ = other.next_;
      }
      return *this;
    }
    ~Receiver() { reset(); }

    // The next value for this receiver, Lagged{n} after it missed n values,
    // or Closed once all senders are gone and nothing is left for it.
    asio::awaitable<BroadcastRecv<T>> recv() {
      std::shared_ptr<detail::BroadcastCore<T>> core = core_;
      for (;;) {
        if (auto result = take(core->try_read(next_))) co_return std::move(*result);
        co_await detail::wait_on(core, &detail::BroadcastCore<T>::enqueue, next_);
      }
    }

    // As recv(), ending quietly when cancelled (see OrCancelled).
    asio::awaitable<OrCancelled<BroadcastRecv<T>>> recv_or_cancelled() {
      std::shared_ptr<detail::BroadcastCore<T>> core = core_;
      for (;;) {
        if (auto result = take(core->try_read(next_))) co_return OrCancelled<BroadcastRecv<T>>{std::move(*result)};
        std::error_code ec;
        co_await detail::wait_on_or_cancelled(ec, core, &detail::BroadcastCore<T>::enqueue, next_);
        if (ec) co_return OrCancelled<BroadcastRecv<T>>{};
      }
    }

    // As recv(), without a copy: the value every receiver shares (a large
    // value is then neither copied nor, by its readers, converted once per
    // receiver).
    asio::awaitable<BroadcastRecv<std::shared_ptr<const T>>> recv_shared() {
      std::shared_ptr<detail::BroadcastCore<T>> core = core_;
      for (;;) {
        if (auto result = take_shared(core->try_read(next_))) co_return std::move(*result);
        co_await detail::wait_on(core, &detail::BroadcastCore<T>::enqueue, next_);
      }
    }

    // As recv_shared(), ending quietly when cancelled (see OrCancelled).
    asio::awaitable<OrCancelled<BroadcastRecv<std::shared_ptr<const T>>>> recv_shared_or_cancelled() {
      std::shared_ptr<detail::BroadcastCore<T>> core = core_;
      for (;;) {
        if (auto result = take_shared(core->try_read(next_))) {
          co_return OrCancelled<BroadcastRecv<std::shared_ptr<const T>>>{std::move(*result)};
        }
        std::error_code ec;
        co_await detail::wait_on_or_cancelled(ec, core, &detail::BroadcastCore<T>::enqueue, next_);
        if (ec) co_return OrCancelled<BroadcastRecv<std::shared_ptr<const T>>>{};
      }
    }

    // Never waits; std::nullopt when nothing is there yet.
    std::optional<BroadcastRecv<T>> try_recv() { return take(core_->try_read(next_)); }

    // A new receiver starting at the next value sent.
    Receiver resubscribe() const { return Receiver(core_, core_->subscribe()); }

   private:
    friend struct BroadcastChannel;
    Receiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t next)
        : core_(std::move(core)), next_(next) {}

    static std::optional<BroadcastRecv<T>> take(typename detail::BroadcastCore<T>::Read read) {
      using Step = typename detail::BroadcastCore<T>::Step;
      switch (read.step) {
        case Step::Value:
          return BroadcastRecv<T>(*read.value);  // the copy is made outside the lock
        case Step::Lagged:
          return BroadcastRecv<T>(std::unexpected(BroadcastRecvError(Lagged{read.skipped})));
        case Step::Closed:
          return BroadcastRecv<T>(std::unexpected(BroadcastRecvError(Closed{})));
        case Step::Empty:
          break;
      }
      return std::nullopt;
    }

    static std::optional<BroadcastRecv<std::shared_ptr<const T>>> take_shared(
        typename detail::BroadcastCore<T>::Read read) {
      using Step = typename detail::BroadcastCore<T>::Step;
      using Result = BroadcastRecv<std::shared_ptr<const T>>;
      switch (read.step) {
        case Step::Value:
          return Result(std::move(read.value));
        case Step::Lagged:
          return Result(std::unexpected(BroadcastRecvError(Lagged{read.skipped})));
        case Step::Closed:
          return Result(std::unexpected(BroadcastRecvError(Closed{})));
        case Step::Empty:
          break;
      }
      return std::nullopt;
    }

    void reset() noexcept {
      if (auto core = std::move(core_)) core->drop_receiver(next_);
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
  };

  // A channel of `capacity` slots (at least 1) with no receiver yet.
  static Sender create(std::size_t capacity) { return Sender(std::make_shared<detail::BroadcastCore<T>>(capacity)); }
};

}  // namespace kestrella_async
