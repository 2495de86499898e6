// Identity migration: a record in which a user's old and new identity keys both sign the change,
// and its relay blob, sealed per contact under a key and a token derived from the pair's root and
// the old key. Pure functions (randomness has explicit *_from forms); thread-safe.
#pragma once

#include <optional>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/identity.h"
#include "quorlan/relay_request.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::size_t kMigrationRecordSize = 192;
inline constexpr std::size_t kMigrationMessageSize = 93;  // label(29) ‖ old key ‖ new key
inline constexpr std::size_t kMigrationBlobSize = kNonceSize + kMigrationRecordSize + kTagSize;  // 220

struct MigrationRecord {
  PublicIdentity old_key{};
  PublicIdentity new_key{};
  Signature old_signature{};  // by the old identity over migration_signed_message
  Signature new_signature{};  // by the new identity over the same message
  bool operator==(const MigrationRecord&) const = default;
};

// "quorlan/v1/identity-migration" ‖ old key ‖ new key (93 bytes).
Bytes migration_signed_message(const PublicIdentity& old_key, const PublicIdentity& new_key);
MigrationRecord make_migration_record(const Identity& old_identity, const Identity& new_identity);
// The new key when the record's old key is `pinned` byte for byte and both signatures verify.
std::optional<PublicIdentity> verify_migration_record(const MigrationRecord& record, const PublicIdentity& pinned);

// old key(32) ‖ new key(32) ‖ old signature(64) ‖ new signature(64).
Bytes encode_migration_record(const MigrationRecord& record);
std::optional<MigrationRecord> parse_migration_record(ByteView bytes);  // exactly 192 bytes

// HMAC-SHA256(root, "quorlan/v1/migrate-loc" ‖ old key) and HMAC-SHA256(root, "quorlan/v1/migrate-key" ‖ old key).
relay::Token migration_token(ByteView root, const PublicIdentity& old_key);
Key32 migration_key(ByteView root, const PublicIdentity& old_key);

// nonce(12) ‖ AEAD(migration key, nonce, "quorlan/migration-blob", record) (220 bytes).
Bytes seal_migration_blob_from(const Key32& key, const Nonce& nonce, const MigrationRecord& record);
Bytes seal_migration_blob(const Key32& key, const MigrationRecord& record);
// nullopt when shorter than the nonce, not authentic, or not exactly one 192-byte record inside.
// The signatures are not checked here (verify_migration_record does).
std::optional<MigrationRecord> open_migration_blob(const Key32& key, ByteView blob);

}  // namespace quorlan
