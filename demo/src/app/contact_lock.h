// The process-wide contact-lock map: one asynchronous mutex per contact identity key, created on
// first use and never removed, serialising every load–modify–save of that contact's offline
// channel within this process. Thread-safe; waiters resume on their own executors in FIFO order.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <mutex>

#include "quorlan/identity.h"

namespace quorlan::offline {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes (through the handler's executor) once the mutex is held by the caller.
  template <typename CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto resume = [ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); };
          std::unique_lock lock(m_);
          if (!locked_) {
            locked_ = true;
            lock.unlock();
            resume();
            return;
          }
          waiters_.emplace_back(std::move(resume));
        },
        token);
  }
  // Passes the mutex to the oldest waiter, or frees it.
  void unlock();
  bool try_lock();

 private:
  std::mutex m_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Holds an AsyncMutex until destroyed.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

// The shared mutex of one contact.
AsyncMutex& contact_lock(const PublicIdentity& contact_key);

// Awaits the contact's mutex and returns the guard that releases it.
boost::asio::awaitable<AsyncLockGuard> lock_contact(const PublicIdentity& contact_key);

}  // namespace quorlan::offline
