// Asynchronous chains and envelopes: per-direction symmetric chains seeded from the pairwise root,
// the prekey mix-in, chain messages, padded and encrypted envelopes, and mailbox locations.
// Pure functions over caller-owned state (randomness has explicit *_from forms); not thread-safe:
// the caller serialises all work on one contact's sides.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/prekey.h"
#include "quorlan/public_value.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::size_t kEnvelopeMinSize = 8;
inline constexpr std::size_t kEnvelopeMaxSize = 65536;
inline constexpr std::uint64_t kMaxAsyncSkip = 2000;  // message number - counter
inline constexpr std::size_t kChainMessageHeaderSize = 9;
inline constexpr std::size_t kEnvelopePadding = 256;

struct AsyncChain {
  Key32 chain_key;
  std::uint64_t counter = 0;
  AsyncChain copy() const { return {chain_key.copy(), counter}; }
};

using AsyncSkippedKeys = std::map<std::uint64_t, Key32>;

struct SendingSide {
  Key32 envelope_key;
  AsyncChain chain;
  SendingSide copy() const { return {envelope_key.copy(), chain.copy()}; }
};

struct ReceivingSide {
  AsyncChain chain;
  AsyncSkippedKeys skipped_keys;  // in memory only, never stored
  Key32 envelope_key;
  PrekeyStore prekeys;
  ReceivingSide copy() const { return {chain.copy(), copy_secrets(skipped_keys), envelope_key.copy(), prekeys.copy()}; }
};

// A sending chain whose earlier state was lost must never seal again: restarting it under the
// same root would repeat keys and nonces already used. A closed chain has a zero chain key and
// the last counter value, which seal_envelope refuses (so a counter can never wrap either).
inline constexpr std::uint64_t kClosedChainCounter = std::numeric_limits<std::uint64_t>::max();
void close_sending(SendingSide& side);
bool sending_closed(const SendingSide& side);

struct ChannelSides {
  SendingSide sending;
  ReceivingSide receiving;
};

enum class AsyncError {
  MalformedMessage,
  MessageKeyUnavailable,
  TooFarAhead,
  DecryptFailed,
  BadEnvelope,
  PrekeyNotFound,
};
std::string_view async_error_name(AsyncError e);

template <typename T>
using AsyncResult = std::expected<T, AsyncError>;

// Size of the envelope that seal_envelope produces for a plaintext of `plaintext_size` bytes.
std::size_t envelope_size(std::size_t plaintext_size, bool with_prekey);
// Longest plaintext whose envelope stays within kEnvelopeMaxSize (65250 bytes, 64114 with a prekey).
std::size_t max_envelope_plaintext(bool with_prekey);

// The two identity keys of a contact pair, each in its own role so that a call cannot swap them:
// init_sides(root, OwnKey(me.public_key), ContactKey(them.public_key)).
struct OwnKey {
  explicit OwnKey(const PublicIdentity& k) : key(k) {}
  PublicIdentity key;
};
struct ContactKey {
  explicit ContactKey(const PublicIdentity& k) : key(k) {}
  PublicIdentity key;
};

// Both directions of a contact pair; chains at counter 0, no skipped keys, no prekeys.
ChannelSides init_sides(ByteView root, OwnKey own, ContactKey contact);
ByteArray<32> mailbox_location(ByteView root, const PublicIdentity& sender_key, HourSlot hour);

// 0x01 ‖ n(8) ‖ AEAD(enc key, nonce, ad = 0x01 ‖ n, plaintext); the chain advances.
Bytes chain_encrypt(AsyncChain& chain, ByteView plaintext);
// Opens one chain message; chain and skipped keys change only on success.
AsyncResult<SecretBytes> chain_decrypt(AsyncChain& chain, AsyncSkippedKeys& skipped, ByteView message);

struct SealedEnvelope {
  Bytes bytes;
  std::uint64_t number = 0;
};

// Seals `plaintext` on the sending chain, mixing in a fresh encapsulation to `bundle` when given.
// Fails, before touching the side, when the envelope would exceed kEnvelopeMaxSize or the chain
// is closed.
Result<SealedEnvelope> seal_envelope_from(SendingSide& side, ByteView plaintext, const PrekeyBundle* bundle,
                                          ByteView e32, ByteView m32);
Result<SealedEnvelope> seal_envelope(SendingSide& side, ByteView plaintext, const PrekeyBundle* bundle);

// The prekey secret that an opened envelope used up.
struct ConsumedPrekey {
  PrekeyId prekey_id{};
  std::uint64_t expires_at = 0;  // shared by the batch it was generated with
};

// Opens an envelope; the side (chain, skipped keys, prekeys) changes only on success. A prekey
// envelope that opens consumes its prekey and, when `consumed` is given, reports it there.
AsyncResult<SecretBytes> open_envelope(ReceivingSide& side, ByteView envelope,
                                       std::optional<ConsumedPrekey>* consumed = nullptr);

}  // namespace quorlan
