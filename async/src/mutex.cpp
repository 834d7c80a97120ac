/*
 * Queues coroutines for an exclusive lock and for a reader-writer lock. The try calls never queue;
 * the enqueue calls either take the lock at once and return false, or queue the node and return
 * true. Unlocking hands ownership to queued nodes by setting the lock state before they are fired,
 * so a woken node already holds the lock. Nodes are chosen under the mutex and fired after it is
 * released.
 */
#include "kestrella_async/mutex.hpp"

namespace kestrella_async::detail {

namespace {
constexpr std::uint32_t kRead = 0;
constexpr std::uint32_t kWrite = 1;
}  // namespace

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool MutexCore::enqueue(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  // While anyone waits the lock is never free: unlock() hands it over.
  if (!locked_) {
    locked_ = true;
    return false;
  }
  waiters_.push(node);
  return true;
}

void MutexCore::unlock() {
  std::shared_ptr<WaitNode> next;
  {
    std::lock_guard lock(mutex_);
    next = waiters_.pop();
    if (!next) locked_ = false;
  }
  if (next) next->fire();  // ownership passes to it
}

void MutexCore::withdraw(const std::shared_ptr<WaitNode>& node) {
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    // Settles the race with unlock(): a node that was already popped owns the lock and must not be
    // told it was aborted.
    removed = waiters_.remove(node);
  }
  if (removed) node->fire(asio::error::operation_aborted);
}

bool RwCore::try_read() {
  std::lock_guard lock(mutex_);
  // Queued nodes hold back new readers even while only readers are in, so a stream of readers
  // cannot starve a waiting writer.
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool RwCore::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

bool RwCore::enqueue_read(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    return false;
  }
  node->tag = kRead;
  waiters_.push(node);
  return true;
}

bool RwCore::enqueue_write(const std::shared_ptr<WaitNode>& node) {
  std::lock_guard lock(mutex_);
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    return false;
  }
  node->tag = kWrite;
  waiters_.push(node);
  return true;
}

// The caller holds mutex_. Grants from the front: with nothing held and a queue of read, read,
// write, read, both leading readers enter, readers_ becomes 2 and the writer ends the loop with
// the last reader still behind it.
std::list<std::shared_ptr<WaitNode>> RwCore::grant_locked() {
  std::list<std::shared_ptr<WaitNode>> granted;
  while (!waiters_.empty() && !writer_) {
    if (waiters_.front()->tag == kWrite) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    granted.push_back(waiters_.pop());
  }
  return granted;
}

void RwCore::read_unlock() {
  std::list<std::shared_ptr<WaitNode>> granted;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    granted = grant_locked();
  }
  fire_all(granted);
}

void RwCore::write_unlock() {
  std::list<std::shared_ptr<WaitNode>> granted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    granted = grant_locked();
  }
  fire_all(granted);
}

void RwCore::withdraw(const std::shared_ptr<WaitNode>& node) {
  bool removed = false;
  std::list<std::shared_ptr<WaitNode>> granted;
  {
    std::lock_guard lock(mutex_);
    removed = waiters_.remove(node);
    // A writer leaving the head of the queue may let the readers behind it in.
    if (removed) granted = grant_locked();
  }
  if (removed) node->fire(asio::error::operation_aborted);
  fire_all(granted);
}

}  // namespace kestrella_async::detail
