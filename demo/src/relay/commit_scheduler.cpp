// Group commit: a change's record is written by one commit posted behind the handlers that are
// ready now, so the requests that arrived together share one sync, as do those that arrive while
// it runs. Clients whose replies left together come back spread out, so a commit that finds fewer
// changes waiting than the recent batches held waits a little for the rest (at most half the last
// commit's time, and never more than 2 ms).
#include "relay/commit_scheduler.h"

#include <algorithm>
#include <memory>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void CommitScheduler::want() {
  if (posted_) {
    // A lingering commit goes at once when the batch it waits for is complete.
    if (lingering_ && service_.waiting() >= recent_max()) timer_.cancel();
    return;
  }
  posted_ = true;
  first_ = std::chrono::steady_clock::now();
  asio::post(timer_.get_executor(), [this] { run(); });
}

void CommitScheduler::run() {
  const auto now = std::chrono::steady_clock::now();
  const std::size_t waiting = service_.waiting();
  const auto linger = std::min<std::chrono::steady_clock::duration>(last_commit_ / 2, 2ms);
  if (waiting < recent_max() && now - first_ < linger) {
    lingering_ = true;
    timer_.expires_after(100us);
    timer_.async_wait([this](const boost::system::error_code&) { run(); });
    return;
  }
  lingering_ = false;
  posted_ = false;
  batches_[next_++ % batches_.size()] = waiting;
  service_.commit();
  last_commit_ = std::chrono::steady_clock::now() - now;
}

std::size_t CommitScheduler::recent_max() const { return *std::max_element(batches_.begin(), batches_.end()); }

asio::awaitable<RelayReply> handled(RelayService& service, CommitScheduler& commits, const ChatFrame& frame,
                                    const platform::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(RelayReply)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool waits = service.submit(frame.kind, frame.payload, clock.now_seconds(), [h, ex](RelayReply r) {
          asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
        });
        if (waits) commits.want();
      },
      asio::use_awaitable);
}

}  // namespace quorlan::relay
