// Relay persistence: the in-memory queue types, the snapshot codec and the RelayStore interface
// with its two back ends (whole-file snapshot; snapshot plus append-only journal).
// A RelayStore is used under the relay's state lock only; it is not thread-safe on its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/relay_proto.h"
#include "quorlan/result.h"

namespace quorlan::relay_store {

struct StoredBlob {
  Bytes data;
  std::uint64_t arrival = 0;  // relay clock, Unix seconds
};
using Queue = std::vector<StoredBlob>;
using Queues = std::unordered_map<relay::Token, Queue, relay::DigestHash>;

std::size_t blob_count(const Queues& queues);

// Snapshot file: count(u32be) { token(32) arrival(u64be) length(u32be) blob(length) }*count.
Bytes encode_snapshot(const Queues& queues);

struct SnapshotContents {
  Queues queues;
  std::size_t restored = 0;  // records taken
  bool complete = true;      // false when the bytes were not exactly `count` whole records
};
// Takes records in order while a whole record is present, up to the declared count.
SnapshotContents parse_snapshot(ByteView file);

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

// Journal file:
//   journal = magic "QRLYJNL1" (8) || base (32) || record*
//   base    = SHA-256 of the snapshot file the records apply to (of the empty string when there is
//             no snapshot file)
//   record  = length L (u32be) || type (1) || body (L - 1) || check (8)
//   check   = first 8 bytes of SHA-256(length || type || body)
//   type 1  = deposit: token (32) || arrival (u64be) || blob (rest of the body)
//   type 2  = burning pull: token (32)
//   type 3  = partial pull: token (32) || kept (u32be); the token's queue is cut to its last `kept`
//             blobs (a pull whose reply could not hold the whole queue takes it from the front)
inline constexpr std::size_t kJournalHeaderSize = 8 + 32;
inline constexpr std::size_t kJournalCheckSize = 8;
enum class JournalRecord : std::uint8_t { Deposit = 1, Pull = 2, PartialPull = 3 };

Bytes encode_journal_header(const Digest& base);
// True when `journal` starts with a header whose base is `base`.
bool journal_applies_to(ByteView journal, const Digest& base);
// length || type || body || check, for any type and body.
Bytes frame_journal_record(std::uint8_t type, ByteView body);
// A record of `type`: the blob for a deposit, the kept count for a partial pull.
Bytes encode_journal_record(JournalRecord type, const relay::Token& token, const StoredBlob* blob = nullptr,
                            std::optional<std::uint32_t> kept = std::nullopt);

struct JournalReplay {
  std::size_t good_end = 0;  // offset after the last whole, valid record (0: no header)
  bool damaged = false;      // a complete record failed its check with more bytes after it, a
                             // length field no record can have, or a record with a valid check
                             // that could not be understood
};
// Applies the records after the header to `queues`, in order. Stops at the first incomplete
// record (a write torn by a crash) or at a record that fails its check or is not understood;
// everything before it stays applied.
JournalReplay replay_journal(ByteView journal, Queues& queues);

}  // namespace quorlan::relay_store
