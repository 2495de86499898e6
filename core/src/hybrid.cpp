// Hybrid KEM over libsodium's X25519 and PQClean's ML-KEM-768.
#include "quorlan/hybrid.h"

#include <sodium.h>

#include <cstring>

#include "quorlan/crypto.h"

extern "C" {
#include "kem.h"
}

namespace quorlan {

// Makes the scalar a multiple of 8, clears the top bit and sets the one below it. For example a
// first byte 0xFF becomes 0xF8, and a last byte 0xFF becomes 0x3F and then 0x7F. Clamping twice
// changes nothing.
void clamp_scalar(std::span<std::uint8_t, 32> s) {
  s[0] &= 0xF8;
  s[31] &= 0x3F;
  s[31] |= 0x40;
}

X25519Public x25519_base(const X25519Secret& scalar) {
  X25519Public p{};
  // A clamped scalar never yields the identity, so the return value carries no information here.
  (void)crypto_scalarmult_base(p.data(), scalar.data());
  return p;
}

Key32 x25519(const X25519Secret& scalar, const X25519Public& their_public) {
  Key32 out;
  // libsodium reports an all-zero result as an error but still writes it: the protocol uses it.
  if (crypto_scalarmult(out.data(), scalar.data(), their_public.data()) != 0) {
    // out holds the all-zero result; the combiner binds both public values, so it is used as is.
  }
  return out;
}

// Deterministic: the same seed gives the same pair. The seed's length is not checked here, so the
// caller must pass 64 bytes.
void mlkem_keygen(ByteView seed64, MlKemPublic& ek, SecretArray<kMlKemSecretSize>& dk) {
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(ek.data(), dk.data(), seed64.data());
}

void mlkem_encapsulate(const MlKemPublic& ek, ByteView m32, MlKemCiphertext& ct, Key32& ss) {
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(ct.data(), ss.data(), ek.data(), m32.data());
}

// ML-KEM does not report an altered ciphertext: it yields an unrelated secret instead. A mismatch
// therefore shows up later, as keys that differ. ct must hold the full 1088 bytes, which is not
// checked here.
Key32 mlkem_decapsulate(const SecretArray<kMlKemSecretSize>& dk, ByteView ct) {
  Key32 ss;
  PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(ss.data(), ct.data(), dk.data());
  return ss;
}

// The secret key keeps a copy of ek so that hybrid_decapsulate can rebuild the context without
// being handed the public key.
std::pair<HybridSecretKey, HybridPublicKey> hybrid_keygen_from(ByteView x32, ByteView seed64) {
  HybridSecretKey sk;
  std::memcpy(sk.x.data(), x32.data(), 32);
  clamp_scalar(sk.x.span());
  mlkem_keygen(seed64, sk.ek, sk.dk);
  HybridPublicKey pk = hybrid_public_key(x25519_base(sk.x), sk.ek);
  return {std::move(sk), pk};
}

X25519Public hybrid_x25519_public(const HybridPublicKey& pk) { return *X25519Public::from(hybrid_x25519_part(pk)); }
MlKemPublic hybrid_mlkem_public(const HybridPublicKey& pk) { return *MlKemPublic::from(hybrid_mlkem_part(pk)); }

// x fills bytes 0 to 31 and ek bytes 32 to 1215. The Hello payload is these bytes as they stand,
// so the order is part of the wire format.
HybridPublicKey hybrid_public_key(const X25519Public& x, const MlKemPublic& ek) {
  HybridPublicKey pk;
  std::memcpy(pk.data(), x.data(), kX25519Size);
  std::memcpy(pk.data() + kX25519Size, ek.data(), kMlKemPublicSize);
  return pk;
}

std::pair<HybridSecretKey, HybridPublicKey> hybrid_keygen() {
  SecretArray<32> x;
  random_fill(x.span());
  SecretArray<64> s;
  random_fill(s.span());
  return hybrid_keygen_from(x.view(), s.view());
}

// Both sides must build this in the same order or their secrets differ. The length is 32 + 32 +
// 1184 + 1088 = 2336; the parts have fixed widths, so no length prefixes are needed.
Bytes hybrid_context(const X25519Public& recipient_x, const X25519Public& ephemeral_x, const MlKemPublic& ek,
                     ByteView mlkem_ct) {
  Bytes ctx;
  ctx.reserve(kCombinerContextSize);
  append(ctx, recipient_x);
  append(ctx, ephemeral_x);
  append(ctx, ek);
  append(ctx, mlkem_ct);
  return ctx;
}

// The X25519 secret comes first and the ML-KEM secret second; swapping them would change every key
// derived from the result. Both go into one KDF input, so the output depends on both.
Key32 hybrid_combine(const Key32& ss_x, const Key32& ss_k, ByteView context) {
  SecretArray<64> ikm;
  std::memcpy(ikm.data(), ss_x.data(), 32);
  std::memcpy(ikm.data() + 32, ss_k.data(), 32);
  return hybrid_kdf(ikm.view(), context);
}

// Leaves the two shared secrets uncombined, so the caller can bind its own transcript through
// hybrid_combine. The handshake uses the 2336-byte context there, invites a 2400-byte one that
// also names both identities.
HybridSplitEncapsulation hybrid_encapsulate_split_from(const HybridPublicKey& recipient, ByteView e32, ByteView m32) {
  HybridSplitEncapsulation out;
  X25519Secret e(e32);
  clamp_scalar(e.span());
  out.ephemeral = x25519_base(e);
  out.x25519_shared = x25519(e, hybrid_x25519_public(recipient));
  mlkem_encapsulate(hybrid_mlkem_public(recipient), m32, out.mlkem_ciphertext, out.mlkem_shared);
  return out;
}

HybridSplitEncapsulation hybrid_encapsulate_split(const HybridPublicKey& recipient) {
  SecretArray<32> e, m;
  random_fill(e.span());
  random_fill(m.span());
  return hybrid_encapsulate_split_from(recipient, e.view(), m.view());
}

// Neither half reports a failure, so a wrong ciphertext or ephemeral key shows up as different
// secrets.
HybridSplitSecrets hybrid_decapsulate_split(const HybridSecretKey& sk, ByteView mlkem_ct,
                                            const X25519Public& ephemeral) {
  HybridSplitSecrets out;
  out.x25519_shared = x25519(sk.x, ephemeral);
  out.mlkem_shared = mlkem_decapsulate(sk.dk, mlkem_ct);
  return out;
}

// The one-call form: it joins ephemeral and ML-KEM ciphertext into 32 + 1088 = 1120 bytes and
// combines under the standard context, which hybrid_decapsulate rebuilds.
HybridEncapsulation hybrid_encapsulate_from(const HybridPublicKey& recipient, ByteView e32, ByteView m32) {
  HybridSplitEncapsulation s = hybrid_encapsulate_split_from(recipient, e32, m32);
  HybridEncapsulation out;
  std::memcpy(out.ciphertext.data(), s.ephemeral.data(), 32);
  std::memcpy(out.ciphertext.data() + 32, s.mlkem_ciphertext.data(), kMlKemCiphertextSize);
  Bytes ctx =
      hybrid_context(hybrid_x25519_public(recipient), s.ephemeral, hybrid_mlkem_public(recipient), s.mlkem_ciphertext);
  out.shared = hybrid_combine(s.x25519_shared, s.mlkem_shared, ctx);
  return out;
}

HybridEncapsulation hybrid_encapsulate(const HybridPublicKey& recipient) {
  SecretArray<32> e, m;
  random_fill(e.span());
  random_fill(m.span());
  return hybrid_encapsulate_from(recipient, e.view(), m.view());
}

// Takes the key by value, so a caller that moves its key in gives it up. X is recomputed from the
// secret scalar and ek is read from the key, which gives the same context as on the encapsulating
// side.
Key32 hybrid_decapsulate(HybridSecretKey sk, const HybridCiphertext& ct) {
  X25519Public X = x25519_base(sk.x);
  X25519Public E = *X25519Public::from(hybrid_x25519_part(ct));
  ByteView ct_k = hybrid_mlkem_part(ct);
  HybridSplitSecrets s = hybrid_decapsulate_split(sk, ct_k, E);
  Bytes ctx = hybrid_context(X, E, sk.ek, ct_k);
  Key32 out = hybrid_combine(s.x25519_shared, s.mlkem_shared, ctx);
  // The wipes come last because the split decapsulation and the context still read sk.
  sk.x.wipe();
  sk.dk.wipe();
  return out;
}

}  // namespace quorlan
