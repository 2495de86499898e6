// The journal store's group commit, run on the relay's event loop: when the record of a change
// is written and covered by a sync, so that the requests that arrive together share one sync.
// Only the event loop's thread uses a CommitScheduler.
#pragma once

#include <array>
#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/clock.h"
#include "quorlan/framing.h"
#include "relay/service.h"

namespace quorlan::relay {

class CommitScheduler {
 public:
  CommitScheduler(RelayService& service, boost::asio::any_io_executor ex) : service_(service), timer_(ex) {}

  // A change waits for a commit.
  void want();

 private:
  void run();
  std::size_t recent_max() const;

  RelayService& service_;
  boost::asio::steady_timer timer_;
  bool posted_ = false;
  bool lingering_ = false;  // run() waits on the timer for more changes
  std::chrono::steady_clock::time_point first_;
  std::chrono::steady_clock::duration last_commit_{};
  std::array<std::size_t, 16> batches_{};
  std::size_t next_ = 0;
};

// Hands a request to the service, has its change committed, and resumes the calling coroutine on
// its own executor with the reply, which may come from another thread.
boost::asio::awaitable<RelayReply> handled(RelayService& service, CommitScheduler& commits, const ChatFrame& frame,
                                           const platform::Clock& clock);

}  // namespace quorlan::relay
