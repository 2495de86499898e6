// Identity keys (Ed25519 from a 32-byte seed), their text forms and the emoji safety number.
// Pure functions; thread-safe.
#pragma once

#include <string>

#include "quorlan/bytes.h"
#include "quorlan/secret.h"

namespace quorlan {

using PublicIdentity = ByteArray<32>;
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
bool verify_signature(ByteView public_key, ByteView message, ByteView signature);

// "0001 0203 0405 0607": the first 8 bytes in four groups (19 characters).
std::string fingerprint(ByteView public_key);
// All 32 bytes as 64 lowercase hex digits.
std::string public_hex(ByteView public_key);
// Eight emoji separated by single spaces, from hybrid_kdf(secret, "sas").
std::string safety_number(ByteView shared_secret32);

}  // namespace quorlan
