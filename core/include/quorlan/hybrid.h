// The hybrid KEM: X25519 + ML-KEM-768, key/ciphertext layouts with X25519 first, and the combiner
// that binds the secret to every public value. Pure functions (randomness has explicit forms).
#pragma once

#include <utility>

#include "quorlan/bytes.h"
#include "quorlan/public_value.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::size_t kX25519Size = 32;
inline constexpr std::size_t kMlKemSecretSize = 2400;
inline constexpr std::size_t kMlKemCiphertextSize = 1088;
inline constexpr std::size_t kHybridPublicSize = kX25519Size + kMlKemPublicSize;                                // 1216
inline constexpr std::size_t kHybridCiphertextSize = kX25519Size + kMlKemCiphertextSize;                        // 1120
inline constexpr std::size_t kCombinerContextSize = 2 * kX25519Size + kMlKemPublicSize + kMlKemCiphertextSize;  // 2336

using X25519Secret = SecretArray<32>;
using MlKemCiphertext = ByteArray<kMlKemCiphertextSize>;
// X25519 public key ‖ ML-KEM encapsulation key.
using HybridPublicKey = PublicValue<struct HybridPublicTag, kHybridPublicSize>;
using HybridCiphertext = ByteArray<kHybridCiphertextSize>;

struct HybridSecretKey {
  X25519Secret x;                    // clamped scalar
  SecretArray<kMlKemSecretSize> dk;  // ML-KEM-768 decapsulation key
  MlKemPublic ek{};                  // encapsulation key of the same pair
  HybridSecretKey copy() const { return {x.copy(), dk.copy(), ek}; }
};

struct HybridEncapsulation {
  HybridCiphertext ciphertext{};
  Key32 shared;
};

struct HybridSplitEncapsulation {
  MlKemCiphertext mlkem_ciphertext{};
  X25519Public ephemeral{};
  Key32 x25519_shared;
  Key32 mlkem_shared;
};

struct HybridSplitSecrets {
  Key32 x25519_shared;
  Key32 mlkem_shared;
};

// X25519 primitives. The result of x25519 is used as computed, all-zero included.
void clamp_scalar(std::span<std::uint8_t, 32> s);
X25519Public x25519_base(const X25519Secret& scalar);
Key32 x25519(const X25519Secret& scalar, const X25519Public& their_public);

// ML-KEM-768 driven by explicit randomness (seed = d || z; message m).
void mlkem_keygen(ByteView seed64, MlKemPublic& ek, SecretArray<kMlKemSecretSize>& dk);
void mlkem_encapsulate(const MlKemPublic& ek, ByteView m32, MlKemCiphertext& ct, Key32& ss);
Key32 mlkem_decapsulate(const SecretArray<kMlKemSecretSize>& dk, ByteView ct);

// Split a ciphertext into its X25519 and ML-KEM halves.
inline ByteView hybrid_x25519_part(ByteView v) { return v.first(kX25519Size); }
inline ByteView hybrid_mlkem_part(ByteView v) { return v.subspan(kX25519Size); }
// The two halves of a hybrid public key, and the key made of them.
X25519Public hybrid_x25519_public(const HybridPublicKey& pk);
MlKemPublic hybrid_mlkem_public(const HybridPublicKey& pk);
HybridPublicKey hybrid_public_key(const X25519Public& x, const MlKemPublic& ek);

// Key generation: x32 is the X25519 scalar before clamping, seed64 the ML-KEM seed.
std::pair<HybridSecretKey, HybridPublicKey> hybrid_keygen_from(ByteView x32, ByteView seed64);
std::pair<HybridSecretKey, HybridPublicKey> hybrid_keygen();

// Combiner context X || E || ek || ct (2336 bytes).
Bytes hybrid_context(const X25519Public& recipient_x, const X25519Public& ephemeral_x, const MlKemPublic& ek,
                     ByteView mlkem_ct);
// hybrid_kdf(ss_x || ss_k, context).
Key32 hybrid_combine(const Key32& ss_x, const Key32& ss_k, ByteView context);

HybridSplitEncapsulation hybrid_encapsulate_split_from(const HybridPublicKey& recipient, ByteView e32, ByteView m32);
HybridSplitEncapsulation hybrid_encapsulate_split(const HybridPublicKey& recipient);
HybridSplitSecrets hybrid_decapsulate_split(const HybridSecretKey& sk, ByteView mlkem_ct,
                                            const X25519Public& ephemeral);

HybridEncapsulation hybrid_encapsulate_from(const HybridPublicKey& recipient, ByteView e32, ByteView m32);
HybridEncapsulation hybrid_encapsulate(const HybridPublicKey& recipient);
// Consumes the secret key: its scalar and decapsulation key are wiped on return.
Key32 hybrid_decapsulate(HybridSecretKey sk, const HybridCiphertext& ct);

}  // namespace quorlan
