/*
 * Checks two stored plaintext formats by serializing, parsing back and comparing, then by damaging
 * good bytes in one place at a time. Awaited acceptances are a version byte followed by records up
 * to the end of the input, so the version alone is a valid empty list. Settings carry a single
 * relay address with its length in front, so there the version alone is refused. In both formats
 * one bad or surplus byte fails the whole parse.
 */
#include "quorlan/onboarding_records.h"

#include <gtest/gtest.h>

namespace quorlan {
namespace {

// All key material derives from tag, so samples are reproducible. Tags 3 and 5 seed identities 3,
// 4 and 5, 6, which keeps all four distinct.
AwaitedAcceptance sample(std::uint8_t tag, bool accepted, std::vector<std::string> held) {
  Identity creator = identity_from_seed(Bytes(32, tag));
  Identity requester = identity_from_seed(Bytes(32, tag + 1));
  CreatedInvite c = create_invite_from(creator, Bytes(32, tag), Bytes(64, tag), Bytes(32, tag));
  auto req = request_with_invite_from(requester, c.invite, Bytes(32, tag), Bytes(32, tag));
  return AwaitedAcceptance{c.invite, req->request, 1'700'000'000ULL + tag, accepted, std::move(held)};
}

TEST(OnboardingRecords, AwaitedRequestsRoundTripAndRejectWhatDoesNotParseExactly) {
  std::vector<AwaitedAcceptance> records;
  records.push_back(sample(3, false, {}));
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
  // Skips the version, invite, request and 8-byte sent_at to land on the first record's accepted
  // flag, where 2 is neither false nor true.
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
  Bytes control = serialize_settings({"a:\n"});
  Bytes not_utf8 = serialize_settings({"a:\xff"});
  Bytes long_count = good;
  // Byte 1 belongs to the length, so it now claims more than the three bytes of "a:1".
  long_count[1] = 4;
  Bytes trailing = good;
  trailing.push_back('x');
  for (const Bytes& bad : {Bytes{}, Bytes{0x01}, control, not_utf8, long_count, trailing}) {
    EXPECT_FALSE(parse_settings(bad));
  }
}

}  // namespace
}  // namespace quorlan
