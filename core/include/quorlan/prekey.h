// One-time prekeys: the owner's secret halves and their ordered store, the signed public bundle and
// its sealed relay form, the seal key and queue locations, encapsulation and decapsulation.
// Pure functions (randomness has explicit *_from forms); a PrekeyStore is a value, not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/hybrid.h"
#include "quorlan/identity.h"
#include "quorlan/reader.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::size_t kPrekeyIdSize = 16;
inline constexpr std::size_t kPrekeySignedMessageSize = 1264;
inline constexpr std::size_t kBundlePlaintextSize = 1304;
inline constexpr std::size_t kSealedBundleSize = 12 + kBundlePlaintextSize + 16;  // 1332
inline constexpr std::size_t kStoredPrekeySize = 2456;
inline constexpr std::size_t kPrekeyHeaderSize = 1136;

inline constexpr std::size_t kPrekeyReplenishThreshold = 3;
inline constexpr std::size_t kPrekeyBatchSize = 10;
inline constexpr std::uint64_t kPrekeyLifetimeSeconds = 1'209'600;  // 14 days
inline constexpr std::size_t kPrekeyStoreLimit = 512;

using PrekeyId = ByteArray<kPrekeyIdSize>;
using HourSlot = std::uint64_t;

// The owner's half. The X25519 secret is kept as drawn; it is clamped whenever it is used.
struct PrekeySecret {
  PrekeyId prekey_id{};
  X25519Secret x25519_secret;
  SecretArray<kMlKemSecretSize> mlkem_secret;
  std::uint64_t expires_at = 0;
  PrekeySecret copy() const { return {prekey_id, x25519_secret.copy(), mlkem_secret.copy(), expires_at}; }
};

// The public half, signed by the owner's identity.
struct PrekeyBundle {
  PrekeyId prekey_id{};
  X25519Public x25519_public{};
  MlKemPublic mlkem_public{};
  std::uint64_t expires_at = 0;
  Signature signature{};
  bool operator==(const PrekeyBundle&) const = default;
};

// The owner's secrets for one contact, ordered by identifier bytes. Replacing or removing an
// entry wipes its key material (the secret types wipe themselves).
class PrekeyStore {
 public:
  using Map = std::map<PrekeyId, PrekeySecret>;

  void insert(PrekeySecret secret);
  const PrekeySecret* find(const PrekeyId& id) const;
  bool remove(const PrekeyId& id);
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  void clear() { map_.clear(); }
  PrekeyStore copy() const {
    PrekeyStore s;
    s.map_ = copy_secrets(map_);
    return s;
  }

 private:
  Map map_;
};

// What a sender places in an envelope after using a bundle.
struct PrekeyHeader {
  PrekeyId prekey_id{};
  X25519Public ephemeral{};
  MlKemCiphertext ciphertext{};
};

struct PrekeyEncapsulation {
  PrekeyHeader header;
  Key32 ss_x;
  Key32 ss_k;
};

struct PrekeySharedSecrets {
  Key32 ss_x;
  Key32 ss_k;
};

// "quorlan/v1/prekey-bundle" ‖ id ‖ x25519_public ‖ mlkem_public ‖ expires_at (1264 bytes).
Bytes prekey_signed_message(const PrekeyId& id, const X25519Public& x, const MlKemPublic& ek, std::uint64_t expires_at);

// One prekey from explicit randomness (id16, x32 before clamping, seed64 = d ‖ z); inserts the
// secret half (replacing any entry with that identifier) and returns the bundle.
PrekeyBundle generate_prekey_from(PrekeyStore& store, const Identity& identity, ByteView id16, ByteView x32,
                                  ByteView seed64, std::uint64_t expires_at);
// `count` prekeys from the OS random source, in generation order.
std::vector<PrekeyBundle> generate_prekeys(PrekeyStore& store, const Identity& identity, std::size_t count,
                                           std::uint64_t expires_at);

Key32 prekey_seal_key(ByteView root, const PublicIdentity& owner_key);
ByteArray<32> prekey_location(ByteView root, const PublicIdentity& owner_key, HourSlot hour);

// nonce(12) ‖ AEAD(seal key, nonce, no AD, id ‖ x ‖ expires_at ‖ signature ‖ mlkem_public).
Bytes seal_bundle(const Key32& seal_key, const PrekeyBundle& bundle);
std::optional<PrekeyBundle> open_bundle(const Key32& seal_key, ByteView blob);
// Unexpired (now < expires_at) and signed by `owner_key`.
bool bundle_is_acceptable(const PrekeyBundle& bundle, const PublicIdentity& owner_key, std::uint64_t now);

PrekeyEncapsulation encapsulate_to_bundle_from(const PrekeyBundle& bundle, ByteView e32, ByteView m32);
PrekeyEncapsulation encapsulate_to_bundle(const PrekeyBundle& bundle);

// id(16) ‖ ephemeral(32) ‖ ciphertext(1088).
void put_prekey_header(Bytes& out, const PrekeyHeader& header);
std::optional<PrekeyHeader> parse_prekey_header(ByteView bytes);

// nullopt when the identifier is not in the store (PrekeyNotFound); the store is unchanged.
std::optional<PrekeySharedSecrets> decapsulate_prekey(const PrekeyStore& store, const PrekeyHeader& header);

// Removes every secret with expires_at <= now.
void purge_expired(PrekeyStore& store, std::uint64_t now);
void consume_prekey(PrekeyStore& store, const PrekeyId& id);
// Removes every secret generated with `expires_at` (one batch shares its expiry) and returns how
// many went. A sender's pull takes a whole batch off the relay, so once one of its prekeys has
// been used the others can never be; keeping them would only hold off a fresh batch.
std::size_t retire_prekey_batch(PrekeyStore& store, std::uint64_t expires_at);

// Stored form inside a channel record: id(16) ‖ expires_at(8) ‖ x25519_secret(32) ‖ mlkem_secret(2400).
void put_stored_prekey(Bytes& out, const PrekeySecret& secret);
std::optional<PrekeySecret> read_stored_prekey(Reader& reader);

}  // namespace quorlan
