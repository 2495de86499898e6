/*
 * Passes a held mutex straight to the next waiter, without marking it free in between, and finds
 * the mutex kept for a contact key.
 */
#include "app/contact_lock.h"

#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>

namespace quorlan::offline {

void AsyncMutex::unlock() {
  std::unique_lock lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true here, so a try_lock arriving before the waiter runs fails and cannot
  // overtake it.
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

AsyncMutex& contact_lock(const PublicIdentity& contact_key) {
  static std::mutex map_mutex;
  static std::map<PublicIdentity, std::unique_ptr<AsyncMutex>> locks;
  std::lock_guard lock(map_mutex);
  auto& slot = locks[contact_key];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  // The reference stays valid after map_mutex is released, because entries are not erased.
  return *slot;
}

boost::asio::awaitable<AsyncLockGuard> lock_contact(const PublicIdentity& contact_key) {
  AsyncMutex& m = contact_lock(contact_key);
  co_await m.async_lock(boost::asio::use_awaitable);
  co_return AsyncLockGuard(m);
}

}  // namespace quorlan::offline
