// Directory records: a publisher's signed list of current addresses, sealed once per contact under
// a key and an hourly relay location that only that contact pair can derive from its pairwise root.
// Pure, deterministic functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/identity.h"
#include "quorlan/relay_request.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::uint8_t kDirectoryVersion = 1;
inline constexpr std::size_t kDirectoryMaxAddresses = 8;
inline constexpr std::size_t kDirectoryMaxAddressSize = 256;         // bytes of one address text
inline constexpr std::uint64_t kDirectoryLifetimeSeconds = 604'800;  // 7 days
inline constexpr std::size_t kDirectoryBodyMinSize = 50;
inline constexpr std::size_t kDirectoryOpenMinSize = 76;  // shorter blobs are not even decrypted
inline constexpr std::size_t kSealedDirectoryMinSize = kNonceSize + kDirectoryBodyMinSize + 64 + kTagSize;  // 142

inline constexpr std::string_view kErrRecordBounds = "record exceeds size bounds";
inline constexpr std::string_view kErrAddressNotUtf8 = "address is not valid UTF-8";

enum class AddressKind : std::uint8_t { Onion = 1, Direct = 2 };

struct DirectoryAddress {
  AddressKind kind = AddressKind::Direct;
  std::string text;  // UTF-8; an onion name or "ip:port"
  bool operator==(const DirectoryAddress&) const = default;
};

struct DirectoryRecord {
  PublicIdentity identity{};  // the publisher
  std::uint64_t issued = 0;   // Unix seconds
  std::uint64_t expires = 0;  // Unix seconds; issued + 7 days when published
  std::vector<DirectoryAddress> addresses;
  bool operator==(const DirectoryRecord&) const = default;
};

// version(1) ‖ identity(32) ‖ issued(8) ‖ expires(8) ‖ count(1) ‖ count × (kind(1) ‖ u16be(n) ‖ text[n]).
// "record exceeds size bounds" above 8 addresses or for an address text above 256 bytes;
// "address is not valid UTF-8" for a text no reader could accept.
Result<Bytes> encode_directory_body(const DirectoryRecord& record);
// All or nothing: version 1, at most 8 entries of kind 1 or 2 with texts of at most 256 bytes of
// valid UTF-8, nothing after the last entry.
std::optional<DirectoryRecord> parse_directory_body(ByteView body);
// "quorlan/v1/dir-record" ‖ body: what the publisher signs.
Bytes directory_signed_message(ByteView body);

// HMAC-SHA256(root, "quorlan/v1/dir-key" ‖ publisher).
Key32 directory_key(ByteView root, const PublicIdentity& publisher);
// HMAC-SHA256(root, "quorlan/v1/dir-loc" ‖ publisher ‖ slot as 8 bytes).
relay::Token directory_location(ByteView root, const PublicIdentity& publisher, std::uint64_t slot);
// First 12 bytes of HMAC-SHA256(directory key, "quorlan/v1/dir-nonce" ‖ slot ‖ issued).
Nonce directory_nonce(const Key32& directory_key, std::uint64_t slot, std::uint64_t issued);

struct SealedDirectoryRecord {
  relay::Token location{};
  Bytes blob;  // nonce(12) ‖ AEAD(directory key, nonce, "quorlan/dir-record", body ‖ signature)
};
// Signs and seals one copy for the contact that shares `root` under the given nonce; errors as
// encode_directory_body. Publishers draw the nonce at random: a nonce derived from the slot and
// the issued second repeats for two publishes within one second (or after the clock stepped
// back), under the same key and with a different plaintext.
Result<SealedDirectoryRecord> seal_directory_record_from(ByteView root, const Identity& publisher, std::uint64_t issued,
                                                         std::uint64_t expires,
                                                         const std::vector<DirectoryAddress>& addresses,
                                                         std::uint64_t slot, const Nonce& nonce);
// The same with the nonce derived by directory_nonce (deterministic; for fixed test vectors).
Result<SealedDirectoryRecord> seal_directory_record(ByteView root, const Identity& publisher, std::uint64_t issued,
                                                    std::uint64_t expires,
                                                    const std::vector<DirectoryAddress>& addresses, std::uint64_t slot);
// The record, or nullopt when the blob is shorter than 76 bytes, does not open under the key of
// this root and publisher, is not signed by the publisher, has a malformed body, or names another
// identity. Expiry is the reader's check (directory_record_current).
std::optional<DirectoryRecord> open_directory_record(ByteView root, const PublicIdentity& publisher, ByteView blob);

// expires is later than now.
bool directory_record_current(const DirectoryRecord& record, std::uint64_t now);
// Of the blobs found at one location, in the order the relay returned them: the current record
// with the greatest issued time (the first of equals), or nullopt when none opens and is current.
std::optional<DirectoryRecord> newest_directory_record(ByteView root, const PublicIdentity& publisher,
                                                       std::span<const Bytes> blobs, std::uint64_t now);

// How far a record's issue time may lie outside the hour slot it was found under: the relay
// protocol's allowance for clocks that disagree.
inline constexpr std::uint64_t kDirectorySlotSkewSeconds = relay::kFreshnessWindow;

// The record was issued in `slot` (hours since 1970), give or take kDirectorySlotSkewSeconds. A
// record found under another hour's location was copied there, not published there.
bool directory_record_of_slot(const DirectoryRecord& record, std::uint64_t slot);

struct DirectorySlotRecords {
  std::optional<DirectoryRecord> newest;  // as newest_directory_record, among records of the slot
  std::vector<DirectoryRecord> stale;     // unexpired records not of the slot, in relay order
};
// Sorts the blobs found at the location of `slot`; blobs that do not open are left out.
DirectorySlotRecords directory_records_of_slot(ByteView root, const PublicIdentity& publisher,
                                               std::span<const Bytes> blobs, std::uint64_t now, std::uint64_t slot);

}  // namespace quorlan
