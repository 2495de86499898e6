// Talking to Redis from an Asio runtime: hiredis asynchronous connections driven by the runtime's
// descriptor readiness (one per node), and a client that sends each command to the primary that
// serves its key's slot, following MOVED / ASK and refreshing the slot table when a node is lost.
// A single server (cluster support disabled) is served the same way, every slot on that node.
// Commands are never resent after they may have reached a server: a lost reply is an error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorlan/result.h"
#include "relay/redis/cluster_slots.h"
#include "relay/redis/reply.h"

namespace quorlan::relay::redis {

struct ClientSettings {
  std::vector<NodeAddress> seeds;  // at least one
  // Bounds connecting and every command; a node that does not answer in time is dropped.
  std::chrono::milliseconds timeout{3000};
  // Connections per node for commands with large replies (besides the one for small replies).
  unsigned bulk_connections = 4;
};

// Which of a node's connections carries a command. Redis answers each connection in order and
// writes only so much to one connection per round of its event loop, so a short reply queued
// behind large ones on the same connection waits for all of them: commands whose replies are
// small go on a connection of their own, those whose replies may be large on the least busy of a
// few others.
enum class Lane { small, bulk };

// "host:port[,host:port…]" as in QUORLAN_RELAY_REDIS.
Result<std::vector<NodeAddress>> parse_seed_list(std::string_view text);

class Client {
 public:
  // Not thread-safe: every call must come from `executor`, which runs on one thread (or is a
  // strand), as the relay's runtime does.
  Client(boost::asio::any_io_executor executor, ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command whose keys all hash to `key`'s slot. An error reply of Redis comes back as a
  // Reply of type error (except redirections, which are followed); a node that cannot be reached,
  // a lost connection or a timeout is an error.
  boost::asio::awaitable<Result<Reply>> command(std::string key, std::vector<std::string> args,
                                                Lane lane = Lane::small);

  // command(), then `then` on the same connection to the node that answered it, sent once its
  // reply is in (WAIT there covers the command's writes). Both replies.
  boost::asio::awaitable<Result<std::pair<Reply, Reply>>> command_then(std::string key, std::vector<std::string> args,
                                                                       std::vector<std::string> then,
                                                                       Lane lane = Lane::small);

  // Subscribes to `channel` (on one node: a cluster passes every message to every node) and calls
  // `on_message` with each message's payload, and `on_subscribed` each time the subscription is
  // in place again (messages published while it was down are lost). Retries every second while
  // no node can be reached; runs for as long as the runtime does.
  boost::asio::awaitable<void> listen(std::string channel, std::function<void(std::string_view)> on_message,
                                      std::function<void()> on_subscribed);

  // Every primary the slot table names (a single server: that server), after a refresh.
  boost::asio::awaitable<Result<std::vector<NodeAddress>>> primaries();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlan::relay::redis
