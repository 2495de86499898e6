// Deterministic fixtures of the contact-discovery entries: a creator with one invite made from
// fixed randomness, a requester with a genuine request to it, a pairwise root with a publisher
// for directory records, the old and new identities of a migration, and a device key.
#pragma once

#include "common/input.h"
#include "quorlan/directory.h"
#include "quorlan/invite.h"
#include "quorlan/migration.h"

namespace quorlan::fuzz {

inline constexpr std::uint64_t kDiscoveryNow = 1'800'000'000;
inline constexpr std::uint64_t kDiscoverySlot = kDiscoveryNow / 3600;

inline const Identity& invite_creator() {
  static const Identity id = identity_from_seed(pattern(0x41, 32));
  return id;
}
inline const Identity& invite_requester() {
  static const Identity id = identity_from_seed(pattern(0x52, 32));
  return id;
}

struct InviteFixture {
  CreatedInvite created = create_invite_from(invite_creator(), pattern(0x61, 32), pattern(0x62, 64), pattern(0x63, 32));
  InviteRequestOutcome genuine =
      *request_with_invite_from(invite_requester(), created.invite, pattern(0x64, 32), pattern(0x65, 32));
  Key32 seal_key = invite_seal_key(created.pending.invite_secret);
};

inline const InviteFixture& invite_fixture() {
  static const InviteFixture f;
  return f;
}

// The transcript of a request to the fixture's invite, as the creator rebuilds it.
inline InviteTranscript fixture_transcript(const FriendRequest& r) {
  const Invite& inv = invite_fixture().created.invite;
  return InviteTranscript{inv.creator_key, r.requester_key,  inv.x25519_public,
                          r.ephemeral,     inv.mlkem_public, r.ciphertext};
}

inline const Identity& dir_publisher() {
  static const Identity id = identity_from_seed(pattern(0x71, 32));
  return id;
}
inline const Bytes& dir_root() {
  static const Bytes r = pattern(0x72, 32);
  return r;
}

inline const Identity& migration_old() {
  static const Identity id = identity_from_seed(pattern(0x81, 32));
  return id;
}
inline const Identity& migration_new() {
  static const Identity id = identity_from_seed(pattern(0x82, 32));
  return id;
}
inline const Bytes& migration_root() {
  static const Bytes r = pattern(0x83, 32);
  return r;
}

inline const Key32& fuzz_device_key() {
  static const Key32 k{ByteView(pattern(0x91, 32))};
  return k;
}

}  // namespace quorlan::fuzz
