/*
 * Wakes queued coroutines all together or one at a time, and stores a single wakeup when
 * notify_one() finds nobody queued. A Waiter joins the queue when it is created, so a notification
 * that arrives before its wait() is kept in its node. The queue, the stored permit and the tags
 * change under one mutex, and nodes are fired after it is released.
 */
#include "kestrella_async/notify.hpp"

namespace kestrella_async {
namespace detail {

namespace {
constexpr std::uint32_t kWokenByNotifyOne = 1;
}

class NotifyCore final : public Waitable {
 public:
  void notify_waiters() {
    std::list<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(mutex_);
      // Leaves permit_ alone: with nobody queued, this call has no effect on later waiters.
      woken = waiters_.take_all();
    }
    fire_all(woken);
  }

  void notify_one() {
    std::shared_ptr<WaitNode> node;
    {
      std::lock_guard lock(mutex_);
      node = waiters_.pop();
      if (node) {
        // Lets abandon() tell this wakeup, which is owed to one waiter, from a notify_waiters()
        // that needs no passing on.
        node->tag = kWokenByNotifyOne;
      } else {
        // A flag, not a count: three calls with nobody queued let one later waiter through.
        permit_ = true;
      }
    }
    if (node) node->fire();
  }

  // Queues `node` unless a stored permit lets it through at once.
  bool enqueue(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      node->tag = kWokenByNotifyOne;
      return false;
    }
    waiters_.push(node);
    return true;
  }

  // An armed waiter that goes away without having waited: leave the queue,
  // and hand a notify_one() that chose it to the next waiter.
  void abandon(const std::shared_ptr<WaitNode>& node) {
    bool pass_on = false;
    {
      std::lock_guard lock(mutex_);
      if (!waiters_.remove(node)) pass_on = node->tag == kWokenByNotifyOne;
    }
    // Called with the mutex released, because notify_one() locks it again.
    if (pass_on) notify_one();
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
  std::mutex mutex_;
  WaitQueue waiters_;
  bool permit_ = false;
};

}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

void Notify::notify_waiters() { core_->notify_waiters(); }

void Notify::notify_one() { core_->notify_one(); }

asio::awaitable<void> Notify::notified() const {
  std::shared_ptr<detail::NotifyCore> core = core_;
  co_await detail::wait_on(core, &detail::NotifyCore::enqueue);
}

Notify::Waiter Notify::waiter() const {
  auto node = std::make_shared<detail::WaitNode>();
  // The stored permit was used up, so the node never entered the queue and is completed here for
  // the later wait().
  if (!core_->enqueue(node)) node->fire();
  return Waiter(core_, std::move(node));
}

Notify::Waiter::Waiter(std::shared_ptr<detail::NotifyCore> core, std::shared_ptr<detail::WaitNode> node)
    : core_(std::move(core)), node_(std::move(node)) {}

Notify::Waiter& Notify::Waiter::operator=(Waiter&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    node_ = std::move(other.node_);
    consumed_ = other.consumed_;
  }
  return *this;
}

Notify::Waiter::~Waiter() { release(); }

void Notify::Waiter::release() noexcept {
  if (core_ && node_ && !consumed_) core_->abandon(node_);
  core_.reset();
  node_.reset();
}

asio::awaitable<void> Notify::Waiter::wait() {
  std::shared_ptr<detail::NotifyCore> core = core_;
  std::shared_ptr<detail::WaitNode> node = node_;
  co_await detail::wait_on_node(core, node);
  // Not reached when the wait throws, so release() then still goes through abandon().
  consumed_ = true;
}

}  // namespace kestrella_async
