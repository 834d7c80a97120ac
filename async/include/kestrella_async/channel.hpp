#pragma once
// Multi-producer, single-consumer queues.
//
// BoundedChannel<T>::create(n) holds at most n values: send() waits for room
// (FIFO among waiting senders: room freed by the receiver goes to the
// longest-waiting sender), try_send() fails at once when full.
// UnboundedChannel<T>::create() never makes a sender wait: send() is a plain
// function that may be called from ANY thread, including threads that run no
// io_context (device listener threads, the power-monitor thread).
//
// The receiver's recv() yields values in send order and std::nullopt once
// every sender is gone and the queue is drained (again on every later call).
// Dropping the receiver closes the channel: queued values are destroyed and
// every send fails, handing its value back in the error.
//
// Senders are copyable handles (the channel counts them); the receiver is
// move-only and serves one recv() at a time.
// Cancellation: a recv() that loses a select()/timeout() race takes nothing;
// the value stays queued for the next recv(). A send() cancelled while
// waiting for room sends nothing, and its value is destroyed with the
// operation; if room was granted in the same instant the value is sent.

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "kestrella_async/detail/wait.hpp"
#include "kestrella_async/or_cancelled.hpp"

namespace kestrella_async {

template <typename T>
struct SendError {
  T value;  // the value that could not be delivered
};

template <typename T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <typename T>
class MpscCore final : public Waitable {
 public:
  explicit MpscCore(std::size_t capacity) : capacity_(capacity) {}

  enum class Push { Pushed, Full, Closed };

  // Pushes `value` (moved from only on Pushed) when there is room.
  Push try_push(T& value) {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return Push::Closed;
      if (queue_.size() + reserved_ >= capacity_ || !send_waiters_.empty()) return Push::Full;
      queue_.push_back(std::move(value));
      woken = recv_waiters_.take_all();
    }
    fire_all(woken);
    return Push::Pushed;
  }

  // Queues a sender until room is reserved for it. Every successful wake-up
  // of a sender carries exactly one reservation (also when woken by close).
  bool enqueue_sender(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_ || (queue_.size() + reserved_ < capacity_ && send_waiters_.empty())) {
      ++reserved_;
      return false;
    }
    send_waiters_.push(node);
    return true;
  }

  // Turns a reservation into a queued value; false (value untouched) when the
  // receiver is gone.
  bool push_reserved(T& value) {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      if (!receiver_alive_) return false;
      queue_.push_back(std::move(value));
      woken = recv_waiters_.take_all();
    }
    fire_all(woken);
    return true;
  }

  std::expected<T, TryRecvError> try_pop() {
    std::shared_ptr<WaitNode> granted;
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        return std::unexpected(senders_ == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
      }
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
      granted = grant_room_locked();
    }
    if (granted) granted->fire();
    return std::move(*value);
  }

  bool enqueue_receiver(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() || senders_ == 0) return false;
    recv_waiters_.push(node);
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) woken = recv_waiters_.take_all();
    }
    fire_all(woken);
  }

  void drop_receiver() {
    std::list<std::shared_ptr<WaitNode>> woken;
    std::deque<T> discarded;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      discarded.swap(queue_);
      woken = send_waiters_.take_all();
      reserved_ += woken.size();
    }
    fire_all(woken);
  }

  bool receiver_alive() {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }

  void withdraw(const std::shared_ptr<WaitNode>& node) override {
    bool removed = false;
    std::shared_ptr<WaitNode> granted;
    {
      std::lock_guard lock(mutex_);
      removed = recv_waiters_.remove(node) || send_waiters_.remove(node);
      if (removed) granted = grant_room_locked();
    }
    if (removed) node->fire(asio::error::operation_aborted);
    if (granted) granted->fire();
  }

 private:
  std::shared_ptr<WaitNode> grant_room_locked() {
    if (send_waiters_.empty() || queue_.size() + reserved_ >= capacity_) return nullptr;
    ++reserved_;
    return send_waiters_.pop();
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> queue_;
  std::size_t reserved_ = 0;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  WaitQueue recv_waiters_;
  WaitQueue send_waiters_;
};

template <typename T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(const SenderBase& other) {
    if (this != &other) *this = SenderBase(other);
    return *this;
  }
  SenderBase& operator=(SenderBase&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~SenderBase() { reset(); }

  // True once the receiver is gone: every send fails from then on.
  bool is_closed() const { return !core_ || !core_->receiver_alive(); }

 protected:
  explicit SenderBase(std::shared_ptr<MpscCore<T>> core) : core_(std::move(core)) {}
  void reset() noexcept {
    if (auto core = std::move(core_)) core->drop_sender();
  }
  std::shared_ptr<MpscCore<T>> core_;
};

}  // namespace detail

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { reset(); }

  // The next value, or std::nullopt when every sender is gone and the queue
  // is empty.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::MpscCore<T>> core = core_;
    for (;;) {
      auto value = core->try_pop();
      if (value) co_return std::move(*value);
      if (value.error() == TryRecvError::Disconnected) co_return std::nullopt;
      co_await detail::wait_on(core, &detail::MpscCore<T>::enqueue_receiver);
    }
  }

  // As recv(), ending quietly when cancelled (see OrCancelled).
  asio::awaitable<OrCancelled<std::optional<T>>> recv_or_cancelled() {
    std::shared_ptr<detail::MpscCore<T>> core = core_;
    for (;;) {
      auto value = core->try_pop();
      if (value) co_return OrCancelled<std::optional<T>>{std::optional<T>(std::move(*value))};
      if (value.error() == TryRecvError::Disconnected) co_return OrCancelled<std::optional<T>>{std::optional<T>{}};
      std::error_code ec;
      co_await detail::wait_on_or_cancelled(ec, core, &detail::MpscCore<T>::enqueue_receiver);
      if (ec) co_return OrCancelled<std::optional<T>>{};
    }
  }

  std::expected<T, TryRecvError> try_recv() { return core_->try_pop(); }

 private:
  template <typename>
  friend struct BoundedChannel;
  template <typename>
  friend struct UnboundedChannel;
  explicit ChannelReceiver(std::shared_ptr<detail::MpscCore<T>> core) : core_(std::move(core)) {}
  void reset() noexcept {
    if (auto core = std::move(core_)) core->drop_receiver();
  }
  std::shared_ptr<detail::MpscCore<T>> core_;
};

template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  // Waits for room, then queues the value. Fails, handing the value back,
  // when the receiver is gone.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) const {
    std::shared_ptr<detail::MpscCore<T>> core = this->core_;
    switch (core->try_push(value)) {
      case detail::MpscCore<T>::Push::Pushed:
        co_return std::expected<void, SendError<T>>{};
      case detail::MpscCore<T>::Push::Closed:
        co_return std::unexpected(SendError<T>{std::move(value)});
      case detail::MpscCore<T>::Push::Full:
        break;
    }
    co_await detail::wait_on(core, &detail::MpscCore<T>::enqueue_sender);
    if (!core->push_reserved(value)) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return std::expected<void, SendError<T>>{};
  }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    switch (this->core_->try_push(value)) {
      case detail::MpscCore<T>::Push::Pushed:
        return {};
      case detail::MpscCore<T>::Push::Full:
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
      case detail::MpscCore<T>::Push::Closed:
        break;
    }
    return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
  }

 private:
  template <typename>
  friend struct BoundedChannel;
  using detail::SenderBase<T>::SenderBase;
};

template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Queues the value without waiting; callable from any thread. Fails,
  // handing the value back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    if (this->core_->try_push(value) == detail::MpscCore<T>::Push::Pushed) return {};
    return std::unexpected(SendError<T>{std::move(value)});
  }

 private:
  template <typename>
  friend struct UnboundedChannel;
  using detail::SenderBase<T>::SenderBase;
};

template <typename T>
struct BoundedChannel {
  using Sender = BoundedSender<T>;
  using Receiver = ChannelReceiver<T>;

  // capacity must be at least 1.
  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto core = std::make_shared<detail::MpscCore<T>>(capacity == 0 ? 1 : capacity);
    return {Sender(core), Receiver(core)};
  }
};

template <typename T>
struct UnboundedChannel {
  using Sender = UnboundedSender<T>;
  using Receiver = ChannelReceiver<T>;

  static std::pair<Sender, Receiver> create() {
    auto core = std::make_shared<detail::MpscCore<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender(core), Receiver(core)};
  }
};

}  // namespace kestrella_async
