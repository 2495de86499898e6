// An asynchronous mutex for coroutines on any executor: waiters resume through their own
// executors in FIFO order, and ownership passes directly from the holder to the next waiter.
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

namespace quorlan::net {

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

}  // namespace quorlan::net
