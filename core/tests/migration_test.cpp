/*
 * Checks the record with which an old identity hands over to a new one: both keys sign the same
 * message, and a contact that has pinned the old key verifies both signatures before it gets the
 * new key. The record travels in a blob sealed under a key derived from the pair's root and the
 * old key. The tests fix the byte layouts, then change records and blobs one point at a time and
 * expect refusal.
 */
#include "quorlan/migration.h"

#include <gtest/gtest.h>

#include <functional>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

const Identity& old_id() {
  static const Identity id = identity_from_seed(filled(32, 0x11));
  return id;
}
const Identity& new_id() {
  static const Identity id = identity_from_seed(filled(32, 0x22));
  return id;
}
const Identity& third() {
  static const Identity id = identity_from_seed(filled(32, 0x33));
  return id;
}
// One root serves all tests here, so derived values differ only through the label and the old key,
// except where another root is passed on purpose.
const Bytes kRoot(32, 0x42);

TEST(Migration, RecordBlobRoundTripAndLayout) {
  MigrationRecord rec = make_migration_record(old_id(), new_id());
  // The caller passes the key it has pinned and gets the new key back, so the new key is available
  // only once the record has passed.
  auto verified = verify_migration_record(rec, old_id().public_key);
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified, new_id().public_key);

  Bytes m = migration_signed_message(rec.old_key, rec.new_key);
  // 29 bytes of label and two 32-byte keys: 93 bytes, old key first. The order gives the move its
  // direction.
  ASSERT_EQ(m.size(), kMigrationMessageSize);
  EXPECT_EQ(to_string(ByteView(m).first(29)), labels::kIdentityMigration);
  EXPECT_TRUE(same(ByteView(m).subspan(29, 32), old_id().public_key));
  EXPECT_TRUE(same(ByteView(m).subspan(61, 32), new_id().public_key));
  Bytes b = encode_migration_record(rec);
  // Two keys and two signatures: 32 + 32 + 64 + 64 = 192 bytes.
  ASSERT_EQ(b.size(), kMigrationRecordSize);
  EXPECT_TRUE(same(ByteView(b).subspan(0, 32), old_id().public_key));
  EXPECT_TRUE(same(ByteView(b).subspan(32, 32), new_id().public_key));
  EXPECT_TRUE(verify_signature(old_id().public_key, m, ByteView(b).subspan(64, 64)));
  EXPECT_TRUE(verify_signature(new_id().public_key, m, ByteView(b).subspan(128, 64)));
  EXPECT_EQ(parse_migration_record(b), rec);

  // Token and key: HMAC over the label and the old key, under the pair's root.
  Bytes loc;
  append(loc, labels::kMigrateLoc);
  append(loc, old_id().public_key);
  EXPECT_EQ(migration_token(kRoot, old_id().public_key).bytes(), hmac_sha256(kRoot, loc));
  Bytes k;
  append(k, labels::kMigrateKey);
  append(k, old_id().public_key);
  Key32 key = migration_key(kRoot, old_id().public_key);
  EXPECT_EQ(key.array(), hmac_sha256(kRoot, k));

  Nonce n = to_array<12>(filled(12, 5));
  Bytes blob = seal_migration_blob_from(key, n, rec);
  // 12 bytes of nonce, 192 of record and 16 of tag make 220.
  ASSERT_EQ(blob.size(), kMigrationBlobSize);
  EXPECT_TRUE(same(ByteView(blob).first(12), n));
  EXPECT_EQ(Bytes(blob.begin() + 12, blob.end()), aead_encrypt(key.view(), n, as_bytes(labels::kMigrationBlob), b));
  EXPECT_EQ(open_migration_blob(key, blob), rec);
  Bytes random_nonce = seal_migration_blob(key, rec);
  // The same key and record give different blobs because the nonce is drawn anew, so blobs cannot
  // be compared to tell whether records are equal.
  EXPECT_NE(random_nonce, blob);
  EXPECT_EQ(open_migration_blob(key, random_nonce), rec);
}

TEST(Migration, VerifyRefusesRecordsNotMadeByBothKeys) {
  const MigrationRecord good = make_migration_record(old_id(), new_id());
  const Bytes m = migration_signed_message(old_id().public_key, new_id().public_key);
  // Both signatures cover the same message, so their position alone says which key made which;
  // that is why swapping them must fail. The second row is a record with two valid signatures,
  // refused only because its old key is not the pinned one.
  struct Case {
    const char* name;
    std::function<void(MigrationRecord&)> change;
    PublicIdentity pinned;
  } cases[] = {
      {"old key is not the pinned key", [](MigrationRecord&) {}, third().public_key},
      {"record by another user, valid in itself",
       [](MigrationRecord& r) { r = make_migration_record(third(), new_id()); }, old_id().public_key},
      {"new signature by a third key", [&](MigrationRecord& r) { r.new_signature = sign_message(third(), m); },
       old_id().public_key},
      {"old signature by a third key", [&](MigrationRecord& r) { r.old_signature = sign_message(third(), m); },
       old_id().public_key},
      {"new key swapped after signing", [](MigrationRecord& r) { r.new_key = third().public_key; },
       old_id().public_key},
      {"signatures swapped", [](MigrationRecord& r) { std::swap(r.old_signature, r.new_signature); },
       old_id().public_key},
      {"new signature bit flipped", [](MigrationRecord& r) { r.new_signature[0] ^= 1; }, old_id().public_key},
      {"new key not a curve point", [](MigrationRecord& r) { r.new_key = *PublicIdentity::from(Bytes(32, 0xFF)); },
       old_id().public_key},
  };
  for (const auto& c : cases) {
    // Start again from the good record, so that changes do not add up.
    MigrationRecord r = good;
    c.change(r);
    EXPECT_FALSE(verify_migration_record(r, c.pinned)) << c.name;
  }
}

TEST(Migration, BlobBounds) {
  Key32 key = migration_key(kRoot, old_id().public_key);
  Nonce n = to_array<12>(filled(12, 5));
  const Bytes rec = encode_migration_record(make_migration_record(old_id(), new_id()));
  // Sealing by hand allows plaintexts of the wrong length and other associated data, which
  // seal_migration_blob_from cannot produce from a record.
  auto sealed = [&](ByteView plain, std::string_view ad = labels::kMigrationBlob) {
    Bytes blob(n.begin(), n.end());
    append(blob, aead_encrypt(key.view(), n, as_bytes(ad), plain));
    return blob;
  };
  Bytes longer = rec;
  longer.push_back(0);
  Bytes good = sealed(rec);

  // The 191 and 193-byte plaintexts authenticate correctly, so they must be refused by the length
  // check after decryption. Shorter blobs and the cut one fail before that.
  struct Case {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"11 bytes", filled(11, 0)},
      {"nonce only", filled(12, 0)},
      {"last byte cut", Bytes(good.begin(), good.end() - 1)},
      {"plaintext of 191 bytes", sealed(ByteView(rec).first(191))},
      {"plaintext of 193 bytes", sealed(longer)},
      {"other associated data", sealed(rec, labels::kInviteBlob)},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_migration_blob(key, c.blob)) << c.name;
  // Keyed by the root and the old key: another contact's root, or a contact that pinned another
  // key, cannot open it.
  EXPECT_FALSE(open_migration_blob(migration_key(filled(32, 0x43), old_id().public_key), good));
  // Right root, wrong old key: the root alone is not enough to open the blob.
  EXPECT_FALSE(open_migration_blob(migration_key(kRoot, new_id().public_key), good));
  // The untouched blob still opens with the right key, so the refusals above come from the key or
  // the change and not from how the blob was built.
  EXPECT_TRUE(open_migration_blob(key, good));
}

}  // namespace
}  // namespace quorlan
