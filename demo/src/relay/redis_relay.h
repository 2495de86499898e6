// The relay's request handling when its queues live in Redis: the same checks and replies as the
// in-process relay (freshness, capability, proof of work, replay, limits), with the queues and the
// replay cache shared through Redis by every relay process. A deposit is acknowledged once Redis
// has accepted it and, when replicas are asked for, once that many replicas confirmed it (else
// "Unavailable"). Redis unreachable or failing gives the rejection "Unavailable", warned about on
// standard error once per outage.
// Not thread-safe: used from the relay's single-threaded runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "relay/redis/client.h"
#include "relay/redis_queues.h"
#include "relay/relay_config.h"
#include "relay/relay_watch.h"
#include "relay/request.h"

namespace quorlan::relay {

// The Redis channel on which every relay process announces the token of each deposit it
// accepted (the 32 raw token bytes), so that the watches held by the others wake.
inline constexpr std::string_view kDepositChannel = "quorlan:deposits";

class RedisRelay {
 public:
  // `board`: the watches of this process (null when watches are switched off).
  RedisRelay(const RelayServerConfig& config, relay::redis::Client& client, WatchBoard* board = nullptr);

  boost::asio::awaitable<RelayReply> handle(std::uint8_t kind, ByteView payload, std::uint64_t now);

  // A watch's request check; the replay check is shared through Redis.
  boost::asio::awaitable<WatchAdmission> admit_watch(ByteView payload, std::uint64_t now);
  // The tokens whose queues hold an unexpired blob, in the order given.
  boost::asio::awaitable<Result<std::vector<relay::Token>>> holding(std::vector<relay::Token> tokens,
                                                                    std::uint64_t now);
  // Hears the deposits of every relay process through `listener` (a client of its own, since a
  // subscribed connection carries nothing else) and wakes the board's watches.
  boost::asio::awaitable<void> listen(relay::redis::Client& listener);

 private:
  RelayReply unavailable(relay::Op op, const Error& why);
  void reachable();
  // Warns once when replicas stop confirming writes in time, and once when they are back.
  void short_of_replicas(bool short_now);

  const RelayServerConfig& config_;
  relay::redis::Client& client_;
  WatchBoard* board_;
  relay::RedisQueues queues_;
  bool down_ = false;
  bool unreplicated_ = false;
};

}  // namespace quorlan::relay
