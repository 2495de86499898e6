// Identity migration.
//
// signed message (93) = "quorlan/v1/identity-migration"(29) old_key(32) new_key(32)
// record (192)        = old_key(32) new_key(32) old_signature(64) new_signature(64)
// token               = HMAC-SHA256(root, "quorlan/v1/migrate-loc" ‖ old_key)
// key                 = HMAC-SHA256(root, "quorlan/v1/migrate-key" ‖ old_key)
// blob (220)          = nonce(12) AEAD(key, nonce, ad = "quorlan/migration-blob", record)
#include "quorlan/migration.h"

#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan {

// Both identities sign this one message, 29 + 32 + 32 = 93 bytes. The old key comes first, so a
// record cannot be turned round to migrate the other way.
Bytes migration_signed_message(const PublicIdentity& old_key, const PublicIdentity& new_key) {
  Bytes m;
  m.reserve(kMigrationMessageSize);
  append(m, labels::kIdentityMigration);
  append(m, old_key);
  append(m, new_key);
  return m;
}

// The old key's signature shows that its holder agrees to the move, and the new key's that its
// holder has the new secret. verify_migration_record demands both.
MigrationRecord make_migration_record(const Identity& old_identity, const Identity& new_identity) {
  MigrationRecord rec;
  rec.old_key = old_identity.public_key;
  rec.new_key = new_identity.public_key;
  Bytes m = migration_signed_message(rec.old_key, rec.new_key);
  rec.old_signature = sign_message(old_identity, m);
  rec.new_signature = sign_message(new_identity, m);
  return rec;
}

// pinned is the key the caller already holds for this contact. Without the first comparison, a
// well-signed record between two unrelated keys would pass. The new key is returned only after all
// three checks.
std::optional<PublicIdentity> verify_migration_record(const MigrationRecord& record, const PublicIdentity& pinned) {
  if (record.old_key != pinned) return std::nullopt;
  Bytes m = migration_signed_message(record.old_key, record.new_key);
  if (!verify_signature(record.old_key, m, record.old_signature)) return std::nullopt;
  if (!verify_signature(record.new_key, m, record.new_signature)) return std::nullopt;
  return record.new_key;
}

Bytes encode_migration_record(const MigrationRecord& record) {
  Bytes out;
  out.reserve(kMigrationRecordSize);
  append(out, record.old_key);
  append(out, record.new_key);
  append(out, record.old_signature);
  append(out, record.new_signature);
  return out;
}

// Checks the length, 32 + 32 + 64 + 64 = 192, and not the signatures.
std::optional<MigrationRecord> parse_migration_record(ByteView bytes) {
  if (bytes.size() != kMigrationRecordSize) return std::nullopt;
  Reader r(bytes);
  MigrationRecord rec;
  rec.old_key = *r.value<PublicIdentity>();
  rec.new_key = *r.value<PublicIdentity>();
  rec.old_signature = *r.array<64>();
  rec.new_signature = *r.array<64>();
  return rec;
}

// Depends on the root and the old key but not on the new one, so a contact who knows just the old
// key can work out where to look. migration_key takes the same inputs under another label.
relay::Token migration_token(ByteView root, const PublicIdentity& old_key) {
  return relay::Token(labelled_mac(root, labels::kMigrateLoc, {old_key}));
}

Key32 migration_key(ByteView root, const PublicIdentity& old_key) {
  return labelled_key(root, labels::kMigrateKey, {old_key});
}

// Root and old key fix the sealing key, so sealing again needs a fresh nonce, which
// seal_migration_blob draws at random. The blob is 12 + 192 + 16 = 220 bytes, the 16 being the
// AEAD tag.
Bytes seal_migration_blob_from(const Key32& key, const Nonce& nonce, const MigrationRecord& record) {
  Bytes blob(nonce.begin(), nonce.end());
  append(blob, aead_encrypt(key.view(), nonce, as_bytes(labels::kMigrationBlob), encode_migration_record(record)));
  return blob;
}

Bytes seal_migration_blob(const Key32& key, const MigrationRecord& record) {
  return seal_migration_blob_from(key, random_array<kNonceSize>(), record);
}

// Success shows that the sealer had the key and that the length is right. The record must still go
// through verify_migration_record before its new key is used.
std::optional<MigrationRecord> open_migration_blob(const Key32& key, ByteView blob) {
  if (blob.size() < kNonceSize) return std::nullopt;
  auto plain =
      aead_decrypt(key.view(), blob.first(kNonceSize), as_bytes(labels::kMigrationBlob), blob.subspan(kNonceSize));
  if (!plain) return std::nullopt;
  return parse_migration_record(*plain);
}

}  // namespace quorlan
