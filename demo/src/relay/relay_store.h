// Relay persistence: the RelayStore interface with its two back ends (whole-file snapshot;
// snapshot plus append-only journal). The byte formats of both files are pure codecs in core
// (quorlan/relay_snapshot.h, quorlan/relay_journal_format.h).
// A RelayStore is used under the relay's state lock only; it is not thread-safe on its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quorlan/relay_journal_format.h"
#include "quorlan/relay_snapshot.h"
#include "quorlan/result.h"

namespace quorlan::relay_store {

// The snapshot path with its extension replaced by "tmp" ("relay-store.bin" -> "relay-store.tmp").
std::string temp_path_for(const std::string& path);

struct Loaded {
  Queues queues;
  std::size_t restored = 0;
  std::vector<std::string> notes;  // warnings for standard error (e.g. a damaged file kept aside)
};

class RelayStore {
 public:
  virtual ~RelayStore() = default;

  // The snapshot path shown in the banner.
  virtual const std::string& path() const = 0;
  // Reads everything persisted. Missing files give an empty state; a file that exists but cannot
  // be read is an error (the caller refuses to start rather than overwrite it).
  virtual Result<Loaded> load() = 0;

  // Each call comes after the change was applied to `queues`, under the state lock, and returns
  // once the change is durable. An error leaves the in-memory state as it is.
  virtual Status deposited(const Queues& queues, const relay::Token& token, const StoredBlob& blob) = 0;
  // After a pull removed blobs from the front of the token's queue; the queue is absent from
  // `queues` when the pull emptied it.
  virtual Status pulled(const Queues& queues, const relay::Token& token) = 0;
  // After an expiry sweep, which removed blobs from `queues` when `dropped`: make the whole state
  // durable.
  virtual Status swept(const Queues& queues, bool dropped) = 0;
};

// Rewrites the whole snapshot on every change.
std::unique_ptr<RelayStore> make_snapshot_store(std::string path);

// Appends one synced journal record per deposit and burning pull beside the snapshot
// ("relay-store.journal" beside "relay-store.bin"); compacts into a fresh snapshot on sweeps when
// the journal holds records, and as soon as the journal is larger than both the snapshot and
// `compact_bytes`.
inline constexpr std::size_t kDefaultCompactBytes = 4u << 20;
std::unique_ptr<RelayStore> make_journal_store(std::string path, std::size_t compact_bytes = kDefaultCompactBytes);
std::string journal_path_for(const std::string& path);

}  // namespace quorlan::relay_store
