/*
 * Hands out one lasting mutex per key; a plain mutex guards only the lookup, not the wait.
 */
#include "app/contact_lock.h"

#include <map>
#include <memory>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan::app {

AsyncMutex& contact_lock(const PublicIdentity& contact_key) {
  static std::mutex map_mutex;
  static std::map<PublicIdentity, std::unique_ptr<AsyncMutex>> locks;
  std::lock_guard lock(map_mutex);
  auto& slot = locks[contact_key];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

boost::asio::awaitable<AsyncLockGuard> lock_contact(const PublicIdentity& contact_key) {
  AsyncMutex& m = contact_lock(contact_key);
  co_await m.async_lock(boost::asio::use_awaitable);
  // Built only once the mutex is held, so a wait that throws leaves no guard to release it.
  co_return AsyncLockGuard(m);
}

}  // namespace quorlan::app
