// When a relay connection is closed unless it moves on; a watchdog per connection closes it then.
#pragma once

#include <chrono>
#include <boost/asio/steady_timer.hpp>

namespace quorlan::relay {

// A connection that stays idle (or does not take its reply) this long is closed.
inline constexpr std::chrono::seconds kIdleTimeout{60};

// Moved later by assignment (the watchdog finds out when it wakes); brought forward by
// pull_in(), which wakes the watchdog.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  boost::asio::steady_timer* timer = nullptr;  // the watchdog's
  bool rearm = false;

  void pull_in(std::chrono::steady_clock::time_point earlier) {
    if (earlier >= at) return;
    at = earlier;
    if (timer != nullptr) {
      rearm = true;
      timer->cancel();
    }
  }
};

}  // namespace quorlan::relay
