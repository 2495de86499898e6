// The relay journal's byte format: header, records with their checks, and replay onto queues.
//
//   journal = magic "QRLYJNL1" (8) || base (32) || record*
//   base    = SHA-256 of the snapshot file the records apply to (of the empty string when there is
//             no snapshot file)
//   record  = length L (u32be) || type (1) || body (L - 1) || check (8)
//   check   = first 8 bytes of SHA-256(length || type || body)
//   type 1  = deposit: token (32) || arrival (u64be) || blob (rest of the body)
//   type 2  = burning pull: token (32)
//   type 3  = partial pull: token (32) || kept (u32be); the token's queue is cut to its last `kept`
//             blobs (a pull whose reply could not hold the whole queue takes it from the front)
//   type 4  = seen: request id (32) || request timestamp (u64be); a replay-cache entry, written
//             before the record of the deposit or pull it belongs to
//
// Segments. The journal is a sequence of files "<journal>.<n>" (n = 1, 2, ...; a file named
// "<journal>" itself is an older single journal and counts as n = 0). A segment's base is the hash
// of the snapshot its records apply to, or 32 zero bytes while that snapshot is still being
// written. Loading starts at the first segment whose base is the hash of the snapshot file and
// continues through the segments numbered after it without a gap; segments before it are already
// in the snapshot. A compaction closes the current segment, opens the next one with a zero base,
// writes the new snapshot from the old snapshot and the closed segments, sets the open segment's
// base to the new snapshot's hash, renames the snapshot into place and only then deletes the
// closed segments: a crash at any point leaves either the old snapshot with the whole chain or
// the new snapshot with the segment based on it.
//
// A segment may be written ahead with zeros: a zero length field ends the records, and a record
// that fails its check with only zeros after it is a torn write, not damage.
//
// No record the relay writes is longer than type, token, arrival and a blob that came in one
// request frame, so a longer length field is damage, not a write torn by a crash.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/relay_snapshot.h"

namespace quorlan::relay_store {

inline constexpr std::size_t kJournalHeaderSize = 8 + 32;
inline constexpr std::size_t kJournalCheckSize = 8;
enum class JournalRecord : std::uint8_t { Deposit = 1, Pull = 2, PartialPull = 3, Seen = 4 };
using SeenEntry = std::pair<relay::RequestId, std::uint64_t>;

Bytes encode_journal_header(const Digest& base);
// True when `journal` starts with a header whose base is `base`.
bool journal_applies_to(ByteView journal, const Digest& base);
// length || type || body || check, for any type and body.
Bytes frame_journal_record(std::uint8_t type, ByteView body);
// A record of `type`: the blob for a deposit, the kept count for a partial pull.
Bytes encode_journal_record(JournalRecord type, const relay::Token& token, const StoredBlob* blob = nullptr,
                            std::optional<std::uint32_t> kept = std::nullopt);
Bytes encode_seen_record(const SeenEntry& seen);

struct JournalReplay {
  std::size_t good_end = 0;  // offset after the last whole, valid record (0: no header)
  bool damaged = false;      // a complete record failed its check with more bytes after it, a
                             // length field no record can have, or a record with a valid check
                             // that could not be understood
};
// Applies the records after the header to `queues`, in order. Stops at the first incomplete
// record (a write torn by a crash) or at a record that fails its check or is not understood;
// everything before it stays applied. Seen records go to `seen` when given. Never reads past the
// end of `journal`.
JournalReplay replay_journal(ByteView journal, Queues& queues, std::vector<SeenEntry>* seen = nullptr);
// The same onto queues of views: the blobs stay in `journal`, which must outlive `queues`.
JournalReplay replay_journal(ByteView journal, QueueViews& queues, std::vector<SeenEntry>* seen = nullptr);

}  // namespace quorlan::relay_store
