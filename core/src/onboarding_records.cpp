/*
 * Turns two kinds of profile record into versioned byte strings and back: friend requests still
 * awaiting an answer, with the invite and held messages of each, and the profile's relay and
 * live-chat settings. Each writer has a matching parser that must read the same fields in the same
 * order, so a layout change has to be made on both sides. The first byte is the version and picks
 * the layout before anything else is read. Parsers give back either a complete value or nullopt,
 * never a partial one, and share no state.
 */
#include "quorlan/onboarding_records.h"

#include <algorithm>

#include "quorlan/reader.h"

namespace quorlan {
namespace {

constexpr std::uint8_t kVersion = 0x01;
constexpr std::uint8_t kLiveSettingsVersion = 0x02;  // settings with the live-chat fields

// The cast to unsigned keeps bytes of multi-byte UTF-8 characters, 0x80 and up, from comparing as
// negative and being refused as control characters. An empty string passes.
bool clean_setting(std::string_view s) {
  if (!is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))) return false;
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

SecretBytes serialize_awaited(const std::vector<AwaitedAcceptance>& records) {
  // Sized up front: a reallocation would leave copies of the invite secrets in freed memory.
  std::size_t size = 1;
  for (const auto& r : records) {
    // The 8 + 1 + 2 are sent_at, the accepted flag and the held count; each held text then adds a
    // 4-byte length.
    size += kInviteSize + kFriendRequestSize + 8 + 1 + 2;
    for (const auto& h : r.held) size += 4 + h.size();
  }
  Bytes out;
  out.reserve(size);
  out.push_back(kVersion);
  for (const auto& r : records) {
    Bytes invite = encode_invite(r.invite);
    append(out, invite);
    // The encoded invite is a second plaintext copy of its secrets, so it is wiped as soon as it
    // has been appended.
    secure_wipe(invite.data(), invite.size());
    append(out, encode_friend_request(r.request));
    put_u64be(out, r.sent_at);
    out.push_back(r.accepted ? 1 : 0);
    // The count field has 16 bits, so texts past the first 65535 are not written. The size above
    // counts them too, which only reserves more than needed.
    const std::size_t k = std::min<std::size_t>(r.held.size(), 0xFFFF);
    put_u16be(out, static_cast<std::uint16_t>(k));
    for (std::size_t i = 0; i < k; ++i) {
      put_u32be(out, static_cast<std::uint32_t>(r.held[i].size()));
      append(out, r.held[i]);
    }
  }
  return SecretBytes::take(out);
}

std::optional<std::vector<AwaitedAcceptance>> parse_awaited(ByteView plaintext) {
  Reader r(plaintext);
  // Empty input yields an empty optional, which also differs from kVersion and is refused here.
  if (r.u8() != kVersion) return std::nullopt;
  std::vector<AwaitedAcceptance> out;
  // A lone version byte is a valid empty list. One damaged or cut-off record refuses the whole
  // list.
  while (!r.at_end()) {
    auto invite_bytes = r.bytes(kInviteSize);
    auto request_bytes = r.bytes(kFriendRequestSize);
    auto sent_at = r.u64be();
    auto accepted = r.u8();
    auto k = r.u16be();
    if (!invite_bytes || !request_bytes || !sent_at || !accepted || *accepted > 1 || !k) return std::nullopt;
    auto invite = parse_invite(*invite_bytes);
    auto request = parse_friend_request(*request_bytes);
    if (!invite || !request) return std::nullopt;
    AwaitedAcceptance a{std::move(*invite), *request, *sent_at, *accepted == 1, {}};
    for (std::uint16_t i = 0; i < *k; ++i) {
      auto n = r.u32be();
      if (!n) return std::nullopt;
      auto text = r.bytes(*n);
      if (!text) return std::nullopt;
      a.held.emplace_back(text->begin(), text->end());
    }
    out.push_back(std::move(a));
  }
  return out;
}

Bytes serialize_settings(const ProfileSettings& settings) {
  // The longer layout is used as soon as either live field differs from its default, so a port is
  // kept even while live is off.
  const bool live_fields = settings.live || settings.live_port != 0;
  Bytes out{live_fields ? kLiveSettingsVersion : kVersion};
  const std::size_t n = std::min(settings.relay.size(), kMaxRelaySetting);
  out.push_back(static_cast<std::uint8_t>(n));
  append(out, std::string_view(settings.relay).substr(0, n));
  if (live_fields) {
    out.push_back(settings.live ? 1 : 0);
    put_u16be(out, settings.live_port);
  }
  return out;
}

std::optional<ProfileSettings> parse_settings(ByteView plaintext) {
  Reader r(plaintext);
  auto version = r.u8();
  if (version != kVersion && version != kLiveSettingsVersion) return std::nullopt;
  auto n = r.u8();
  if (!n) return std::nullopt;
  auto relay = r.bytes(*n);
  if (!relay) return std::nullopt;
  ProfileSettings s;
  s.relay.assign(relay->begin(), relay->end());
  if (!clean_setting(s.relay)) return std::nullopt;
  if (version == kLiveSettingsVersion) {
    auto live = r.u8();
    auto port = r.u16be();
    if (!live || *live > 1 || !port) return std::nullopt;
    s.live = *live == 1;
    s.live_port = *port;
  }
  // Leftover bytes refuse the record, so a version 1 record with live fields appended does not
  // parse.
  if (!r.at_end()) return std::nullopt;
  return s;
}

}  // namespace quorlan
