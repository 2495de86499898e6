// The hybrid KEM: ML-KEM-768 and X25519 against published vectors, then the hybrid layouts, the
// combiner (recomputed independently) and the behaviour under tampering and wrong keys.
#include <gtest/gtest.h>

#include <cstring>

#include "quorlan/crypto.h"
#include "quorlan/hybrid.h"
#include "quorlan/labels.h"
#include "test_vectors.h"

namespace quorlan {
namespace {

using test::hex;
using test::load_vectors;

TEST(MlKem768, KeyGenerationVectorsFromSeedDThenZ) {
  auto v = load_vectors("ml-kem-768.json");
  // The exact count keeps the loop from passing with nothing checked if the vector file loses its
  // tests.
  ASSERT_EQ(v["keygen"]["tests"].size(), 3u);
  for (const auto& t : v["keygen"]["tests"]) {
    // The 64-byte seed is d followed by z. The order matters: d generates the key pair, while z is
    // stored in the secret key for implicit rejection.
    Bytes seed = hex(t["d"]);
    append(seed, hex(t["z"]));
    MlKemPublic ek{};
    SecretArray<kMlKemSecretSize> dk;
    mlkem_keygen(seed, ek, dk);
    EXPECT_EQ(to_hex(ek), t["ek"].get<std::string>()) << "tcId " << t["tcId"];
    EXPECT_EQ(to_hex(dk.view()), t["dk"].get<std::string>()) << "tcId " << t["tcId"];
  }
}

TEST(MlKem768, EncapsulationVectors) {
  auto v = load_vectors("ml-kem-768.json");
  ASSERT_EQ(v["encapsulation"]["tests"].size(), 3u);
  for (const auto& t : v["encapsulation"]["tests"]) {
    MlKemCiphertext ct{};
    Key32 ss;
    // Passing m explicitly replaces the random message, which makes ciphertext and secret
    // reproducible.
    mlkem_encapsulate(*MlKemPublic::from(hex(t["ek"])), hex(t["m"]), ct, ss);
    EXPECT_EQ(to_hex(ct), t["c"].get<std::string>()) << "tcId " << t["tcId"];
    EXPECT_EQ(to_hex(ss.view()), t["k"].get<std::string>()) << "tcId " << t["tcId"];
  }
}

TEST(MlKem768, DecapsulationVectorsIncludingImplicitRejection) {
  auto v = load_vectors("ml-kem-768.json");
  const auto& d = v["decapsulation"];
  SecretArray<kMlKemSecretSize> dk(ByteView(hex(d["dk"])));
  int rejected = 0;
  ASSERT_EQ(d["tests"].size(), 4u);
  for (const auto& t : d["tests"]) {
    // A rejected ciphertext raises no error: decapsulation returns a pseudorandom key derived from
    // z and the ciphertext, so both kinds of vector are compared in the same way.
    Key32 k = mlkem_decapsulate(dk, hex(t["c"]));
    EXPECT_EQ(to_hex(k.view()), t["k"].get<std::string>()) << "tcId " << t["tcId"] << " " << t["path"];
    if (t["path"] == "implicit_rejection") ++rejected;
  }
  // Two of the four vectors must take the rejection path, or that path could go untested without
  // notice.
  EXPECT_EQ(rejected, 2);
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  auto v = load_vectors("x25519.json");
  ASSERT_FALSE(v["scalar_mult"]["tests"].empty());
  for (const auto& t : v["scalar_mult"]["tests"]) {
    X25519Secret scalar(ByteView(hex(t["scalar"])));
    // The scalar goes in as the vector gives it, since RFC 7748 makes clamping part of the
    // function.
    EXPECT_EQ(to_hex(x25519(scalar, *X25519Public::from(hex(t["u"]))).view()), t["output"].get<std::string>())
        << t["name"];
  }
}

TEST(X25519, Rfc7748IterationOneAndOneThousand) {
  auto v = load_vectors("x25519.json");
  Bytes k = hex(v["iterated"]["start"]);
  Bytes u = k;
  int done = 0;
  int checked = 0;
  for (const auto& r : v["iterated"]["results"]) {
    if (r["slow"].get<bool>()) continue;  // the million-step case takes minutes
    int target = r["iterations"].get<int>();
    // The counter carries over between results, so after the check at 1 the loop runs only 999
    // more steps to reach 1000. This needs the results in ascending order.
    for (; done < target; ++done) {
      Key32 next = x25519(X25519Secret(ByteView(k)), *X25519Public::from(u));
      // The old k becomes the next u, so it must be saved before k is overwritten with the new
      // output.
      u = k;
      k.assign(next.data(), next.data() + 32);
    }
    EXPECT_EQ(to_hex(k), r["k"].get<std::string>()) << target << " iterations";
    ++checked;
  }
  // Two checkpoints are expected, and the count fails if the slow filter skips more than it
  // should.
  EXPECT_EQ(checked, 2);
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto d = load_vectors("x25519.json")["diffie_hellman"];
  X25519Secret a(ByteView(hex(d["alice_private"])));
  X25519Secret b(ByteView(hex(d["bob_private"])));
  EXPECT_EQ(to_hex(x25519_base(a)), d["alice_public"].get<std::string>());
  EXPECT_EQ(to_hex(x25519_base(b)), d["bob_public"].get<std::string>());
  EXPECT_EQ(to_hex(x25519(a, *X25519Public::from(hex(d["bob_public"]))).view()), d["shared"].get<std::string>());
  EXPECT_EQ(to_hex(x25519(b, *X25519Public::from(hex(d["alice_public"]))).view()), d["shared"].get<std::string>());
}

TEST(X25519, ClampAndSmallOrderPointGivesZeroWithoutError) {
  X25519Secret s;
  std::memset(s.data(), 0xff, 32);
  clamp_scalar(s.span());
  // Clamping clears the low three bits of the first byte (0xff becomes 0xf8). In the last byte it
  // clears bit 7 and sets bit 6, so 0xff becomes 0x7f and 0x00 becomes 0x40.
  EXPECT_EQ(s[0], 0xf8);
  EXPECT_EQ(s[31], 0x7f);
  std::memset(s.data(), 0x00, 32);
  clamp_scalar(s.span());
  EXPECT_EQ(s[31], 0x40);
  // The point u = 0 has small order: the all-zero result is used as computed.
  X25519Public zero_point;
  EXPECT_EQ(to_hex(x25519(s, zero_point).view()), std::string(64, '0'));
}

// Fixed randomness for deterministic hybrid cases.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(HybridKem, KeyLayoutIsX25519ThenMlKem) {
  Bytes x = filled(32, 0x01), seed = filled(64, 0x02);
  auto [sk, pk] = hybrid_keygen_from(x, seed);
  // The secret key stores the scalar already clamped, so the raw bytes wouldn't compare equal: the
  // first byte 0x01 becomes 0x00 and the last becomes 0x41.
  X25519Secret clamped{ByteView(x)};
  clamp_scalar(clamped.span());
  EXPECT_EQ(sk.x, clamped);
  EXPECT_EQ(to_hex(hybrid_x25519_part(pk)), to_hex(x25519_base(clamped)));
  MlKemPublic ek{};
  SecretArray<kMlKemSecretSize> dk;
  mlkem_keygen(seed, ek, dk);
  EXPECT_EQ(to_hex(hybrid_mlkem_part(pk)), to_hex(ek));
  // The secret key also carries ek, because decapsulation receives no public key but needs ek for
  // the combiner context.
  EXPECT_EQ(sk.ek, ek);
  EXPECT_EQ(sk.dk, dk);
  // 1216 = 32 + 1184, 1120 = 32 + 1088, and the context holds both: 1216 + 1120 = 2336.
  static_assert(kHybridPublicSize == 1216 && kHybridCiphertextSize == 1120 && kCombinerContextSize == 2336);
}

TEST(HybridKem, EncapsulationMatchesAnIndependentCombiner) {
  auto [sk, pk] = hybrid_keygen_from(filled(32, 3), filled(64, 4));
  Bytes e = filled(32, 5), m = filled(32, 6);
  HybridEncapsulation enc = hybrid_encapsulate_from(pk, e, m);

  // From here the encapsulation is repeated with the single primitives and the same e and m, so
  // the combined function is checked against something other than itself.
  X25519Secret es{ByteView(e)};
  clamp_scalar(es.span());
  X25519Public E = x25519_base(es);
  Key32 ss_x = x25519(es, hybrid_x25519_public(pk));
  MlKemCiphertext ct_k{};
  Key32 ss_k;
  mlkem_encapsulate(hybrid_mlkem_public(pk), m, ct_k, ss_k);

  EXPECT_EQ(to_hex(ByteView(enc.ciphertext).first(32)), to_hex(E));
  EXPECT_EQ(to_hex(ByteView(enc.ciphertext).subspan(32)), to_hex(ct_k));

  Bytes ctx;
  // The context goes X, E, ek, ct, with the two X25519 keys first. It is therefore not the public
  // key followed by the ciphertext, although the length would be the same.
  append(ctx, hybrid_x25519_part(pk));
  append(ctx, E);
  append(ctx, hybrid_mlkem_part(pk));
  append(ctx, ct_k);
  ASSERT_EQ(ctx.size(), 2336u);
  EXPECT_EQ(hybrid_context(hybrid_x25519_public(pk), E, hybrid_mlkem_public(pk), ct_k), ctx);
  Bytes info;
  append(info, labels::kHybridKem);
  append(info, ctx);
  // 2357 = 21 bytes of label + 2336 bytes of context.
  ASSERT_EQ(info.size(), 2357u);

  Bytes ikm;
  // The X25519 secret comes first in the 64-byte input, matching the order of the key and
  // ciphertext halves.
  append(ikm, ss_x.view());
  append(ikm, ss_k.view());
  SecretBytes expected = hkdf_sha256(std::nullopt, ikm, info, 32);
  EXPECT_EQ(to_hex(enc.shared.view()), to_hex(expected.view()));

  // Swapping the halves of the combiner input gives another secret.
  Bytes swapped;
  append(swapped, ss_k.view());
  append(swapped, ss_x.view());
  EXPECT_NE(to_hex(enc.shared.view()), to_hex(hkdf_sha256(std::nullopt, swapped, info, 32).view()));
  // The first inequality tests the rebuilt derivation; this one shows that the library's own
  // combiner depends on the argument order too.
  EXPECT_NE(enc.shared, hybrid_combine(ss_k, ss_x, ctx));

  // The recipient derives the same secret.
  EXPECT_EQ(hybrid_decapsulate(std::move(sk), enc.ciphertext), enc.shared);
}

TEST(HybridKem, RoundTripAndFreshEncapsulations) {
  auto [sk, pk] = hybrid_keygen();
  HybridEncapsulation a = hybrid_encapsulate(pk);
  HybridEncapsulation b = hybrid_encapsulate(pk);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_NE(a.shared, b.shared);
  // Decapsulation takes the secret key by move, so the copy for the second ciphertext has to be
  // made before the first call.
  HybridSecretKey sk_copy = sk.copy();
  EXPECT_EQ(hybrid_decapsulate(std::move(sk), a.ciphertext), a.shared);
  EXPECT_EQ(hybrid_decapsulate(std::move(sk_copy), b.ciphertext), b.shared);

  auto [sk2, pk2] = hybrid_keygen();
  EXPECT_NE(pk, pk2);
}

TEST(HybridKem, TamperedCiphertextGivesAnotherSecretWithoutError) {
  auto [sk, pk] = hybrid_keygen();
  HybridEncapsulation enc = hybrid_encapsulate(pk);
  // First, middle and last byte of the X25519 half and of the ML-KEM half.
  for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}, std::size_t{32}, std::size_t{600},
                        kHybridCiphertextSize - 1}) {
    // A fresh copy per round keeps the change to a single bit. Offsets 0 to 31 alter E, which
    // enters both the X25519 computation and the context; from 32 on they alter the ML-KEM
    // ciphertext, which leads to implicit rejection.
    HybridCiphertext t = enc.ciphertext;
    t[i] ^= 0x01;
    HybridSecretKey copy = sk.copy();
    EXPECT_NE(hybrid_decapsulate(std::move(copy), t), enc.shared) << "byte " << i;
  }
}

TEST(HybridKem, WrongKeyPairDoesNotMatch) {
  auto [sk_a, pk_a] = hybrid_keygen();
  auto [sk_b, pk_b] = hybrid_keygen();
  HybridEncapsulation enc = hybrid_encapsulate(pk_a);
  EXPECT_NE(hybrid_decapsulate(std::move(sk_b), enc.ciphertext), enc.shared);
  // The right key still works, so the mismatch above comes from the key and not from a broken
  // encapsulation.
  EXPECT_EQ(hybrid_decapsulate(std::move(sk_a), enc.ciphertext), enc.shared);
}

TEST(HybridKem, SplitFormsAgreeOnBothSecrets) {
  auto [sk, pk] = hybrid_keygen();
  HybridSplitEncapsulation s = hybrid_encapsulate_split(pk);
  // The ML-KEM ciphertext is passed before the ephemeral key, the reverse of the order in the
  // joined ciphertext. The secret key isn't moved here, unlike in the complete form.
  HybridSplitSecrets r = hybrid_decapsulate_split(sk, s.mlkem_ciphertext, s.ephemeral);
  EXPECT_EQ(r.x25519_shared, s.x25519_shared);
  EXPECT_EQ(r.mlkem_shared, s.mlkem_shared);
  // This would catch both fields being filled from the same secret, which the two comparisons
  // above can't see.
  EXPECT_NE(r.x25519_shared, r.mlkem_shared);

  // The split form with the same randomness is the complete form without the combiner.
  Bytes e = filled(32, 9), m = filled(32, 10);
  HybridSplitEncapsulation sf = hybrid_encapsulate_split_from(pk, e, m);
  HybridEncapsulation full = hybrid_encapsulate_from(pk, e, m);
  Bytes ctx = hybrid_context(hybrid_x25519_public(pk), sf.ephemeral, hybrid_mlkem_public(pk), sf.mlkem_ciphertext);
  // Combining the split secrets over the same context must give the complete form's result, so a
  // caller can hold the two secrets apart and join them later without a mismatch.
  EXPECT_EQ(hybrid_combine(sf.x25519_shared, sf.mlkem_shared, ctx), full.shared);
}

}  // namespace
}  // namespace quorlan
