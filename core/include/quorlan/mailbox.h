// Passphrase mailbox derivations and blob sealing: queue secret, box key, hourly location token,
// and the mailbox blob nonce(12) || ChaCha20-Poly1305(box key, nonce, "quorlan/mailbox", text).
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/relay_request.h"
#include "quorlan/secret.h"

namespace quorlan::mailbox {

inline constexpr std::size_t kMinBlobSize = 12;  // shorter blobs are skipped unread

// HMAC-SHA256(key = "quorlan/v1/passbox-kdf1", message = passphrase bytes as typed).
Key32 queue_secret(std::string_view passphrase);
// HMAC-SHA256(queue secret, "quorlan/v1/boxkey").
Key32 box_key(const Key32& queue_secret);
// HMAC-SHA256(queue secret, "quorlan/v1/loc" || slot as 8 big-endian bytes).
relay::Token location_token(const Key32& queue_secret, std::uint64_t slot);

Bytes seal_message(const Key32& box_key, const Nonce& nonce, ByteView text);
// nullopt when the blob is shorter than a nonce or does not authenticate.
std::optional<SecretBytes> open_message(const Key32& box_key, ByteView blob);

}  // namespace quorlan::mailbox
