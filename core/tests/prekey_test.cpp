/*
 * Exercises one-time prekeys from creation to removal. Generating one puts its secrets in the
 * store and returns a signed public bundle, which is sealed under a key derived from the root and
 * the owner's identity, then opened and checked for expiry and signature. A sender encapsulates to
 * the bundle, and the owner finds the matching secrets through the identifier in the header.
 * Opening and accepting are separate steps, as are decapsulating and consuming, so callers must do
 * both of each pair. Fixed byte patterns replace random input wherever exact offsets or store
 * order matter.
 */
#include "quorlan/prekey.h"

#include <gtest/gtest.h>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

Identity owner() { return identity_from_seed(filled(32, 0x11)); }

const Bytes kRoot(32, 0x42);

// The tag fills the identifier, tag + 1 the X25519 secret and tag + 2 the ML-KEM seed, so a single
// byte seen in an output tells which input it came from.
PrekeyBundle make(PrekeyStore& store, const Identity& id, std::uint8_t tag, std::uint64_t expires = 5000) {
  return generate_prekey_from(store, id, filled(16, tag), filled(32, tag + 1), filled(64, tag + 2), expires);
}

TEST(Prekey, SealOpenAcceptRoundTrip) {
  Identity id = owner();
  PrekeyStore store;
  PrekeyBundle b = make(store, id, 1);
  Key32 key = prekey_seal_key(kRoot, id.public_key);

  Bytes blob = seal_bundle(key, b);
  ASSERT_EQ(blob.size(), kSealedBundleSize);
  auto opened = open_bundle(key, blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, b);
  // 4999 is the last second at which a bundle expiring at 5000 is still accepted.
  EXPECT_TRUE(bundle_is_acceptable(*opened, id.public_key, 4999));
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store.find(b.prekey_id)->expires_at, 5000u);
}

TEST(Prekey, SignedMessageAndDerivationLayouts) {
  Identity id = owner();
  PrekeyStore store;
  PrekeyBundle b = make(store, id, 7, 0x0102030405060708);
  Bytes m = prekey_signed_message(b.prekey_id, b.x25519_public, b.mlkem_public, b.expires_at);
  // Layout: label 24, identifier 16, X25519 key 32, ML-KEM key 1184, expiry 8. The fields
  // therefore start at 0, 24, 40, 72 and 1256. A signature covers these exact bytes, so moving a
  // field invalidates bundles already signed.
  ASSERT_EQ(m.size(), kPrekeySignedMessageSize);
  EXPECT_EQ(to_string(ByteView(m).first(24)), labels::kPrekeyBundle);
  EXPECT_EQ(m[24], 7);
  EXPECT_TRUE(std::equal(b.x25519_public.begin(), b.x25519_public.end(), m.begin() + 40));
  EXPECT_TRUE(std::equal(b.mlkem_public.begin(), b.mlkem_public.end(), m.begin() + 72));
  EXPECT_EQ(get_u64be(ByteView(m).subspan(1256)), 0x0102030405060708u);
  EXPECT_TRUE(verify_signature(id.public_key, m, b.signature));

  // Queue location and seal key: HMAC over label ‖ owner key ‖ hour (8 bytes big-endian).
  Bytes loc_msg;
  append(loc_msg, labels::kPrekeyLoc);
  append(loc_msg, id.public_key);
  put_u64be(loc_msg, 493827);
  EXPECT_EQ(prekey_location(kRoot, id.public_key, 493827), hmac_sha256(kRoot, loc_msg));
  // The hour is part of the location, so the same owner's queue moves every hour. The seal key
  // below has no hour in it and stays the same.
  EXPECT_NE(prekey_location(kRoot, id.public_key, 493827), prekey_location(kRoot, id.public_key, 493826));
  Bytes seal_msg;
  append(seal_msg, labels::kPrekeySeal);
  append(seal_msg, id.public_key);
  EXPECT_EQ(prekey_seal_key(kRoot, id.public_key).array(), hmac_sha256(kRoot, seal_msg));

  // The sealed plaintext puts expiry and signature before the ML-KEM key.
  Key32 key = prekey_seal_key(kRoot, id.public_key);
  Bytes blob = seal_bundle(key, b);
  // The blob starts with its 12-byte nonce, followed by ciphertext and tag. Inside, the identifier
  // takes bytes 0 to 15 and the X25519 key 16 to 47, which puts the expiry at 48, the signature at
  // 56 and the ML-KEM key at 120.
  auto pt = aead_decrypt(key.view(), ByteView(blob).first(12), {}, ByteView(blob).subspan(12));
  ASSERT_TRUE(pt && pt->size() == kBundlePlaintextSize);
  EXPECT_EQ(get_u64be(ByteView(*pt).subspan(48)), 0x0102030405060708u);
  EXPECT_TRUE(std::equal(b.signature.begin(), b.signature.end(), pt->begin() + 56));
  EXPECT_TRUE(std::equal(b.mlkem_public.begin(), b.mlkem_public.end(), pt->begin() + 120));
}

TEST(Prekey, OpenBundleRejectsMalformedBlobs) {
  Identity id = owner();
  PrekeyStore store;
  PrekeyBundle b = make(store, id, 1);
  Key32 key = prekey_seal_key(kRoot, id.public_key);
  Bytes good = seal_bundle(key, b);
  // The nonce is a function of the seal key and the prekey identifier, so open_bundle can
  // recompute it from the decrypted identifier and compare.
  Nonce nonce = labelled_nonce(key.view(), labels::kPrekeyNonce, {b.prekey_id});
  Bytes plain = *aead_decrypt(key.view(), nonce, {}, ByteView(good).subspan(12));
  ByteView plain_good = plain;
  // Encrypts under the right key, so the tag verifies and a rejection must come from the length
  // check or the nonce check behind it.
  auto sealed_with = [&](ByteView n, ByteView pt) {
    Bytes out(n.begin(), n.end());
    append(out, aead_encrypt(key.view(), n, {}, pt));
    return out;
  };
  Bytes longer(plain_good.begin(), plain_good.end());
  longer.push_back(0);
  Nonce other = nonce;
  other[0] ^= 1;
  Bytes flipped = good;
  flipped.back() ^= 1;

  struct Case {
    const char* name;
    Bytes blob;
  } cases[] = {
      {"12 bytes", Bytes(good.begin(), good.begin() + 12)},           {"tampered tag", flipped},
      {"plaintext 1303", sealed_with(nonce, plain_good.first(1303))}, {"plaintext 1305", sealed_with(nonce, longer)},
      {"nonce not derived from id", sealed_with(other, plain_good)},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_bundle(key, c.blob)) << c.name;
  // The seal key depends on the owner's identity, so a key derived for someone else cannot open an
  // otherwise good blob.
  Key32 wrong = prekey_seal_key(kRoot, *PublicIdentity::from(filled(32, 0x99)));
  EXPECT_FALSE(open_bundle(wrong, good));
}

TEST(Prekey, AcceptanceChecksExpiryAndOwnerSignature) {
  Identity id = owner();
  PrekeyStore store;
  PrekeyBundle b = make(store, id, 1, 1000);
  EXPECT_TRUE(bundle_is_acceptable(b, id.public_key, 999));
  // Expiry is exclusive: a bundle is already unacceptable at the very second it names.
  EXPECT_FALSE(bundle_is_acceptable(b, id.public_key, 1000));
  Identity other = identity_from_seed(filled(32, 0x22));
  EXPECT_FALSE(bundle_is_acceptable(b, other.public_key, 999));
  PrekeyBundle changed = b;
  changed.expires_at = 2000;  // not what was signed
  EXPECT_FALSE(bundle_is_acceptable(changed, id.public_key, 999));
}

TEST(Prekey, EncapsulationMatchesDecapsulationAndUnknownIdIsNotFound) {
  Identity id = owner();
  PrekeyStore store;
  PrekeyBundle b = make(store, id, 1);
  // A second entry makes the lookup matter: decapsulation has to select by identifier and not just
  // take whatever the store holds.
  make(store, id, 9);
  PrekeyEncapsulation e = encapsulate_to_bundle(b);

  Bytes wire;
  put_prekey_header(wire, e.header);
  ASSERT_EQ(wire.size(), kPrekeyHeaderSize);
  EXPECT_FALSE(parse_prekey_header(ByteView(wire).first(1135)));
  Bytes longer = wire;
  longer.push_back(0);
  EXPECT_FALSE(parse_prekey_header(longer));
  auto header = parse_prekey_header(wire);
  ASSERT_TRUE(header);

  auto s = decapsulate_prekey(store, *header);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ss_x, e.ss_x);
  EXPECT_EQ(s->ss_k, e.ss_k);
  EXPECT_EQ(store.size(), 2u);  // decapsulation does not consume

  // Flipping the identifier's first byte turns 1 into 0xFE, which matches neither stored prekey.
  // The lookup fails and the store is left as it was.
  header->prekey_id[0] ^= 0xFF;
  EXPECT_FALSE(decapsulate_prekey(store, *header));
  EXPECT_EQ(store.size(), 2u);
}

TEST(Prekey, StoreOrderReplacePurgeConsume) {
  Identity id = owner();
  PrekeyStore store;
  make(store, id, 5, 100);
  make(store, id, 3, 200);
  PrekeyBundle again = make(store, id, 5, 300);  // same identifier: replaces
  ASSERT_EQ(store.size(), 2u);
  // The store is ordered by identifier and not by insertion, so 3 comes first although it was
  // added after 5.
  EXPECT_EQ(store.begin()->first[0], 3);
  EXPECT_EQ(store.find(again.prekey_id)->expires_at, 300u);

  // Removes identifier 3, which expires at 200. Identifier 5 survives only because its replacement
  // moved the expiry from 100 to 300.
  purge_expired(store, 200);  // expires_at == now is purged
  ASSERT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.find(again.prekey_id));
  consume_prekey(store, again.prekey_id);
  EXPECT_TRUE(store.empty());

  auto batch = generate_prekeys(store, id, kPrekeyBatchSize, 1234);
  EXPECT_EQ(batch.size(), kPrekeyBatchSize);
  EXPECT_EQ(store.size(), kPrekeyBatchSize);
  for (const auto& b : batch) EXPECT_TRUE(bundle_is_acceptable(b, id.public_key, 1233));

  // Retiring a batch takes exactly the secrets that share its expiry.
  make(store, id, 7, 999);
  // The extra prekey expiring at 999 is older than the batch and still stays, because retiring
  // matches the expiry exactly where purging compares it with the current time. A second call
  // finds nothing and returns 0.
  EXPECT_EQ(retire_prekey_batch(store, 1234), kPrekeyBatchSize);
  ASSERT_EQ(store.size(), 1u);
  EXPECT_EQ(store.begin()->second.expires_at, 999u);
  EXPECT_EQ(retire_prekey_batch(store, 1234), 0u);
}

TEST(Prekey, StoredFormRoundTrip) {
  Identity id = owner();
  PrekeyStore store;
  PrekeyBundle b = make(store, id, 4, 77);
  Bytes out;
  put_stored_prekey(out, *store.find(b.prekey_id));
  ASSERT_EQ(out.size(), kStoredPrekeySize);
  EXPECT_EQ(get_u64be(ByteView(out).subspan(16)), 77u);
  // Identifier 16 and expiry 8 put the secret at 24, where tag 4 gives 5. Clamping would clear the
  // low three bits and leave 0 here.
  EXPECT_EQ(out[24], 5);  // x25519 secret as drawn, unclamped
  Reader r(out);
  auto back = read_stored_prekey(r);
  // The reader must stop exactly at the end, since a caller reading several prekeys in a row
  // continues from that position.
  ASSERT_TRUE(back && r.at_end());
  EXPECT_EQ(back->mlkem_secret, store.find(b.prekey_id)->mlkem_secret);
  Reader short_reader(ByteView(out).first(kStoredPrekeySize - 1));
  EXPECT_FALSE(read_stored_prekey(short_reader));
}

}  // namespace
}  // namespace quorlan
