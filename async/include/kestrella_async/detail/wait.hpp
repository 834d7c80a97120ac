#pragma once
// The one suspension mechanism behind every primitive of this library.
//
// A coroutine that has to wait creates a WaitNode, hands it to the primitive
// (which queues it under the primitive's own short-lived std::mutex) and
// suspends. Whoever makes progress possible — a sender, an unlock, a notify —
// removes the node from the queue under that lock and, after releasing it,
// fires the node: the coroutine's completion handler is *posted* to the
// coroutine's executor, never run inline, so no lock of ours is ever held
// while user code runs and no coroutine is ever resumed on a foreign thread.
//
// Cancellation (asio's per-operation cancellation slots, used by select() and
// timeout()) withdraws a node that is still queued and completes it with
// asio::error::operation_aborted. A node that was already fired completes
// normally: a cancelled wait either happened completely or not at all.
//
// Parked nodes are registered with their execution context, so destroying an
// io_context destroys the coroutines suspended in our queues together with
// its other pending work, instead of leaking them.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrella_async::detail {

class WaitNode;

// Execution-context service that knows every node whose handler is parked in
// one of our queues, and destroys those handlers when the context shuts down.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context);

  // Both are called with the node's own mutex held. add() returns false once
  // the context has shut down; the caller then drops the handler.
  bool add(const std::shared_ptr<WaitNode>& node);
  void remove(WaitNode* node);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> nodes_;
  bool shut_down_ = false;
};

// One suspended (or about-to-suspend) operation. Completed at most once.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
 public:
  class Completion {
   public:
    virtual ~Completion() = default;
    virtual void post(std::error_code ec) = 0;
    virtual asio::execution_context& context() = 0;
  };

  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode();

  // Gives the node the handler to complete. When the node was fired before,
  // the handler is posted at once with the stored outcome.
  template <typename Handler>
  void attach(Handler handler);

  // Completes the node with `ec`. Thread-safe; returns false when the node had
  // already completed. Must not be called with a primitive's lock held.
  bool fire(std::error_code ec = {});

  // Destroys a parked handler without running it (execution context shutdown).
  void drop() noexcept;

  // Bookkeeping of the primitive that queues the node; guarded by that
  // primitive's lock, never touched by the node itself.
  std::list<std::shared_ptr<WaitNode>>::iterator position{};
  const void* queue = nullptr;  // the WaitQueue holding the node, if any
  std::uint32_t tag = 0;

 private:
  void attach_completion(std::unique_ptr<Completion> completion);

  std::mutex mutex_;
  bool fired_ = false;
  std::error_code outcome_;
  std::unique_ptr<Completion> completion_;
  ParkedWaiters* registry_ = nullptr;
};

template <typename Handler>
class CompletionFor final : public WaitNode::Completion {
 public:
  explicit CompletionFor(Handler handler)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void post(std::error_code ec) override {
    asio::any_io_executor executor = std::move(executor_);
    asio::post(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

  asio::execution_context& context() override { return asio::query(executor_, asio::execution::context); }

 private:
  Handler handler_;
  asio::any_io_executor executor_;  // tracked: a parked wait counts as outstanding work
};

template <typename Handler>
void WaitNode::attach(Handler handler) {
  attach_completion(std::make_unique<CompletionFor<Handler>>(std::move(handler)));
}

// A primitive whose queue can give a node back when its wait is cancelled.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // Removes `node` from the queue if it is still there and then fires it with
  // operation_aborted; does nothing when the node was already taken.
  virtual void withdraw(const std::shared_ptr<WaitNode>& node) = 0;
};

// A FIFO of nodes. Not synchronised: the owning primitive's lock guards it.
class WaitQueue {
 public:
  void push(const std::shared_ptr<WaitNode>& node);
  std::shared_ptr<WaitNode> pop();  // null when empty
  bool remove(const std::shared_ptr<WaitNode>& node);
  std::list<std::shared_ptr<WaitNode>> take_all();
  const std::shared_ptr<WaitNode>& front() const { return nodes_.front(); }
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Fires every node of a list (taken from a queue under the lock, fired after).
void fire_all(std::list<std::shared_ptr<WaitNode>>& nodes, std::error_code ec = {});

struct CancelHook {
  CancelHook(std::shared_ptr<WaitNode> n, std::shared_ptr<Waitable> o) : node(std::move(n)), owner(std::move(o)) {}
  std::shared_ptr<WaitNode> node;
  std::shared_ptr<Waitable> owner;
  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) owner->withdraw(node);
  }
};

// Suspends the calling coroutine on a fresh node. `(owner.*enqueue)(node,
// args...)` is called once, after the cancellation hook is in place; it
// queues the node under the owner's lock and returns true, or returns false
// when the awaited condition already holds (the wait then completes at once).
// Throws asio::system_error(operation_aborted) when the wait is cancelled.
//
// Only trivially destructible values (a member pointer, integers) go in
// besides the owner: g++ 12 destroys braced/lambda temporaries twice when
// they appear in a statement that contains co_await (see kestrella_async.hpp).
template <typename Owner, typename Enqueue, typename... Args>
auto wait_on(std::shared_ptr<Owner> owner, Enqueue enqueue, Args... args) {
  static_assert((std::is_trivially_destructible_v<Args> && ...));
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Owner> owner_ptr, Enqueue enqueue_fn, Args... enqueue_args) {
        auto node = std::make_shared<WaitNode>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHook>(node, std::shared_ptr<Waitable>(owner_ptr));
        node->attach(std::move(handler));
        if (!((*owner_ptr).*enqueue_fn)(node, enqueue_args...)) node->fire();
      },
      asio::use_awaitable, std::move(owner), enqueue, args...);
}

// As wait_on, with the outcome in `ec` instead of an exception:
// operation_aborted when the wait was cancelled.
template <typename Owner, typename Enqueue, typename... Args>
auto wait_on_or_cancelled(std::error_code& ec, std::shared_ptr<Owner> owner, Enqueue enqueue, Args... args) {
  static_assert((std::is_trivially_destructible_v<Args> && ...));
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  return asio::async_initiate<asio::redirect_error_t<asio::use_awaitable_t<>>, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Owner> owner_ptr, Enqueue enqueue_fn, Args... enqueue_args) {
        auto node = std::make_shared<WaitNode>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHook>(node, std::shared_ptr<Waitable>(owner_ptr));
        node->attach(std::move(handler));
        if (!((*owner_ptr).*enqueue_fn)(node, enqueue_args...)) node->fire();
      },
      token, std::move(owner), enqueue, args...);
}

// Same, for a node that was queued earlier (armed waiters).
inline auto wait_on_node(std::shared_ptr<Waitable> owner, std::shared_ptr<WaitNode> node) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [](auto handler, std::shared_ptr<Waitable> owner_ptr, std::shared_ptr<WaitNode> armed) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHook>(armed, owner_ptr);
        armed->attach(std::move(handler));
      },
      asio::use_awaitable, std::move(owner), std::move(node));
}

}  // namespace kestrella_async::detail
