// Identity keys: Ed25519 vectors, signature rejection, the two text forms and the safety number
// (recomputed from its definition with the emoji table written out here).
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <set>
#include <sstream>
#include <vector>

#include "quorlan/crypto.h"
#include "quorlan/identity.h"
#include "quorlan/labels.h"
#include "test_vectors.h"

namespace quorlan {
namespace {

using test::hex;
using test::load_vectors;

// A key of any length from the vectors: one that is not 32 bytes long verifies nothing.
bool verify_bytes(const Bytes& key, ByteView msg, ByteView sig) {
  auto k = PublicIdentity::from(key);
  return k && verify_signature(*k, msg, sig);
}

TEST(Ed25519, Rfc8032Vectors) {
  auto v = load_vectors("ed25519.json");
  ASSERT_EQ(v["tests"].size(), 3u);
  for (const auto& t : v["tests"]) {
    Identity id = identity_from_seed(hex(t["secret_key"]));
    Bytes msg = hex(t["message"]);
    EXPECT_EQ(public_hex(public_identity(id)), t["public_key"].get<std::string>()) << t["name"];
    Signature sig = sign_message(id, msg);
    EXPECT_EQ(to_hex(sig), t["signature"].get<std::string>()) << t["name"];
    EXPECT_TRUE(verify_bytes(hex(t["public_key"]), msg, hex(t["signature"]))) << t["name"];
  }
  for (const auto& t : v["negative_tests"]) {
    EXPECT_FALSE(verify_bytes(hex(t["public_key"]), hex(t["message"]), hex(t["signature"]))) << t["name"];
  }
}

TEST(Ed25519, RejectsChangedMessageOtherKeyAndDamagedSignature) {
  Identity a = generate_identity();
  Identity b = generate_identity();
  EXPECT_NE(a.public_key, b.public_key);
  Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  Signature sig = sign_message(a, msg);
  EXPECT_EQ(sig, sign_message(a, msg));  // deterministic
  EXPECT_TRUE(verify_signature(a.public_key, msg, sig));

  Bytes changed = msg;
  changed[4] ^= 1;
  EXPECT_FALSE(verify_signature(a.public_key, changed, sig));
  EXPECT_FALSE(verify_signature(b.public_key, msg, sig));
  for (std::size_t i : {0u, 31u, 32u, 63u}) {
    Signature bad = sig;
    bad[i] ^= 0x80;
    EXPECT_FALSE(verify_signature(a.public_key, msg, bad)) << i;
  }
  // Wrong lengths are false, not a crash.
  EXPECT_FALSE(verify_bytes(Bytes(a.public_key.begin(), a.public_key.end() - 1), msg, sig));
  EXPECT_FALSE(verify_signature(a.public_key, msg, ByteView(sig).first(63)));
}

TEST(Ed25519, InvalidPublicKeysVerifyFalse) {
  Identity a = generate_identity();
  Bytes msg = {1, 2, 3};
  Signature sig = sign_message(a, msg);
  // The first y in 2.. whose curve equation has no solution: not a point at all.
  Bytes not_a_point(32, 0);
  for (std::uint8_t y = 2;; ++y) {
    not_a_point[0] = y;
    ASSERT_LT(y, 200);
    if (crypto_core_ed25519_is_valid_point(not_a_point.data()) == 0) {
      // is_valid_point also rejects small-order points; keep only real non-points.
      std::array<std::uint8_t, 32> negated{};
      if (crypto_core_ed25519_sub(negated.data(), not_a_point.data(), not_a_point.data()) != 0) break;
    }
  }
  EXPECT_FALSE(verify_bytes(not_a_point, msg, sig));
  Bytes zeros(32, 0);  // a small-order point
  EXPECT_FALSE(verify_bytes(zeros, msg, sig));
  Bytes high(32, 0xff);  // a non-canonical encoding
  EXPECT_FALSE(verify_bytes(high, msg, sig));
}

TEST(Identity, SeedDeterminesTheKeyPair) {
  Bytes seed(32, 0x21);
  Identity a = identity_from_seed(seed);
  Identity b = identity_from_seed(seed);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(to_hex(a.seed.view()), to_hex(seed));
  Identity g = generate_identity();
  Identity again = identity_from_seed(g.seed.view());
  EXPECT_EQ(again.public_key, g.public_key);
}

TEST(TextForms, FingerprintAndFullHex) {
  PublicIdentity p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(fingerprint(p), "0001 0203 0405 0607");
  EXPECT_EQ(public_hex(p), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  PublicIdentity q = p;
  q[8] = 0xAB;
  q[31] = 0xFE;
  EXPECT_EQ(fingerprint(q), fingerprint(p));
  EXPECT_NE(public_hex(q), public_hex(p));
  EXPECT_EQ(public_hex(q).substr(16, 2), "ab");  // lowercase

  PublicIdentity r{};
  r = *PublicIdentity::from(Bytes(32, 0xC3));
  EXPECT_EQ(fingerprint(r), "c3c3 c3c3 c3c3 c3c3");
  EXPECT_EQ(fingerprint(r).size(), 19u);
  EXPECT_EQ(public_hex(r).size(), 64u);
}

// The emoji table, index = nibble value.
const std::array<std::string, 16> kTable = {
    "\xF0\x9F\xA6\x8A",  // U+1F98A
    "\xF0\x9F\x90\xA2",  // U+1F422
    "\xF0\x9F\x8C\x8A",  // U+1F30A
    "\xF0\x9F\x94\xA5",  // U+1F525
    "\xF0\x9F\x8C\xB2",  // U+1F332
    "\xE2\x9A\x93",      // U+2693
    "\xF0\x9F\x8D\x80",  // U+1F340
    "\xF0\x9F\x8C\x99",  // U+1F319
    "\xE2\xAD\x90",      // U+2B50
    "\xF0\x9F\x8E\xB2",  // U+1F3B2
    "\xF0\x9F\x94\x91",  // U+1F511
    "\xF0\x9F\x8E\xB8",  // U+1F3B8
    "\xF0\x9F\x8D\x8E",  // U+1F34E
    "\xF0\x9F\xA7\xAD",  // U+1F9ED
    "\xF0\x9F\xA6\x89",  // U+1F989
    "\xF0\x9F\x90\xB3",  // U+1F433
};

std::string expected_safety_number(ByteView secret) {
  Bytes info;
  append(info, labels::kHybridKem);
  append(info, "sas");
  Key32 d = hkdf32(std::nullopt, secret, info);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += " ";
    out += kTable[d[i] >> 4] + " " + kTable[d[i] & 15];
  }
  return out;
}

TEST(SafetyNumber, MatchesItsDefinitionAndShape) {
  std::set<std::string> table(kTable.begin(), kTable.end());
  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    Bytes s = random_bytes(32);
    std::string sn = safety_number(s);
    ASSERT_EQ(sn, expected_safety_number(s));
    EXPECT_EQ(sn, safety_number(s));  // deterministic
    EXPECT_GE(sn.size(), 31u);
    EXPECT_LE(sn.size(), 39u);
    EXPECT_NE(sn.front(), ' ');
    EXPECT_NE(sn.back(), ' ');
    std::istringstream in(sn);
    std::string token;
    int count = 0;
    while (std::getline(in, token, ' ')) {
      EXPECT_TRUE(table.count(token)) << token;
      seen.insert(token);
      ++count;
    }
    EXPECT_EQ(count, 8);
  }
  EXPECT_EQ(seen.size(), 16u);  // every table entry is reachable
}

TEST(SafetyNumber, FixedInputAndBitSensitivity) {
  Bytes s(32, 0);
  std::string base = safety_number(s);
  EXPECT_EQ(base, expected_safety_number(s));
  int changed = 0;
  for (int bit = 0; bit < 256; ++bit) {
    Bytes t = s;
    t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    if (safety_number(t) != base) ++changed;
  }
  EXPECT_GE(changed, 250);  // 32 bits of output: a collision per flip is ~2^-32
}

// The identity code recomputed from its definition: SHA-256 over the label and the two keys in
// ascending byte order, 16 nibbles, groups of four.
std::string expected_identity_code(const PublicIdentity& x, const PublicIdentity& y) {
  const PublicIdentity& lo = x < y ? x : y;
  const PublicIdentity& hi = x < y ? y : x;
  Bytes m;
  append(m, "quorlan/v1/identity-code");
  append(m, lo);
  append(m, hi);
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, m.data(), m.size());
  std::string out;
  for (int g = 0; g < 4; ++g) {
    if (g) out += "  ";
    out += kTable[d[2 * g] >> 4] + " " + kTable[d[2 * g] & 15] + " " + kTable[d[2 * g + 1] >> 4] + " " +
           kTable[d[2 * g + 1] & 15];
  }
  return out;
}

TEST(IdentityCode, SymmetricStableShapedAndBoundToBothKeys) {
  const PublicIdentity a = identity_from_seed(Bytes(32, 0xA1)).public_key;
  const PublicIdentity b = identity_from_seed(Bytes(32, 0xB2)).public_key;
  const PublicIdentity c = identity_from_seed(Bytes(32, 0xC3)).public_key;
  const std::string ab = identity_code(a, b);
  EXPECT_EQ(ab, expected_identity_code(a, b));
  EXPECT_EQ(identity_code(b, a), ab);  // the same on both ends
  EXPECT_EQ(identity_code(a, b), ab);  // stable

  // Four groups of four table emoji: single spaces inside a group, two between groups.
  std::set<std::string> table(kTable.begin(), kTable.end());
  std::vector<std::string> groups;
  for (std::size_t at = 0;;) {
    std::size_t next = ab.find("  ", at);
    groups.push_back(ab.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 2;
  }
  ASSERT_EQ(groups.size(), 4u) << ab;
  for (const auto& g : groups) {
    std::istringstream in(g);
    std::string token;
    int count = 0;
    while (std::getline(in, token, ' ')) {
      EXPECT_TRUE(table.count(token)) << g;
      ++count;
    }
    EXPECT_EQ(count, 4) << g;
  }

  // A swapped key on either side changes the code, whichever order the keys come in.
  struct Case {
    const char* name;
    PublicIdentity x, y;
  } cases[] = {{"first key replaced", c, b}, {"second key replaced", a, c}, {"same key twice", a, a}};
  for (const auto& k : cases) {
    EXPECT_NE(identity_code(k.x, k.y), ab) << k.name;
    EXPECT_EQ(identity_code(k.x, k.y), expected_identity_code(k.x, k.y)) << k.name;
  }
  // The hex form spells the same nibbles: digit k is the table index of emoji k.
  const std::string hex = identity_code_hex(b, a);
  ASSERT_EQ(hex.size(), 19u) << hex;
  std::vector<std::string> emoji;
  {
    std::istringstream in(ab);
    for (std::string token; in >> token;) emoji.push_back(token);
  }
  ASSERT_EQ(emoji.size(), 16u);
  std::size_t k = 0;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i % 5 == 4) {
      EXPECT_EQ(hex[i], ' ') << hex;
      continue;
    }
    const std::size_t nibble = std::string("0123456789abcdef").find(hex[i]);
    ASSERT_NE(nibble, std::string::npos) << hex;
    EXPECT_EQ(kTable[nibble], emoji[k++]) << hex;
  }
  EXPECT_NE(identity_code_hex(a, c), hex);

  PublicIdentity flipped = b;
  for (int bit = 0; bit < 256; bit += 37) {
    flipped = b;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(identity_code(a, flipped), ab) << bit;
  }
}

}  // namespace
}  // namespace quorlan
