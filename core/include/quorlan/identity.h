// Identity keys (Ed25519 from a 32-byte seed), their text forms and the emoji safety number.
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "quorlan/bytes.h"
#include "quorlan/public_value.h"
#include "quorlan/secret.h"

namespace quorlan {

using Signature = ByteArray<64>;

struct Identity {
  SecretArray<32> seed;
  SecretArray<64> secret;  // libsodium's expanded signing key (seed || public key)
  PublicIdentity public_key{};
};

Identity identity_from_seed(ByteView seed32);
Identity generate_identity();
inline const PublicIdentity& public_identity(const Identity& id) { return id.public_key; }

Signature sign_message(const Identity& id, ByteView message);
// False for an invalid point and for a bad signature; never an error.
bool verify_signature(const PublicIdentity& public_key, ByteView message, ByteView signature);

// "0001 0203 0405 0607": the first 8 bytes in four groups (19 characters).
std::string fingerprint(const PublicIdentity& public_key);
// All 32 bytes as 64 lowercase hex digits.
std::string public_hex(const PublicIdentity& public_key);
// Eight emoji separated by single spaces, from hybrid_kdf(secret, "sas").
std::string safety_number(ByteView shared_secret32);
// The code two people compare to check that each holds the other's real key: 16 emoji of the same
// table (the first 8 bytes of SHA-256("quorlan/v1/identity-code" ‖ lower key ‖ higher key), high
// nibble first), single spaces inside four groups of four, two spaces between the groups. The same
// on both ends and independent of any session: a key swapped in the middle of a first contact
// changes it, where the session's safety number stays equal on both ends.
std::string identity_code(const PublicIdentity& key_a, const PublicIdentity& key_b);
// The same code where emoji cannot be drawn: each emoji as the lowercase hex digit of its nibble,
// in the same four groups of four, single spaces between the groups ("3a7f 09c1 55e2 b804").
std::string identity_code_hex(const PublicIdentity& key_a, const PublicIdentity& key_b);

}  // namespace quorlan
