/*
 * Releases the mutex or takes it without waiting; m_ guards both the flag and the queue.
 */
#include "net/async_mutex.h"

namespace quorlan::net {

void AsyncMutex::unlock() {
  std::unique_lock lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true through the handover, so try_lock cannot get in ahead of the waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();  // ownership passes directly to the waiter
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

}  // namespace quorlan::net
