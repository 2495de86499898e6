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
#include "relay/relay_server.h"

namespace quorlan::net {

class RedisRelay {
 public:
  RedisRelay(const RelayServerConfig& config, redis::Client& client);

  boost::asio::awaitable<RelayService::Reply> handle(std::uint8_t kind, ByteView payload, std::uint64_t now);

 private:
  RelayService::Reply unavailable(relay::Op op, const Error& why);
  void reachable();
  // Warns once when replicas stop confirming writes in time, and once when they are back.
  void short_of_replicas(bool short_now);

  const RelayServerConfig& config_;
  relay_store::RedisQueues queues_;
  bool down_ = false;
  bool unreplicated_ = false;
};

}  // namespace quorlan::net
