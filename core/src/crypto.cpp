// The primitive layer over libsodium: randomness, AEAD, hashes, HKDF, labelled MACs, sealing.
#include "quorlan/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_random.h"
#include "quorlan/labels.h"

namespace quorlan {

namespace {
// Wraps libsodium for the rest of the library: random bytes, ChaCha20-Poly1305, HMAC, HKDF and
// encryption of stored blobs. The labelled functions build on Hmac and the at-rest functions
// combine HKDF with the AEAD pair. Broken preconditions on the encrypting side and failures of
// random_fill end the process through fatal, while decryption reports bad input as nullopt. The
// library is initialised by a static object before ordinary calls use it. Temporary digests that
// hold key material are wiped once they have been copied out.
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) fatal("libsodium initialisation failed");
  }
};
const SodiumInit kSodiumInit;

// The two limits differ by the 16-byte Poly1305 tag, so the largest plaintext accepted for
// encryption gives exactly the largest ciphertext accepted for decryption.
constexpr unsigned long long kAeadMaxPlaintext = (1ULL << 38) - 64;
constexpr unsigned long long kAeadMaxCiphertext = (1ULL << 38) - 48;
// A fixed nonce is tolerable only because at_rest_key derives a separate key for each salt; do not
// use it with a key that encrypts more than one message.
const std::uint8_t kZeroNonce[12] = {};

const std::uint8_t* ptr(ByteView b) { return nonnull_data(b); }
}  // namespace

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// The key is drawn once per process, on first use, so the same data hashes differently in another
// run. Do not store or send these values.
std::uint64_t table_hash(ByteView data) {
  static const ByteArray<crypto_shorthash_KEYBYTES> key = random_array<crypto_shorthash_KEYBYTES>();
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, ptr(data), data.size(), key.data());
  std::uint64_t v;
  std::memcpy(&v, out, sizeof v);
  return v;
}

// Hands the error to the caller, where random_fill aborts instead; use this one where a failure
// can be reported.
Status try_random_fill(std::span<std::uint8_t> out) {
  if (int err = os_random_fill(out); err != 0) return fail(os_random_error_text(err));
  return {};
}

void random_fill(std::span<std::uint8_t> out) {
  if (int err = os_random_fill(out); err != 0) fatal("OS CSPRNG: " + std::to_string(err));
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

// Callers must pass a 32-byte key and a 12-byte nonce, since anything else aborts. The result is
// the ciphertext with the tag appended, so an empty plaintext gives kTagSize bytes.
Bytes aead_encrypt(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext) {
  if (key.size() != 32 || nonce.size() != 12 || plaintext.size() > kAeadMaxPlaintext) {
    fatal("ChaCha20-Poly1305 encryption does not fail for valid inputs");
  }
  Bytes out(plaintext.size() + kTagSize);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, ptr(plaintext), plaintext.size(), ptr(ad),
                                                ad.size(), nullptr, nonce.data(), key.data()) != 0) {
    fatal("ChaCha20-Poly1305 encryption does not fail for valid inputs");
  }
  return out;
}

// Wrong lengths and failed authentication both give nullopt, so a caller cannot tell them apart.
std::optional<Bytes> aead_decrypt(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext) {
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  if (ciphertext.size() < kTagSize || ciphertext.size() > kAeadMaxCiphertext) return std::nullopt;
  // At least one byte, so that an empty plaintext still has a non-null destination.
  Bytes out(std::max<std::size_t>(1, ciphertext.size() - kTagSize));
  // Shrinking a vector keeps its allocation, so data() still points at the byte reserved above
  // when the plaintext is empty.
  out.resize(ciphertext.size() - kTagSize);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, ptr(ciphertext), ciphertext.size(),
                                                ptr(ad), ad.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return out;
}

// sha256() and Sha256 live in sha256_openssl.cpp or sha256_sodium.cpp, whichever the build chose.

namespace {
// Incremental HMAC for keys of any length. Call final once, after the last update; the destructor
// then wipes the state, which depends on the key.
struct Hmac {
  crypto_auth_hmacsha256_state st;
  explicit Hmac(ByteView key) { crypto_auth_hmacsha256_init(&st, ptr(key), key.size()); }
  ~Hmac() { sodium_memzero(&st, sizeof st); }
  void update(ByteView m) { crypto_auth_hmacsha256_update(&st, ptr(m), m.size()); }
  Digest final() {
    Digest d;
    crypto_auth_hmacsha256_final(&st, d.data());
    return d;
  }
};
}  // namespace

Digest hmac_sha256(ByteView key, ByteView message) {
  Hmac h(key);
  h.update(message);
  return h.final();
}

SecretBytes hkdf_sha256(std::optional<ByteView> salt, ByteView ikm, ByteView info, std::size_t length) {
  if (length > 255 * 32) fatal("HKDF-SHA256 output length exceeds 255 * 32 bytes");
  static const std::uint8_t kZeroSalt[32] = {};
  // With no salt given, HKDF uses a block of 32 zero bytes as the extract key.
  ByteView s = salt ? *salt : ByteView(kZeroSalt, 32);
  Digest extracted = hmac_sha256(s, ikm);
  Key32 prk(extracted);
  sodium_memzero(extracted.data(), extracted.size());
  SecretBytes okm(length);
  Key32 t;
  std::size_t t_len = 0;
  std::size_t done = 0;
  // Each block is the HMAC of the previous block, info and the counter; t_len is 0 in the first
  // round because no previous block exists. For length 42 the loop copies 32 bytes, then 10. The
  // limit of 255 * 32 means 255 rounds at most, so no block is made with a wrapped counter.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    Hmac h(prk.view());
    h.update({t.data(), t_len});
    h.update(info);
    h.update({&counter, 1});
    Digest d = h.final();
    std::memcpy(t.data(), d.data(), 32);
    sodium_memzero(d.data(), 32);
    t_len = 32;
    std::size_t n = std::min<std::size_t>(32, length - done);
    std::memcpy(okm.data() + done, t.data(), n);
    done += n;
  }
  return okm;
}

Key32 hkdf32(std::optional<ByteView> salt, ByteView ikm, ByteView info) {
  SecretBytes okm = hkdf_sha256(salt, ikm, info, 32);
  return Key32(okm.view());
}

Key32 hybrid_kdf(ByteView ikm, ByteView context) {
  SecretBytes info(labels::kHybridKem.size() + context.size());
  std::memcpy(info.data(), labels::kHybridKem.data(), labels::kHybridKem.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!context.empty()) std::memcpy(info.data() + labels::kHybridKem.size(), context.data(), context.size());
  return hkdf32(std::nullopt, ikm, info.view());
}

// Label and parts are hashed back to back without lengths or separators, so {"ab", "c"} and {"a",
// "bc"} give the same MAC. Pass parts whose sizes are fixed.
Digest labelled_mac(ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
  Hmac h(key);
  h.update(as_bytes(label));
  for (auto p : parts) h.update(p);
  return h.final();
}

// Wipes the caller's digest after copying it, so d cannot be used afterwards.
Key32 take_key(Digest& d) {
  Key32 k(ByteView(d.data(), d.size()));
  sodium_memzero(d.data(), d.size());
  return k;
}

Key32 labelled_key(ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
  Digest d = labelled_mac(key, label, parts);
  return take_key(d);
}

Nonce labelled_nonce(ByteView key, std::string_view label, std::initializer_list<ByteView> parts) {
  Digest d = labelled_mac(key, label, parts);
  Nonce n;
  std::memcpy(n.data(), d.data(), n.size());
  sodium_memzero(d.data(), d.size());
  return n;
}

static Key32 at_rest_key(ByteView salt, ByteView storage_key, std::string_view context) {
  Bytes info;
  append(info, labels::kAtRestPrefix);
  append(info, context);
  return hkdf32(salt, storage_key, info);
}

// The blob is the salt followed by the ciphertext and tag. salt16 must be kSaltSize bytes long,
// because open_at_rest splits there, and must not repeat for the same storage key and context. The
// context enters both the key derivation and the associated data, so a blob opens only under the
// context it was sealed with.
Bytes seal_at_rest_from(ByteView storage_key, std::string_view context, ByteView salt16, ByteView plaintext) {
  Bytes blob(salt16.begin(), salt16.end());
  Key32 k = at_rest_key(blob, storage_key, context);
  Bytes ct = aead_encrypt(k.view(), ByteView(kZeroNonce, 12), as_bytes(context), plaintext);
  append(blob, ct);
  return blob;
}

Bytes seal_at_rest(ByteView storage_key, std::string_view context, ByteView plaintext) {
  ByteArray<kSaltSize> salt = random_array<kSaltSize>();
  return seal_at_rest_from(storage_key, context, salt, plaintext);
}

std::optional<SecretBytes> open_at_rest(ByteView storage_key, std::string_view context, ByteView blob) {
  if (blob.size() < kSaltSize) return std::nullopt;
  Key32 k = at_rest_key(blob.first(kSaltSize), storage_key, context);
  auto pt = aead_decrypt(k.view(), ByteView(kZeroNonce, 12), as_bytes(context), blob.subspan(kSaltSize));
  if (!pt) return std::nullopt;
  return SecretBytes::take(*pt);
}

// For equal lengths the comparison time does not depend on where the bytes differ; a length
// mismatch returns at once, so only the contents are protected, not the length.
bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorlan
