// Deterministic offline-channel fixtures: a fixed pairwise root and identities, the sender's
// sending side and the receiver's receiving side holding three prekeys with fixed keys, and a
// digest of a receiving side for "unchanged after a failure" checks.
#pragma once

#include <vector>

#include "common/input.h"
#include "quorlan/channel_record.h"
#include "quorlan/envelope.h"
#include "quorlan/identity.h"
#include "quorlan/prekey.h"

namespace quorlan::fuzz {

inline constexpr std::uint64_t kNow = 1'800'000'000;
inline constexpr std::uint64_t kPrekeyExpiry = kNow + kPrekeyLifetimeSeconds;
inline constexpr std::size_t kFixturePrekeys = 3;

inline const Identity& sender_identity() {
  static const Identity id = identity_from_seed(pattern(0x13, 32));
  return id;
}
inline const Identity& receiver_identity() {
  static const Identity id = identity_from_seed(pattern(0x24, 32));
  return id;
}
inline const Bytes& pairwise_root() {
  static const Bytes r = pattern(0x35, 32);
  return r;
}
inline Bytes prekey_id_bytes(std::size_t i) { return pattern(static_cast<std::uint8_t>(0xC0 + i), kPrekeyIdSize); }

struct AsyncPair {
  SendingSide sending;                // the sender's side towards the receiver
  ReceivingSide receiving;            // the receiver's side from the sender, with prekeys
  std::vector<PrekeyBundle> bundles;  // the public halves of the receiver's prekeys
};

inline AsyncPair make_async_pair() {
  const Bytes& root = pairwise_root();
  ChannelSides s = init_sides(root, OwnKey(sender_identity().public_key), ContactKey(receiver_identity().public_key));
  ChannelSides r = init_sides(root, OwnKey(receiver_identity().public_key), ContactKey(sender_identity().public_key));
  AsyncPair p{std::move(s.sending), std::move(r.receiving), {}};
  for (std::size_t i = 0; i < kFixturePrekeys; ++i) {
    p.bundles.push_back(generate_prekey_from(p.receiving.prekeys, receiver_identity(), prekey_id_bytes(i),
                                             pattern(static_cast<std::uint8_t>(0xD0 + i), 32),
                                             pattern(static_cast<std::uint8_t>(0xE0 + i), 64), kPrekeyExpiry));
  }
  return p;
}

inline Bytes receiving_digest(const ReceivingSide& r) {
  Bytes d;
  append(d, r.chain.chain_key.view());
  put_u64be(d, r.chain.counter);
  append(d, r.envelope_key.view());
  for (const auto& [n, k] : r.skipped_keys) {
    put_u64be(d, n);
    append(d, k.view());
  }
  for (const auto& [id, s] : r.prekeys) {
    append(d, id);
    append(d, s.x25519_secret.view());
    append(d, s.mlkem_secret.view());
    put_u64be(d, s.expires_at);
  }
  return d;
}

}  // namespace quorlan::fuzz
