// The relay's queues kept in Redis, so that several relay processes serve one user base: per
// token a list of blobs (each with its arrival time) and the replay cache of accepted request
// ids. Every request is one Lua script on the token's slot (the keys share the token's hash tag),
// so the replay check and the change happen together and two processes pulling one token at once
// never hand out the same blob twice.
// Keys: "q:{<token hex>}" the queue, "s:{<token hex>}" the bytes it holds,
// "r:{<token hex>}:<request id hex>" a replay-cache entry.
// A queue expires from Redis `ttl` + 1 seconds after its last deposit; expired blobs inside a
// queue are skipped and dropped by the next pull, as the in-process queues do.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>
#include <boost/asio/awaitable.hpp>

#include "quorlan/bytes.h"
#include "quorlan/relay_request.h"
#include "quorlan/result.h"
#include "relay/redis/client.h"

namespace quorlan::relay {

struct TokenLimits {
  std::uint64_t blobs = std::numeric_limits<std::uint64_t>::max();  // stored blobs under one token
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();  // stored blob bytes under one token
};

// How many replicas must hold a deposit or a burning pull before it counts as done (0: the
// primary's word is enough), and how long to wait for them (WAIT after the script).
struct Replication {
  unsigned replicas = 0;
  std::chrono::milliseconds wait{1000};
};

// A Lua script and, once Redis has named it, its digest.
struct Script {
  const char* text;
  std::string digest;
};

// "q:{<token hex>}": the queue's key (the hash tag routes the token's keys to one slot).
std::string queue_key(const relay::Token& token);

class RedisQueues {
 public:
  RedisQueues(relay::redis::Client& client, std::uint64_t ttl, TokenLimits limits = {}, Replication replication = {});

  enum class Deposited { stored, replay, full, unreplicated };
  // `full`: the token's limits (checked after the replay cache took the request id, as the
  // in-process relay does) or Redis out of memory. `unreplicated`: stored on the primary, but
  // fewer replicas than asked for confirmed it in time. Errors: Redis unreachable or failing.
  boost::asio::awaitable<Result<Deposited>> deposit(const relay::Token& token, const relay::RequestId& id,
                                                    ByteView blob, std::uint64_t now);

  struct Taken {
    std::vector<Bytes> blobs;   // the unexpired blobs from the queue's front that fit one reply
    std::uint32_t waiting = 0;  // unexpired blobs in the whole queue before the request
    bool replicated = true;     // a burn: confirmed by as many replicas as asked for
  };
  // Whether the token's queue holds an unexpired blob.
  boost::asio::awaitable<Result<bool>> holds(const relay::Token& token, std::uint64_t now);
  // Records a request id that names no queue (a watch) in the replay cache: false when it was
  // there already.
  boost::asio::awaitable<Result<bool>> first_sight(const relay::RequestId& id);

  // A pull (`burn`: the blobs passed over leave the queue) or a peek; nothing for a replay.
  boost::asio::awaitable<Result<std::optional<Taken>>> take(const relay::Token& token, const relay::RequestId& id,
                                                            bool burn, std::uint64_t now);

 private:
  relay::redis::Client& client_;
  std::uint64_t ttl_;
  TokenLimits limits_;
  Replication replication_;
  Script deposit_script_, take_script_;
};

}  // namespace quorlan::relay
