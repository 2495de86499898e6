// The relay's service over a store: deposit, pull, peek and the watch's look at the queues, with
// the request check and the storage limits, all sharing one state behind a single lock. A reply
// that depends on a change waits until the store has made the change durable; a change the store
// drops is undone. No sockets: takes request frames and the relay's clock reading.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/result.h"
#include "relay/relay_config.h"
#include "relay/relay_store.h"
#include "relay/request.h"

namespace quorlan::relay {

struct PendingChange;

// Thread-safe: every call takes the state lock.
class RelayService {
 public:
  RelayService(RelayServerConfig config, std::unique_ptr<relay::RelayStore> store, relay_store::Queues restored);
  ~RelayService();

  using Reply = RelayReply;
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

  using WatchAdmission = relay::WatchAdmission;
  WatchAdmission admit_watch(ByteView payload, std::uint64_t now);
  // The tokens of `tokens` whose queue holds an unexpired blob, in the order given.
  std::vector<relay::Token> holding(std::span<const relay::Token> tokens, std::uint64_t now);

  const RelayServerConfig& config() const { return config_; }
  const relay::RelayStore& store() const { return *store_; }

 private:
  struct State;
  // Under the state lock, after the request's check: the change and its record in the store
  // (deposit, pull), or the reply at once (peek, a refused deposit, a pull of nothing).
  struct Outcome;
  Outcome deposit(const Request& req, const relay_store::SeenEntry& seen, std::uint64_t now);
  Outcome pull(const Request& req, const relay_store::SeenEntry& seen, std::uint64_t now);
  Reply peek(const Request& req, std::uint64_t now);
  void settled(std::uint64_t through, const Status& status);
  void undo(PendingChange& change);
  RelayServerConfig config_;
  std::unique_ptr<relay::RelayStore> store_;
  std::unique_ptr<State> state_;
};

}  // namespace quorlan::relay
