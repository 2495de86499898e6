/*
 * Makes blocking standard input awaitable. A detached thread reads bytes, cuts them into lines and
 * queues them as events; next() takes them out on the caller's executor, sleeping on a timer that
 * the thread cancels through wake_. Queued events are delivered before the final one, which then
 * answers every later call. wake_ is a single slot, so only one next() may wait at a time.
 */
#include "cli/stdin_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorlan/bytes.h"

namespace quorlan::cli {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

class StdinFeed {
 public:
  static StdinFeed& instance() {
    // Never destroyed: the reader thread may still be blocked in read() at process exit.
    static StdinFeed* feed = [] {
      auto* f = new StdinFeed;
      std::thread([f] { f->run(); }).detach();
      return f;
    }();
    return *feed;
  }

  asio::awaitable<InputEvent> next() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      // Set never to expire, the timer serves only as a signal: cancelling it wakes the coroutine.
      auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          InputEvent e = std::move(queue_.front());
          queue_.pop_front();
          co_return e;
        }
        if (finished_) co_return final_;
        std::weak_ptr<asio::steady_timer> weak = timer;
        wake_ = [ex, weak] {
          // The timer is not thread-safe, so the reader thread posts the cancel to the executor
          // instead of calling it. The weak pointer covers a timer already gone by then.
          asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
          });
        };
      }
      // Clears wake_ however the wait ends, so the reader never posts to an executor that may be
      // gone. It locks the mutex itself, hence the closed scope above.
      struct Unregister {
        StdinFeed* feed;
        ~Unregister() {
          std::lock_guard lock(feed->mutex_);
          feed->wake_ = nullptr;
        }
      } unregister{this};
      (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      // Tells a cancelled wait from a wake-up, as both end the timer wait; after a wake-up the
      // loop looks at the queue again.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return InputEvent{};
    }
  }

 private:
  void push(InputEvent e, bool finish = false) {
    std::lock_guard lock(mutex_);
    if (finish) {
      finished_ = true;
      final_ = std::move(e);
    } else {
      queue_.push_back(std::move(e));
    }
    if (wake_) wake_();
  }

  // A carriage return is part of the line ending only in front of a line feed.
  void push_line(std::string line, bool ended_by_lf) {
    if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(as_bytes(line))) {
      // Queued without `finish`, so the reader carries on with the following lines.
      push(InputEvent{InputEvent::Kind::Error, std::string(kInvalidUtf8)});
    } else {
      push(InputEvent{InputEvent::Kind::Line, std::move(line)});
    }
  }

  void run() {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        push(InputEvent{InputEvent::Kind::Error, std::strerror(errno)}, true);
        return;
      }
      if (n == 0) {
        // Last line without a line feed: it is still delivered, and a trailing carriage return
        // stays in it.
        if (!pending.empty()) push_line(std::move(pending), false);
        push(InputEvent{InputEvent::Kind::End, {}}, true);
        return;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t pos; (pos = pending.find('\n', start)) != std::string::npos; start = pos + 1) {
        push_line(pending.substr(start, pos - start), true);
      }
      // Keeps the unfinished rest for the next read: "ab\ncd" queues "ab" and leaves "cd".
      pending.erase(0, start);
    }
  }

  // Guards the four fields below, which the reader thread and the waiting coroutine share.
  std::mutex mutex_;
  std::deque<InputEvent> queue_;
  bool finished_ = false;
  InputEvent final_;
  std::function<void()> wake_;
};

}  // namespace

asio::awaitable<InputEvent> next_stdin_event() { return StdinFeed::instance().next(); }

}  // namespace quorlan::cli
