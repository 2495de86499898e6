// Fuzz entry: migration blobs as peeked from a contact's migration token, opened under the key of
// the fixture's root and the pinned old key, and verify_migration_record on what opens.
//
// Input: mode(1) then
//   mode % 3 == 0: the rest is a blob as peeked.
//   mode % 3 == 1: nonce(12) then a plaintext the entry seals: it opens exactly when the plaintext
//                  is 192 bytes, and then re-encodes to it; the blob seals back to itself.
//   mode % 3 == 2: seed(32) then new_signature(64), zero-padded: a record from the pinned old key
//                  to the key of that seed, signed properly by the old key, with the fuzzed new
//                  signature (mode bit 0x80: the new key's real signature instead).
// A record verifies exactly when its old key is the pinned key and both signatures verify
// (checked independently), and then gives its new key.
#include "common/invite.h"
#include "quorlan/labels.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

const Key32& fixture_key() {
  static const Key32 k = migration_key(migration_root(), migration_old().public_key);
  return k;
}

void check_record(const MigrationRecord& rec) {
  const PublicIdentity& pinned = migration_old().public_key;
  Bytes m = migration_signed_message(rec.old_key, rec.new_key);
  const bool good = rec.old_key == pinned && verify_signature(rec.old_key, m, rec.old_signature) &&
                    verify_signature(rec.new_key, m, rec.new_signature);
  auto verified = verify_migration_record(rec, pinned);
  FUZZ_CHECK(verified.has_value() == good);
  if (verified) FUZZ_CHECK(*verified == rec.new_key);
  FUZZ_CHECK(!verify_migration_record(rec, migration_new().public_key) || rec.old_key == migration_new().public_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  switch (mode % 3) {
    case 0: {
      ByteView blob = in.rest();
      auto rec = open_migration_blob(fixture_key(), blob);
      if (!rec) return 0;
      FUZZ_CHECK(blob.size() == kMigrationBlobSize);
      FUZZ_CHECK(seal_migration_blob_from(fixture_key(), to_array<kNonceSize>(blob.first(kNonceSize)), *rec) ==
                 Bytes(blob.begin(), blob.end()));
      FUZZ_CHECK(!open_migration_blob(migration_key(migration_root(), migration_new().public_key), blob));
      check_record(*rec);
      return 0;
    }
    case 1: {
      ByteView n = in.bytes(kNonceSize);
      Nonce nonce{};
      std::copy(n.begin(), n.end(), nonce.begin());
      ByteView plain = in.rest();
      Bytes blob(nonce.begin(), nonce.end());
      append(blob, aead_encrypt(fixture_key().view(), nonce, as_bytes(labels::kMigrationBlob), plain));
      auto rec = open_migration_blob(fixture_key(), blob);
      FUZZ_CHECK(rec.has_value() == (plain.size() == kMigrationRecordSize));
      if (!rec) return 0;
      FUZZ_CHECK(encode_migration_record(*rec) == Bytes(plain.begin(), plain.end()));
      FUZZ_CHECK(seal_migration_blob_from(fixture_key(), nonce, *rec) == blob);
      check_record(*rec);
      return 0;
    }
    default: {
      Bytes seed(32, 0);
      ByteView s = in.bytes(32);
      std::copy(s.begin(), s.end(), seed.begin());
      Identity next = identity_from_seed(seed);
      MigrationRecord rec = make_migration_record(migration_old(), next);
      FUZZ_CHECK(verify_migration_record(rec, migration_old().public_key) == next.public_key);
      if (!(mode & 0x80)) {
        ByteView sig = in.bytes(64);
        std::copy(sig.begin(), sig.end(), rec.new_signature.begin());
      }
      Bytes blob = seal_migration_blob_from(fixture_key(), Nonce{}, rec);
      auto opened = open_migration_blob(fixture_key(), blob);
      FUZZ_CHECK(opened && *opened == rec);
      check_record(rec);
      return 0;
    }
  }
}
