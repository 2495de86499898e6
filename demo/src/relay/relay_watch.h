// The relay's watch: a request that names up to 1024 tokens and is answered once one of them
// holds a blob, or with an empty list when its wait is over. The relay keeps nothing for a watch
// but the waiting connection: the board below maps each watched token to the connections
// waiting on it, for the deposits of this process (and, with the Redis store, the deposits of
// the other processes heard of through Redis) to wake them. Used from the relay's
// single-threaded runtime only.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/clock.h"
#include "quorlan/relay_request.h"
#include "quorlan/result.h"
#include "relay/deadline.h"
#include "relay/relay_config.h"
#include "relay/request.h"

namespace quorlan::relay {

// The log line of an answered watch.
std::string watch_log(std::size_t tokens, std::size_t holding);

class WatchBoard {
 public:
  // One waiting watch. `wake` is cancelled when one of its tokens received a deposit (recorded
  // in `hits`) or when it should look again (`recheck`: notifications may have been missed).
  struct Waiter {
    explicit Waiter(boost::asio::steady_timer& timer) : wake(timer) {}
    boost::asio::steady_timer& wake;
    std::vector<relay::Token> hits;
    bool recheck = false;
  };

  void add(Waiter& w, std::span<const relay::Token> tokens);
  void remove(Waiter& w, std::span<const relay::Token> tokens);
  // A deposit under `token` was accepted.
  void deposited(const relay::Token& token);
  // Has every waiting watch look at its tokens again.
  void recheck_all();
  std::size_t waiting() const { return waiters_; }

  // Watches waiting per source address; a source over `limit` is refused.
  using Source = std::array<std::uint8_t, 9>;
  bool admit(const Source& source, std::uint64_t limit);
  void release(const Source& source);

 private:
  std::map<relay::Token, std::vector<Waiter*>> by_token_;
  std::vector<Waiter*> all_;
  std::size_t waiters_ = 0;
  std::map<Source, std::uint64_t> per_source_;
};

// How a relay front serves watches: the request check, the look at the queues, and the board
// that the deposits of this process (and of others, with Redis) wake watches through.
struct WatchFront {
  std::function<boost::asio::awaitable<WatchAdmission>(ByteView, std::uint64_t)> admit;
  std::function<boost::asio::awaitable<Result<std::vector<relay::Token>>>(std::vector<relay::Token>, std::uint64_t)>
      holding;
  WatchBoard* board = nullptr;
};

// Answers a watch: at once when one of its tokens holds a blob, else when a deposit under one of
// them is accepted, when its wait is over or when the client sends or closes (then with an empty
// list). The connection's deadline is its wait plus the idle timeout. `followed`: bytes of a
// following request have arrived already, which ends the watch as soon as it is looked at.
boost::asio::awaitable<RelayReply> serve_watch(boost::asio::ip::tcp::socket& socket, WatchFront& front,
                                               const RelayLimits& limits, const WatchBoard::Source& source,
                                               ByteView payload, Deadline& deadline, bool followed,
                                               const platform::Clock& clock);

}  // namespace quorlan::relay
