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
//
// No record the relay writes is longer than type, token, arrival and a blob that came in one
// request frame, so a longer length field is damage, not a write torn by a crash.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/relay_snapshot.h"

namespace quorlan::relay_store {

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
// everything before it stays applied. Never reads past the end of `journal`.
JournalReplay replay_journal(ByteView journal, Queues& queues);

}  // namespace quorlan::relay_store
