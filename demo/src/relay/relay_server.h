// The relay server: one listener, one task per connection answering any number of requests, a
// sweeper every 600 s, all sharing one state behind a single lock that is never held across
// socket I/O. Persistence goes through a RelayStore; a reply that depends on a change waits until
// the store has made the change durable. Runs on its own single-threaded runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorlan/bytes.h"
#include "quorlan/relay_proto.h"
#include "quorlan/result.h"
#include "relay/redis/cluster_slots.h"
#include "relay/relay_store.h"

namespace quorlan::net {

// What one client can make the relay hold. A deposit over a storage limit is refused with "Full".
struct RelayLimits {
  std::uint64_t token_bytes = 64ull << 20;   // stored blob bytes under one token
  std::uint64_t token_blobs = 10000;         // stored blobs under one token
  std::uint64_t total_bytes = 4ull << 30;    // stored blob bytes in all
  std::uint64_t connections = 1000;          // open connections; more are closed at once
  std::uint64_t connections_per_address = 64;  // open connections from one source address
  std::uint64_t requests = 10000;            // requests answered on one connection before closing it
  std::uint64_t frame_seconds = 5;           // for a frame to arrive in full once its header is in
  // Watches waiting at once from one source address (each holds one of its connections); one
  // more is refused with "Full". An app holds one or two.
  std::uint64_t watches_per_address = 8;
};

struct RelayServerConfig {
  std::string bind_address;  // as typed, "host:port"
  std::uint64_t ttl = relay::kDefaultTtl;
  std::optional<relay::RelayKey> key;
  unsigned difficulty = relay::kDefaultDifficulty;
  RelayLimits limits;
  // The Redis store: replicas that must confirm a deposit or a burning pull before it is answered.
  unsigned redis_replicas = 0;
  // Serve the watch request; when off, a watch is answered as an unknown request.
  bool watch = true;
};

inline constexpr std::string_view kRejectFull = "Full";
inline constexpr std::string_view kRejectUnavailable = "Unavailable";

struct PendingChange;

// The request handling of the relay, without sockets: takes one request frame and the relay's
// clock, returns the reply frame and the log line (empty when the request is not logged).
// Thread-safe: every call takes the state lock.
class RelayService {
 public:
  RelayService(RelayServerConfig config, std::unique_ptr<relay_store::RelayStore> store,
               relay_store::Queues restored);
  ~RelayService();

  struct Reply {
    std::uint8_t kind = 0;
    Bytes payload;
    std::string log;
    bool logged = false;  // written already, with the other lines of its batch
  };
  // Handles a request; `done` gets the reply once it may be sent: at once, or when the store has
  // settled the change (from the thread that calls commit(), or the store's compactor). Returns
  // true when the reply waits for commit(). `payload` is not used after the call returns.
  bool submit(std::uint8_t kind, ByteView payload, std::uint64_t now, std::function<void(Reply)> done);
  // Has the store write the changes of the requests submitted so far, with one sync.
  void commit();
  // The number of changes whose replies wait for a commit.
  std::size_t waiting();
  // submit(), commit() and wait for the reply.
  Reply handle(std::uint8_t kind, ByteView payload, std::uint64_t now);
  // Drops expired blobs and old replay-cache entries, then persists.
  void sweep(std::uint64_t now);
  // Puts replay-cache entries restored by the store back in the cache.
  void remember(std::span<const relay_store::SeenEntry> seen, std::uint64_t now);
  // Waits until the store has settled every change and finished its background work.
  void flush();

  // A watch request: its refusal, or the tokens and wait it asks for once its check passed.
  struct WatchAdmission {
    std::optional<Reply> refused;
    relay::WatchBody body;
  };
  WatchAdmission admit_watch(ByteView payload, std::uint64_t now);
  // The tokens of `tokens` whose queue holds an unexpired blob, in the order given.
  std::vector<relay::Token> holding(std::span<const relay::Token> tokens, std::uint64_t now);

  const RelayServerConfig& config() const { return config_; }
  const relay_store::RelayStore& store() const { return *store_; }

 private:
  struct State;
  void settled(std::uint64_t through, const Status& status);
  void undo(PendingChange& change);
  RelayServerConfig config_;
  std::unique_ptr<relay_store::RelayStore> store_;
  std::unique_ptr<State> state_;
};

// Loads the store, binds, prints the banner and serves until the listener fails.
Status run_relay_server(RelayServerConfig config, std::unique_ptr<relay_store::RelayStore> store);
// Binds, prints the banner and serves with the queues in Redis (a single server or a cluster,
// found through `seeds`) until the listener fails. Holds no state of its own: any number of
// such processes can serve one user base.
Status run_redis_relay_server(RelayServerConfig config, std::vector<redis::NodeAddress> seeds);

}  // namespace quorlan::net
