// The relay server: one listener, one task per connection answering any number of requests, a
// sweeper every 600 s, all sharing one state behind a single lock that is never held across
// socket I/O. Persistence goes through a RelayStore. Runs on its own single-threaded runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quorlan/bytes.h"
#include "quorlan/relay_proto.h"
#include "quorlan/result.h"
#include "relay/relay_store.h"

namespace quorlan::net {

struct RelayServerConfig {
  std::string bind_address;  // as typed, "host:port"
  std::uint64_t ttl = relay::kDefaultTtl;
  std::optional<relay::RelayKey> key;
  unsigned difficulty = relay::kDefaultDifficulty;
};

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
  };
  Reply handle(std::uint8_t kind, ByteView payload, std::uint64_t now);
  // Drops expired blobs and old replay-cache entries, then persists.
  void sweep(std::uint64_t now);

  const RelayServerConfig& config() const { return config_; }
  const relay_store::RelayStore& store() const { return *store_; }

 private:
  struct State;
  RelayServerConfig config_;
  std::unique_ptr<relay_store::RelayStore> store_;
  std::unique_ptr<State> state_;
};

// Loads the store, binds, prints the banner and serves until the listener fails.
Status run_relay_server(RelayServerConfig config, std::unique_ptr<relay_store::RelayStore> store);

}  // namespace quorlan::net
