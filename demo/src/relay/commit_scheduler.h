// The journal store's group commit: when the records of changes are written and covered by one
// sync. The sync runs on a thread of its own, so that the event loop goes on reading requests
// while the disk works: as soon as one sync ends, the next starts with whatever came in meanwhile.
// Only while the disk is idle does a commit linger for more changes. Only the event loop's thread
// calls a CommitScheduler.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>

#include "quorlan/framing.h"
#include "relay/service.h"
#include "store/clock.h"

namespace quorlan::net {

class CommitScheduler {
 public:
  CommitScheduler(RelayService& service, boost::asio::any_io_executor ex) : service_(service), timer_(ex) {}
  // Waits for a sync under way.
  ~CommitScheduler() { syncer_.join(); }

  // A change waits for a commit.
  void want();

 private:
  void run();
  // Has the sync thread commit what waits now; synced() follows on the event loop.
  void start(std::size_t waiting);
  void synced();
  std::size_t recent_max() const;

  RelayService& service_;
  boost::asio::steady_timer timer_;
  bool posted_ = false;
  bool lingering_ = false;  // run() waits on the timer for more changes
  bool syncing_ = false;    // a commit runs on the sync thread
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point first_;
  std::chrono::steady_clock::duration last_commit_{};
  std::array<std::size_t, 16> batches_{};
  std::size_t next_ = 0;
  boost::asio::thread_pool syncer_{1};
};

// Hands a request to the service, has its change committed, and resumes the calling coroutine on
// its own executor with the reply, which may come from another thread.
boost::asio::awaitable<RelayReply> handled(RelayService& service, CommitScheduler& commits, const ChatFrame& frame,
                                           const Clock& clock);

}  // namespace quorlan::net
