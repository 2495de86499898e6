// The plaintexts of two small profile files that help a new contact along: the friend requests
// this profile sent whose acceptance it has not seen yet (with the messages written meanwhile),
// and the profile's settings (the relay it uses). Pure codecs: all-or-nothing parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorlan/invite.h"
#include "quorlan/relay_settings.h"
#include "quorlan/secret.h"

namespace quorlan {

// How long a friend request can be answered: the relay's default time to live, after which the
// request is gone from it and no acceptance can follow.
inline constexpr std::uint64_t kFriendRequestLifetime = relay::kDefaultTtl;

// One friend request still waiting for the creator's acceptance.
struct AwaitedAcceptance {
  Invite invite;              // as used; its creator key is the contact's identity key
  FriendRequest request;      // as deposited
  std::uint64_t sent_at = 0;  // Unix seconds
  // The acceptance arrived and verified; the record stays until the held messages are sent.
  bool accepted = false;
  std::vector<std::string> held;  // messages written to the contact meanwhile, oldest first
};

// awaiting = 0x01 *record
// record   = invite[1344] request[1216] u64be(sent_at) accepted(0|1) u16be(k) k*(u32be(n) text[n])
SecretBytes serialize_awaited(const std::vector<AwaitedAcceptance>& records);
std::optional<std::vector<AwaitedAcceptance>> parse_awaited(ByteView plaintext);

// Longest relay address a setting holds.
inline constexpr std::size_t kMaxRelaySetting = 255;

struct ProfileSettings {
  std::string relay;            // "host:port", or empty for none
  bool live = false;            // "Available for live chat": listen for contacts and publish the address
  std::uint16_t live_port = 0;  // the port it listens on, kept so published records stay valid; 0: none yet
};

// settings = 0x01 u8(n) relay[n]                       (live off, no port yet)
//          | 0x02 u8(n) relay[n] u8(live 0|1) u16be(port)
// The relay is UTF-8 without control characters. Settings with live off and no port are written
// in the first form, which earlier versions read.
Bytes serialize_settings(const ProfileSettings& settings);
std::optional<ProfileSettings> parse_settings(ByteView plaintext);

}  // namespace quorlan
