// Relay persistence: the RelayStore interface with its two back ends (whole-file snapshot;
// snapshot plus append-only journal segments). The byte formats of both files are pure codecs in
// core (quorlan/relay_snapshot.h, quorlan/relay_journal_format.h).
//
// The relay applies a change to its queues under its state lock, then hands it to the store. A
// store either settles the change at once (the snapshot store writes the whole file) or queues it
// and reports through the listener given to start() when commit() has written it (the journal
// store appends the records of many requests and covers them with one sync). A reported failure means that every
// change not yet reported durable was dropped: the relay undoes them all, newest first, and then
// calls resume(). Calls other than the listener are made under the relay's state lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorlan/relay_journal_format.h"
#include "quorlan/relay_replay.h"
#include "quorlan/relay_settings.h"
#include "quorlan/relay_snapshot.h"
#include "quorlan/result.h"
#include "store/files.h"

namespace quorlan::relay {

// The stores hold what the snapshot and journal codecs read and write.
using relay_store::Queues;
using relay_store::SeenEntry;
using relay_store::StoredBlob;

// The snapshot path with its extension replaced by "tmp" ("relay-store.bin" -> "relay-store.tmp").
std::string temp_path_for(const std::string& path);

struct Loaded {
  Queues queues;
  std::size_t restored = 0;
  std::vector<std::string> notes;  // warnings for standard error (e.g. a damaged file kept aside)
  // Replay-cache entries that were still fresh when written (request id, request timestamp).
  std::vector<SeenEntry> seen;
};

// The outcome of handing a change to a store: settled at once (status set) or queued as `seq`.
struct Recorded {
  std::uint64_t seq = 0;
  std::optional<Status> status;
};

struct Listener {
  // Every queued change up to `through` is settled: durable when `status` is ok; otherwise every
  // change not reported durable before was dropped.
  std::function<void(std::uint64_t through, const Status& status)> settled;
  // Background work (compaction) failed; nothing acknowledged was lost, the store retries later.
  std::function<void(const Status& status)> warning;
};

class RelayStore {
 public:
  virtual ~RelayStore() = default;

  // The snapshot path shown in the banner.
  virtual const std::string& path() const = 0;
  // Reads everything persisted. Missing files give an empty state; a file that exists but cannot
  // be read is an error (the caller refuses to start rather than overwrite it).
  virtual Result<Loaded> load() = 0;
  // Starts background work after load(); the listener hears of queued changes.
  virtual void start(Listener listener) { listener_ = std::move(listener); }

  // After a deposit appended `blob` to the token's queue in `queues`. `seen` is the request's
  // replay-cache entry, kept with the change where the store can.
  virtual Recorded deposited(const Queues& queues, const relay::Token& token, const StoredBlob& blob,
                             const SeenEntry& seen) = 0;
  // After a pull removed blobs from the front of the token's queue; the queue is absent from
  // `queues` when the pull emptied it.
  virtual Recorded pulled(const Queues& queues, const relay::Token& token, const SeenEntry& seen) = 0;
  // After a failure was reported and every dropped change undone: changes are accepted again.
  virtual void resume() {}
  // Writes what is queued and reports it; called without the relay's state lock, after the
  // requests at hand are queued, so that one sync covers them all.
  virtual void commit() {}
  // After an expiry sweep, which removed blobs from `queues` when `dropped`: make the whole state
  // durable, now or in the background.
  virtual Status swept(const Queues& queues, bool dropped) = 0;
  // Waits until every queued change is settled and background work is done (tests, benchmarks).
  virtual void flush() {}

 protected:
  Listener listener_;
};

// Rewrites the whole snapshot on every change, and beside it the replay-cache entries of the
// deposits and pulls of the last freshness window ("<stem>.seen": a journal header over a zero
// base followed by seen records), written before the snapshot.
std::unique_ptr<RelayStore> make_snapshot_store(std::string path);
// The snapshot path with its extension replaced by "seen".
std::string seen_path_for(const std::string& path);

// Appends one journal record per deposit and burning pull to the current journal segment beside
// the snapshot ("relay-store.journal.<n>" beside "relay-store.bin"); records queued while a sync
// runs are written together and covered by the next sync. Once the segment is larger than both
// the snapshot and `compact_bytes` (and at sweeps when it holds records), new records go to a
// fresh segment while another thread writes a new snapshot from the old snapshot and the closed
// segments, dropping blobs older than `ttl` seconds. The snapshot it replaces is kept as
// "<stem>.old" ("relay-store.old") while it is freed a few MiB at a time, and so are the closed
// segments; loading removes a leftover "<stem>.old". A busy store writes its next segment ahead as
// zeros ("relay-store.journal.spare") and moves on to it when the open one is full, without a
// compaction; loading removes a leftover spare and goes on with every segment of the chain.
inline constexpr std::size_t kDefaultCompactBytes = 4u << 20;
// Every file effect goes through `fs`, and the time (expiry, replay-cache freshness, names of
// damaged files kept aside) is read from `clock`.
std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t compact_bytes = kDefaultCompactBytes,
                                               std::uint64_t ttl = relay::kDefaultTtl,
                                               store::FileSystem& fs = store::posix(),
                                               const platform::Clock& clock = platform::system_clock());
// The journal path of a snapshot path; segments are this path with ".<n>" appended.
std::string journal_path_for(const std::string& path);

}  // namespace quorlan::relay
