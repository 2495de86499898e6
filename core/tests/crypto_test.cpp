// The primitive layer: published vectors for the library wiring, then the system's own shapes
// (hybrid_kdf info layout, labelled MACs, at-rest sealing format and its failure cases).
#include <gtest/gtest.h>

#include <string>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "test_vectors.h"

namespace quorlan {
namespace {

using test::hex;
using test::load_vectors;

// Joins label and context with no separator, so the tests can build the expected KDF and MAC
// inputs by hand.
Bytes concat(std::string_view a, ByteView b) {
  Bytes out;
  append(out, a);
  append(out, b);
  return out;
}

TEST(Sha256, PublishedVectors) {
  auto v = load_vectors("sha256.json");
  int checked = 0;
  for (const auto& t : v["tests"]) {
    Bytes msg;
    // Such a vector gives one byte and a count in place of the whole message, and the message is
    // expanded here.
    if (t.contains("message_repeat")) {
      Bytes byte = hex(t["message_repeat"]["byte"]);
      msg.assign(t["message_repeat"]["count"].get<std::size_t>(), byte.at(0));
    } else {
      msg = hex(t["message"]);
    }
    // Checks the decoded input before its digest, so a badly read vector is not mistaken for a
    // hashing error.
    ASSERT_EQ(msg.size(), t["message_length"].get<std::size_t>());
    EXPECT_EQ(to_hex(sha256(msg)), t["digest"].get<std::string>()) << t["name"];
    // SHA-256 works on 64-byte blocks. Pieces of 1 and 63 leave partly filled blocks between
    // updates, 64 fits exactly, and 1000 covers several blocks and a remainder. An empty message
    // makes no update call at all, so finish must also work on a fresh hasher.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
      Sha256 h;
      for (std::size_t off = 0; off < msg.size(); off += piece)
        h.update(ByteView(msg).subspan(off, std::min(piece, msg.size() - off)));
      EXPECT_EQ(to_hex(h.finish()), t["digest"].get<std::string>()) << t["name"] << " in pieces of " << piece;
    }
    ++checked;
  }
  // Without this count, a vector file with missing entries would let the loop pass while checking
  // too little.
  EXPECT_EQ(checked, 3);
}

TEST(HmacSha256, PublishedVectors) {
  auto v = load_vectors("hmac-sha256.json");
  // An empty list would make the loop below succeed without testing anything.
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    Bytes key = hex(t["key"]);
    Bytes data = hex(t["data"]);
    EXPECT_EQ(key.size(), t["key_length"].get<std::size_t>());
    EXPECT_EQ(to_hex(hmac_sha256(key, data)), t["hmac_sha256"].get<std::string>()) << t["name"];
  }
}

TEST(HkdfSha256, PublishedVectors) {
  auto v = load_vectors("hkdf-sha256.json");
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    Bytes ikm = hex(t["ikm"]);
    Bytes salt = hex(t["salt"]);
    Bytes info = hex(t["info"]);
    auto len = t["L"].get<std::size_t>();
    // The extract step is HMAC keyed with the salt.
    EXPECT_EQ(to_hex(hmac_sha256(salt, ikm)), t["prk"].get<std::string>()) << t["name"];
    // Runs extract and expand together, while the line above pins the extract step alone. A
    // mismatch only here therefore points at the expand step.
    SecretBytes okm = hkdf_sha256(ByteView(salt), ikm, info, len);
    EXPECT_EQ(to_hex(okm.view()), t["okm"].get<std::string>()) << t["name"];
    if (salt.empty()) {
      // Absent salt, empty salt and 32 zero bytes are the same extract key.
      SecretBytes absent = hkdf_sha256(std::nullopt, ikm, info, len);
      // HMAC fills a key shorter than its 64-byte block with zeros, so no key bytes and 32 zero
      // bytes end up as the same block.
      Bytes zeros(32, 0);
      SecretBytes zero_salt = hkdf_sha256(ByteView(zeros), ikm, info, len);
      EXPECT_EQ(to_hex(absent.view()), t["okm"].get<std::string>());
      EXPECT_EQ(to_hex(zero_salt.view()), t["okm"].get<std::string>());
    }
  }
}

// HKDF output is a run of 32-byte blocks that do not depend on the requested length, so a shorter
// request returns a prefix of a longer one. The 44-byte output is one full block and 12 bytes of
// the second.
TEST(HkdfSha256, LengthsAndPrefixProperty) {
  Bytes ikm(32, 7);
  Bytes info = {1, 2, 3};
  SecretBytes l64 = hkdf_sha256(std::nullopt, ikm, info, 64);
  SecretBytes l44 = hkdf_sha256(std::nullopt, ikm, info, 44);
  Key32 k = hkdf32(std::nullopt, ikm, info);
  ASSERT_EQ(l64.size(), 64u);
  ASSERT_EQ(l44.size(), 44u);
  EXPECT_EQ(to_hex(l64.view().first(44)), to_hex(l44.view()));
  EXPECT_EQ(to_hex(l64.view().first(32)), to_hex(k.view()));
  // 255 * 32 = 8160 bytes is the longest output HKDF allows, because its block counter is a single
  // byte that starts at 1.
  EXPECT_EQ(hkdf_sha256(std::nullopt, ikm, info, 255 * 32).size(), 255u * 32u);
}

TEST(ChaCha20Poly1305, PublishedVectors) {
  auto v = load_vectors("chacha20poly1305.json");
  ASSERT_FALSE(v["tests"].empty());
  for (const auto& t : v["tests"]) {
    Bytes key = hex(t["key"]), nonce = hex(t["nonce"]), aad = hex(t["aad"]), pt = hex(t["plaintext"]);
    Bytes wire = hex(t["ciphertext"]);
    // The vectors list the tag separately, whereas aead_encrypt returns it appended to the
    // ciphertext and aead_decrypt expects it there.
    append(wire, hex(t["tag"]));
    EXPECT_EQ(to_hex(aead_encrypt(key, nonce, aad, pt)), to_hex(wire)) << t["name"];
    auto opened = aead_decrypt(key, nonce, aad, wire);
    ASSERT_TRUE(opened.has_value()) << t["name"];
    EXPECT_EQ(*opened, pt);
  }
  // These inputs must be refused as a whole: the result is empty and no plaintext comes back.
  for (const auto& t : v["negative_tests"]) {
    Bytes wire = hex(t["ciphertext"]);
    append(wire, hex(t["tag"]));
    EXPECT_FALSE(aead_decrypt(hex(t["key"]), hex(t["nonce"]), hex(t["aad"]), wire).has_value()) << t["name"];
  }
}

TEST(ChaCha20Poly1305, RejectsWrongInputsAndShortCiphertexts) {
  Bytes key(32, 1), nonce(12, 2), ad = {9}, pt = {'h', 'i'};
  Bytes ct = aead_encrypt(key, nonce, ad, pt);
  ASSERT_EQ(ct.size(), pt.size() + 16);
  Bytes other_key(32, 3), other_nonce(12, 4), other_ad = {8};
  EXPECT_FALSE(aead_decrypt(other_key, nonce, ad, ct));
  EXPECT_FALSE(aead_decrypt(key, other_nonce, ad, ct));
  EXPECT_FALSE(aead_decrypt(key, nonce, other_ad, ct));
  // Anything under 16 bytes cannot even hold the tag. The decryptor must refuse it before
  // subtracting the tag size from the length, which would wrap for an unsigned value.
  for (std::size_t n = 0; n < 16; ++n) {
    EXPECT_FALSE(aead_decrypt(key, nonce, ad, ByteView(ct).first(n))) << n;
  }
  // An empty plaintext is a bare tag and opens to nothing.
  Bytes empty_ct = aead_encrypt(key, nonce, ad, {});
  ASSERT_EQ(empty_ct.size(), 16u);
  auto empty = aead_decrypt(key, nonce, ad, empty_ct);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(HybridKdf, InfoIsTheLabelFollowedDirectlyByTheContext) {
  ASSERT_EQ(labels::kHybridKem.size(), 21u);
  Bytes ikm(64, 0x5a);
  // Empty context: the info is exactly the 21-byte label.
  Key32 plain = hybrid_kdf(ikm, {});
  EXPECT_EQ(to_hex(plain.view()), to_hex(hkdf32(std::nullopt, ikm, as_bytes(labels::kHybridKem)).view()));
  // "sas": 24 bytes of info, no separator.
  Bytes sas_info = concat(labels::kHybridKem, as_bytes(labels::kSas));
  // 21 label bytes and the 3 bytes of "sas". The context alone separates this key from the plain
  // one, although both come from the same input key material.
  ASSERT_EQ(sas_info.size(), 24u);
  Key32 sas = hybrid_kdf(ikm, as_bytes(labels::kSas));
  EXPECT_EQ(to_hex(sas.view()), to_hex(hkdf32(std::nullopt, ikm, sas_info).view()));
  EXPECT_NE(to_hex(sas.view()), to_hex(plain.view()));
}

// The parts are joined without lengths or separators, so {1, 2}, {3} and {1}, {2, 3} give the same
// MAC. Callers that need such inputs kept apart must use parts of fixed size.
TEST(LabelledMac, IsHmacOverTheConcatenationAndNonceIsItsPrefix) {
  Bytes key(32, 0x11);
  Bytes a(32, 0xaa), b = {1, 2, 3, 4, 5};
  const std::string_view label = labels::kDirLoc;
  Bytes msg = concat(label, a);
  append(msg, b);
  Digest mac = labelled_mac(key, label, {a, b});
  EXPECT_EQ(mac, hmac_sha256(key, msg));
  // The split between parts does not matter, only the concatenation.
  EXPECT_EQ(mac, labelled_mac(key, label, {ByteView(msg).subspan(label.size())}));
  EXPECT_EQ(labelled_mac(key, label), hmac_sha256(key, as_bytes(label)));

  // The nonce is the first 12 of the 32 MAC bytes, so equal key, label and parts repeat the same
  // nonce.
  Nonce n = labelled_nonce(key, label, {a, b});
  EXPECT_EQ(to_hex(n), to_hex(ByteView(mac).first(12)));
  Nonce n0 = labelled_nonce(key, label);
  EXPECT_EQ(to_hex(n0), to_hex(ByteView(labelled_mac(key, label)).first(12)));
}

// Supplies the key and context for the sealing tests. GoogleTest builds a new fixture object for
// each test, so changes to these members do not carry over.
class AtRest : public ::testing::Test {
 protected:
  Bytes key = Bytes(32, 0x42);
  std::string_view ctx = labels::kContactsAtRest;
};

TEST_F(AtRest, FormatIsSaltThenAeadUnderDerivedKeyWithZeroNonce) {
  Bytes pt = {'s', 'e', 'e', 'd'};
  Bytes blob = seal_at_rest(key, ctx, pt);
  // The overhead is a 16-byte salt in front and a 16-byte tag at the end, so four bytes of
  // plaintext give a 36-byte blob.
  ASSERT_EQ(blob.size(), pt.size() + 32);
  ByteView salt = ByteView(blob).first(16);
  Bytes info = concat(labels::kAtRestPrefix, as_bytes(ctx));
  Key32 k = hkdf32(salt, key, info);
  // The nonce can be constant because each seal draws a new salt and so derives a new key. If the
  // salt were ever reused with the same key and context, the key and nonce pair would repeat too.
  Bytes zero_nonce(12, 0);
  // The context is used twice, in the info that derives the key and as associated data.
  auto opened = aead_decrypt(k.view(), zero_nonce, as_bytes(ctx), ByteView(blob).subspan(16));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, pt);
  // The identity-file info is 46 bytes in all.
  EXPECT_EQ(concat(labels::kAtRestPrefix, as_bytes(labels::kIdentityAtRest)).size(), 46u);
}

TEST_F(AtRest, RoundTripsAndSealsFreshly) {
  for (std::size_t n : {0u, 1u, 32u, 1000u}) {
    Bytes pt(n, 0x33);
    Bytes a = seal_at_rest(key, ctx, pt);
    Bytes b = seal_at_rest(key, ctx, pt);
    EXPECT_EQ(a.size(), n + 32);
    EXPECT_EQ(b.size(), n + 32);
    // Holds even for n = 0, where both plaintexts are empty, because the salts differ.
    EXPECT_NE(a, b);
    auto opened = open_at_rest(key, ctx, a);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(to_hex(opened->view()), to_hex(pt));
  }
}

TEST_F(AtRest, ShortBlobsFailAndSealedEmptyOpensEmpty) {
  Bytes sealed_empty = seal_at_rest(key, ctx, {});
  ASSERT_EQ(sealed_empty.size(), 32u);
  auto empty = open_at_rest(key, ctx, sealed_empty);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Every length below 32 is too short for salt and tag. Both a truncated real blob and plain zero
  // bytes of that length must be refused.
  for (std::size_t n = 0; n < 32; ++n) {
    EXPECT_FALSE(open_at_rest(key, ctx, ByteView(sealed_empty).first(n))) << n;
    Bytes junk(n, 0);
    EXPECT_FALSE(open_at_rest(key, ctx, junk)) << n;
  }
}

TEST_F(AtRest, EveryBitFlipOfSaltCiphertextOrTagFails) {
  Bytes blob = seal_at_rest(key, ctx, Bytes{1, 2, 3, 4, 5, 6, 7});
  // The blob is 7 + 32 = 39 bytes, which makes 312 single-bit changes. A change in the salt
  // derives another key, and one in the ciphertext or tag breaks authentication.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes t = blob;
      t[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(open_at_rest(key, ctx, t)) << "byte " << i << " bit " << bit;
    }
  }
  // The tag is read from the last 16 bytes, so an appended byte shifts where it is taken from and
  // the check fails.
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(open_at_rest(key, ctx, longer));
}

// A blob sealed for one purpose must not open as another, even under the same key. The last line
// opens the untouched blob, so the refusals come from the changed context or key.
TEST_F(AtRest, ContextAndKeySeparation) {
  Bytes blob = seal_at_rest(key, labels::kContactsAtRest, Bytes{9, 9});
  EXPECT_FALSE(open_at_rest(key, labels::kIdentityAtRest, blob));
  EXPECT_FALSE(open_at_rest(key, labels::kMessageLogAtRest, blob));
  Bytes other_key = key;
  // One changed bit in the last byte is enough, which also shows that the key is used to its end.
  other_key[31] ^= 1;
  EXPECT_FALSE(open_at_rest(other_key, labels::kContactsAtRest, blob));
  EXPECT_TRUE(open_at_rest(key, labels::kContactsAtRest, blob));
}

TEST(CtEqual, ComparesContentAndLength) {
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  // d is a prefix of a, so comparing only the common length would wrongly report them equal.
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(RandomBytes, LengthAndFreshness) {
  EXPECT_TRUE(random_bytes(0).empty());
  Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality here would mean a
  // broken generator.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorlan
