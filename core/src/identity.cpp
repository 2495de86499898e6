// Ed25519 identities over libsodium, fingerprints and safety numbers.
#include "quorlan/identity.h"

#include <sodium.h>

#include <array>
#include <string_view>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {

// Deterministic: the same seed gives the same identity. The seed is kept beside the expanded
// secret key that signing uses.
Identity identity_from_seed(ByteView seed32) {
  Identity id;
  std::memcpy(id.seed.data(), seed32.data(), 32);
  crypto_sign_seed_keypair(id.public_key.data(), id.secret.data(), id.seed.data());
  return id;
}

Identity generate_identity() {
  SecretArray<32> seed;
  random_fill(seed.span());
  return identity_from_seed(seed.view());
}

// A failure goes to fatal instead of being returned, so callers use the signature without a check.
Signature sign_message(const Identity& id, ByteView message) {
  Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, nonnull_data(message), message.size(), id.secret.data()) != 0) {
    fatal("signature operation failed");
  }
  return sig;
}

bool verify_signature(const PublicIdentity& public_key, ByteView message, ByteView signature) {
  // libsodium takes a bare pointer and reads 64 bytes, so the length must be settled before the
  // call.
  if (signature.size() != 64) return false;
  return crypto_sign_verify_detached(signature.data(), nonnull_data(message), message.size(), public_key.data()) == 0;
}

// Shows the first 8 key bytes as four groups of four hex digits, for example 01 23 45 67 89 ab cd
// ef as "0123 4567 89ab cdef".
std::string fingerprint(const PublicIdentity& public_key) {
  std::string out;
  for (int g = 0; g < 4; ++g) {
    if (g) out.push_back(' ');
    out += to_hex(public_key.view().subspan(2 * g, 2));
  }
  return out;
}

std::string public_hex(const PublicIdentity& public_key) { return to_hex(public_key); }

namespace {
// Sixteen entries, one per nibble value. Two devices compare these symbols, so reordering the
// table would make equal secrets look different.
constexpr std::array<std::string_view, 16> kEmoji = {
    "\U0001F98A", "\U0001F422", "\U0001F30A", "\U0001F525", "\U0001F332", "\u2693",     "\U0001F340", "\U0001F319",
    "\u2B50",     "\U0001F3B2", "\U0001F511", "\U0001F3B8", "\U0001F34E", "\U0001F9ED", "\U0001F989", "\U0001F433",
};
}  // namespace

// Four digest bytes give eight symbols, high nibble first: 0x3A shows entry 3 and then entry 10.
std::string safety_number(ByteView shared_secret32) {
  Key32 d = hybrid_kdf(shared_secret32, as_bytes(labels::kSas));
  std::string out;
  for (int i = 0; i < 4; ++i) {
    for (int nib : {d[i] >> 4, d[i] & 15}) {
      if (!out.empty()) out.push_back(' ');
      out += kEmoji[nib];
    }
  }
  return out;
}

}  // namespace quorlan

namespace quorlan {

namespace {
// Sorting the keys first gives both sides the same digest, whichever key each passes first.
Digest identity_code_digest(const PublicIdentity& key_a, const PublicIdentity& key_b) {
  const bool a_first = key_a <= key_b;
  Bytes message;
  append(message, labels::kIdentityCode);
  append(message, a_first ? key_a : key_b);
  append(message, a_first ? key_b : key_a);
  return sha256(message);
}
}  // namespace

// Eight digest bytes give sixteen symbols. A double space falls before k = 4, 8 and 12, which
// makes four groups of four.
std::string identity_code(const PublicIdentity& key_a, const PublicIdentity& key_b) {
  const Digest d = identity_code_digest(key_a, key_b);
  std::string out;
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint8_t byte = d[k / 2];
    if (k > 0) out += k % 4 == 0 ? "  " : " ";
    out += kEmoji[k % 2 == 0 ? byte >> 4 : byte & 15];
  }
  return out;
}

std::string identity_code_hex(const PublicIdentity& key_a, const PublicIdentity& key_b) {
  // These are the same 8 bytes that identity_code draws, so both forms agree. The temporary digest
  // lives until the end of this statement, by which time to_hex has built its own string.
  const std::string digits = to_hex(ByteView(identity_code_digest(key_a, key_b)).first(8));
  std::string out;
  for (std::size_t g = 0; g < 4; ++g) {
    if (g > 0) out += ' ';
    out += digits.substr(4 * g, 4);
  }
  return out;
}

}  // namespace quorlan
