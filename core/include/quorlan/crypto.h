// The primitive layer: OS randomness, ChaCha20-Poly1305, SHA-256, HMAC/HKDF-SHA256, the labelled
// MAC shapes and at-rest sealing. Pure functions apart from random_bytes; all thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"

struct evp_md_ctx_st;

namespace quorlan {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;

using Nonce = ByteArray<12>;
using Digest = ByteArray<32>;

// n bytes from the kernel CSPRNG; a failing source stops the process ("OS CSPRNG").
Bytes random_bytes(std::size_t n);
void random_fill(std::span<std::uint8_t> out);
// Fills `out` from the kernel CSPRNG, or returns the system's reason when the source fails (for
// callers that report the failure instead of stopping).
Status try_random_fill(std::span<std::uint8_t> out);
template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> a;
  random_fill(a);
  return a;
}

// SipHash-2-4 of `data` under a key drawn once per process: a hash for in-memory tables whose
// keys come from outside, which outside parties cannot aim at one bucket.
std::uint64_t table_hash(ByteView data);

// Stops the process with `message` on standard error. Used for conditions that cannot happen
// with valid inputs.
[[noreturn]] void fatal(std::string_view message);

Bytes aead_encrypt(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext);
std::optional<Bytes> aead_decrypt(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext);

Digest sha256(ByteView data);
// SHA-256 of data given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView piece);
  Digest finish();  // once

 private:
  ::evp_md_ctx_st* ctx_;  // OpenSSL digest context
};
Digest hmac_sha256(ByteView key, ByteView message);
// HKDF-SHA256 (RFC 5869). An absent salt means 32 zero bytes. L above 255*32 is fatal.
SecretBytes hkdf_sha256(std::optional<ByteView> salt, ByteView ikm, ByteView info, std::size_t length);
Key32 hkdf32(std::optional<ByteView> salt, ByteView ikm, ByteView info);

// HKDF-SHA256(no salt, ikm, "quorlan/v1/hybrid-kem" || context, 32).
Key32 hybrid_kdf(ByteView ikm, ByteView context);

// HMAC-SHA256(key, label || part1 || part2 || ...).
Digest labelled_mac(ByteView key, std::string_view label, std::initializer_list<ByteView> parts = {});
// labelled_mac as a secret key (the temporary digest is wiped).
Key32 labelled_key(ByteView key, std::string_view label, std::initializer_list<ByteView> parts = {});
// Takes a digest as a secret key and wipes the digest.
Key32 take_key(Digest& d);
// The first 12 bytes of the corresponding labelled_mac.
Nonce labelled_nonce(ByteView key, std::string_view label, std::initializer_list<ByteView> parts = {});

// SealedBlob = salt(16) || ChaCha20-Poly1305(k, zero nonce, ad = context, plaintext) where
// k = HKDF(salt, storage_key, "quorlan/v1/at-rest/" || context, 32).
Bytes seal_at_rest(ByteView storage_key, std::string_view context, ByteView plaintext);
// seal_at_rest with the given 16-byte salt (for deterministic tests; real seals draw a fresh one).
Bytes seal_at_rest_from(ByteView storage_key, std::string_view context, ByteView salt16, ByteView plaintext);
std::optional<SecretBytes> open_at_rest(ByteView storage_key, std::string_view context, ByteView blob);

// Constant-time comparison of two equal-length buffers (false on length mismatch).
bool ct_equal(ByteView a, ByteView b);

}  // namespace quorlan
