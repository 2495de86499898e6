/*
 * Checks the byte formats of two saved records, pending friend requests and profile settings, by
 * writing values, parsing them back and then damaging single bytes. Both parsers are expected to
 * be strict: a wrong version, a flag above 1, missing bytes or leftover bytes fail the whole
 * parse. Settings have two wire forms, and the values being saved decide which one is written.
 */
#include "quorlan/onboarding_records.h"

#include <gtest/gtest.h>

namespace quorlan {
namespace {

// Everything derives from the tag, so records with different tags differ in each field but held
// texts stay as given. Tag 3 gives creator seed 3, requester seed 4 and sent_at 1,700,000,003.
AwaitedAcceptance sample(std::uint8_t tag, bool accepted, std::vector<std::string> held) {
  Identity creator = identity_from_seed(Bytes(32, tag));
  Identity requester = identity_from_seed(Bytes(32, tag + 1));
  CreatedInvite c = create_invite_from(creator, Bytes(32, tag), Bytes(64, tag), Bytes(32, tag));
  auto req = request_with_invite_from(requester, c.invite, Bytes(32, tag), Bytes(32, tag));
  return AwaitedAcceptance{c.invite.copy(), req->request, 1'700'000'000ULL + tag, accepted, std::move(held)};
}

TEST(OnboardingRecords, AwaitedRequestsRoundTripAndRejectWhatDoesNotParseExactly) {
  std::vector<AwaitedAcceptance> records;
  records.push_back(sample(3, false, {}));
  // The explicit length 10 counts the newline and the final 0x01 byte. With the empty text before
  // it, this shows that held texts are length-delimited and may contain control characters.
  records.push_back(sample(5, true, {"hello", "", std::string("two\nlines\x01", 10)}));
  SecretBytes pt = serialize_awaited(records);
  auto back = parse_awaited(pt.view());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*back)[i].invite, records[i].invite);
    EXPECT_EQ((*back)[i].request, records[i].request);
    EXPECT_EQ((*back)[i].sent_at, records[i].sent_at);
    EXPECT_EQ((*back)[i].accepted, records[i].accepted);
    EXPECT_EQ((*back)[i].held, records[i].held);
  }
  EXPECT_TRUE(parse_awaited(Bytes{0x01}));  // no records

  Bytes whole(pt.view().begin(), pt.view().end());
  Bytes truncated(whole.begin(), whole.end() - 1);
  Bytes trailing = whole;
  trailing.push_back(0);
  Bytes other_version = whole;
  other_version[0] = 0x02;
  Bytes bad_flag = whole;
  // Skips the version byte, the invite, the request and the 8-byte sent_at to land on the first
  // record's accepted flag, where 2 is neither false nor true.
  bad_flag[1 + kInviteSize + kFriendRequestSize + 8] = 2;
  for (const Bytes& bad : {Bytes{}, truncated, trailing, other_version, bad_flag}) EXPECT_FALSE(parse_awaited(bad));
}

TEST(OnboardingRecords, SettingsHoldOnePrintableRelayAddress) {
  for (std::string relay : {"", "127.0.0.1:7777", "relay.example:443", "[::1]:9000", "hôte:1"}) {
    auto back = parse_settings(serialize_settings({relay}));
    ASSERT_TRUE(back) << relay;
    EXPECT_EQ(back->relay, relay);
  }
  Bytes good = serialize_settings({"a:1"});
  // The serializer writes such text without complaint; refusing control characters and invalid
  // UTF-8 is the parser's job.
  Bytes control = serialize_settings({"a:\n"});
  Bytes not_utf8 = serialize_settings({"a:\xff"});
  Bytes long_count = good;
  // The count now claims 4 bytes while only the 3 of "a:1" follow.
  long_count[1] = 4;
  Bytes trailing = good;
  trailing.push_back('x');
  for (const Bytes& bad : {Bytes{}, Bytes{0x01}, control, not_utf8, long_count, trailing}) {
    EXPECT_FALSE(parse_settings(bad));
  }
}

TEST(OnboardingRecords, SettingsKeepTheLiveChatSwitchAndPort) {
  // Off with no port stays in the first form, byte for byte what earlier versions wrote and read.
  EXPECT_EQ(serialize_settings({"a:1", false, 0}), (Bytes{0x01, 3, 'a', ':', '1'}));
  struct Case {
    ProfileSettings s;
    Bytes wire;
  };
  // Form 2 appends a flag byte and a big-endian port to the relay: 0x1f90 becomes 1f 90, and 40000
  // becomes 9c 40.
  const Case cases[] = {
      {{"a:1", true, 0x1f90}, {0x02, 3, 'a', ':', '1', 1, 0x1f, 0x90}},
      {{"", false, 40000}, {0x02, 0, 0, 0x9c, 0x40}},  // switched off later: the port is kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_settings(c.s), c.wire);
    auto back = parse_settings(c.wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->relay, c.s.relay);
    EXPECT_EQ(back->live, c.s.live);
    EXPECT_EQ(back->live_port, c.s.live_port);
  }
  auto old = parse_settings(Bytes{0x01, 3, 'a', ':', '1'});
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->live);
  EXPECT_EQ(old->live_port, 0);
  const Bytes bad_flag{0x02, 0, 2, 0, 1};
  const Bytes short_port{0x02, 0, 1, 0};
  const Bytes trailing{0x02, 0, 1, 0, 1, 0};
  // Version 1 ends after the relay text, so a flag and port behind it count as trailing bytes.
  const Bytes live_in_old_form{0x01, 0, 1, 0, 1};
  for (const Bytes& bad : {bad_flag, short_port, trailing, live_in_old_form}) EXPECT_FALSE(parse_settings(bad));
}

}  // namespace
}  // namespace quorlan
