/*
 * Parks coroutines in nodes that complete once, and drops those still parked when their execution
 * context shuts down. Firing and attaching a completion may come in either order: whichever is
 * second finds what the first left in the node and posts the completion. The registry holds weak
 * references, so it keeps no node alive. A WaitQueue has no lock of its own and relies on its
 * owner's mutex.
 */
#include "kestrella_async/detail/wait.hpp"

#include <vector>

namespace kestrella_async::detail {

asio::execution_context::id ParkedWaiters::id;

ParkedWaiters::ParkedWaiters(asio::execution_context& context) : asio::execution_context::service(context) {}

bool ParkedWaiters::add(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  nodes_.emplace(node.get(), node);
  return true;
}

void ParkedWaiters::remove(WaitNode* node) {
  std::lock_guard lock(mutex_);
  nodes_.erase(node);
}

void ParkedWaiters::shutdown() {
  // Destroying a handler destroys its coroutine, whose destructors may park or
  // fire other nodes: take the set out and repeat until nothing is left.
  for (;;) {
    std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> nodes;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      nodes.swap(nodes_);
    }
    if (nodes.empty()) return;
    // Strong references keep every node alive until its drop() has returned; nodes already being
    // destroyed are skipped.
    std::vector<std::shared_ptr<WaitNode>> alive;
    alive.reserve(nodes.size());
    for (auto& [raw, weak] : nodes) {
      if (auto node = weak.lock()) alive.push_back(std::move(node));
    }
    for (auto& node : alive) node->drop();
  }
}

WaitNode::~WaitNode() {
  if (registry_ != nullptr && completion_ != nullptr) registry_->remove(this);
}

void WaitNode::attach_completion(std::unique_ptr<Completion> completion) {
  ParkedWaiters& registry = asio::use_service<ParkedWaiters>(completion->context());
  // Held from the fired_ check until the completion is stored, so a fire() cannot fall in between
  // and leave the handler parked for good.
  std::unique_lock lock(mutex_);
  if (fired_) {
    const std::error_code ec = outcome_;
    lock.unlock();
    completion->post(ec);
    return;
  }
  // Locks the registry while holding the node's mutex. shutdown() therefore lets go of the
  // registry before it calls drop(), which locks in the same order.
  if (!registry.add(shared_from_this())) {
    // The context is gone: nothing would ever run the handler.
    fired_ = true;
    outcome_ = asio::error::operation_aborted;
    lock.unlock();
    completion.reset();
    return;
  }
  registry_ = &registry;
  completion_ = std::move(completion);
}

bool WaitNode::fire(std::error_code ec) {
  std::unique_ptr<Completion> completion;
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands; a later fire() changes nothing and returns false.
    if (fired_) return false;
    fired_ = true;
    outcome_ = ec;
    completion = std::move(completion_);
    if (completion && registry_ != nullptr) registry_->remove(this);
  }
  if (completion) completion->post(ec);
  return true;
}

void WaitNode::drop() noexcept {
  std::unique_ptr<Completion> completion;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    outcome_ = asio::error::operation_aborted;
    completion = std::move(completion_);
    if (completion && registry_ != nullptr) registry_->remove(this);
  }
  // Destroyed outside the lock: this may run arbitrary destructors.
  completion.reset();
}

void WaitQueue::push(const std::shared_ptr<WaitNode>& node) {
  // List iterators stay valid while other nodes come and go, so remove() can erase without a
  // search.
  node->position = nodes_.insert(nodes_.end(), node);
  node->queue = this;
}

std::shared_ptr<WaitNode> WaitQueue::pop() {
  if (nodes_.empty()) return nullptr;
  std::shared_ptr<WaitNode> node = std::move(nodes_.front());
  nodes_.pop_front();
  node->queue = nullptr;
  return node;
}

bool WaitQueue::remove(const std::shared_ptr<WaitNode>& node) {
  // False means that pop() or take_all() got the node first, or that it was never queued here.
  if (node->queue != this) return false;
  nodes_.erase(node->position);
  node->queue = nullptr;
  return true;
}

std::list<std::shared_ptr<WaitNode>> WaitQueue::take_all() {
  std::list<std::shared_ptr<WaitNode>> taken;
  taken.swap(nodes_);
  // Their positions now point into the taken list, so a later remove() must not use them on
  // nodes_.
  for (auto& node : taken) node->queue = nullptr;
  return taken;
}

void fire_all(std::list<std::shared_ptr<WaitNode>>& nodes, std::error_code ec) {
  for (auto& node : nodes) node->fire(ec);
  nodes.clear();
}

}  // namespace kestrella_async::detail
