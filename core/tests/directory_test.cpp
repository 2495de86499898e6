/*
 * Checks how a publisher's addresses are signed, encrypted and filed for one contact, and how a
 * reader picks a usable record from what it finds. Records are sealed under a root shared with
 * that contact, at a location that changes with the hour slot, and opened with the same root and
 * the publisher's public identity. One group of helpers goes through the real encoder, another
 * builds bodies by hand so that malformed ones can still be correctly signed and encrypted. Fixed
 * seeds, roots and times make every blob repeatable. The last tests move from opening one blob to
 * choosing among several by issue time, expiry and slot.
 */
#include "quorlan/directory.h"

#include <gtest/gtest.h>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The seed is fixed, so signatures and keys are the same in each run. The static keeps one
// instance, which the default arguments below can refer to.
const Identity& publisher() {
  static const Identity id = identity_from_seed(filled(32, 0x11));
  return id;
}
const Identity& stranger() {
  static const Identity id = identity_from_seed(filled(32, 0x33));
  return id;
}

const Bytes kRootA(32, 0xA1);  // shared by the publisher with contact A
const Bytes kRootB(32, 0xB2);  // shared by the publisher with contact B
constexpr std::uint64_t kIssued = 1'800'000'000;
// 1,800,000,000 / 3600 is exactly 500000, so kIssued is the first second of its slot.
constexpr std::uint64_t kSlot = kIssued / 3600;

std::vector<DirectoryAddress> two_addresses() {
  return {{AddressKind::Onion, "exampleonionaddress.onion"}, {AddressKind::Direct, "127.0.0.1:7000"}};
}

// A failed seal is reported here and gives an empty blob, so the calling test goes on without
// reading a missing result.
Bytes seal(ByteView root, const std::vector<DirectoryAddress>& addresses, std::uint64_t issued = kIssued,
           std::uint64_t expires = kIssued + kDirectoryLifetimeSeconds, const Identity& by = publisher()) {
  auto s = seal_directory_record(root, by, issued, expires, addresses, kSlot);
  EXPECT_TRUE(s);
  return s ? s->blob : Bytes{};
}

// Signs any body with `signer` and seals it under the key of (root, key_owner), bypassing the
// encoder's checks: what a hostile or broken publisher could deposit.
Bytes seal_raw_body(ByteView body, const Identity& signer = publisher(), ByteView root = kRootA,
                    const PublicIdentity& key_owner = publisher().public_key) {
  // The plaintext is the body followed by its signature. The signature covers
  // directory_signed_message(body), which puts a label in front, and not the bare body.
  Bytes plain(body.begin(), body.end());
  append(plain, sign_message(signer, directory_signed_message(body)));
  Key32 key = directory_key(root, key_owner);
  Nonce n = directory_nonce(key, kSlot, kIssued);
  // The nonce goes in front of the ciphertext in the clear, where the reader expects it.
  Bytes blob(n.begin(), n.end());
  append(blob, aead_encrypt(key.view(), n, as_bytes(labels::kDirRecordAd), plain));
  return blob;
}

// Builds the fixed 50 bytes of a body: version 1, identity 32, two times of 8 each and the count
// 1. The count is only written down, so a test can make it disagree with the entries it adds.
Bytes body_with(const PublicIdentity& identity, std::uint8_t version, std::uint8_t count) {
  Bytes b{version};
  append(b, identity);
  put_u64be(b, kIssued);
  put_u64be(b, kIssued + kDirectoryLifetimeSeconds);
  b.push_back(count);
  return b;
}
// The length argument overrides the length field alone, so an entry can claim more or fewer bytes
// than it carries.
void add_entry(Bytes& body, std::uint8_t kind, ByteView text, std::optional<std::uint16_t> length = std::nullopt) {
  body.push_back(kind);
  put_u16be(body, length.value_or(static_cast<std::uint16_t>(text.size())));
  append(body, text);
}

TEST(Directory, SealOpenRoundTrip) {
  auto sealed =
      seal_directory_record(kRootA, publisher(), kIssued, kIssued + kDirectoryLifetimeSeconds, two_addresses(), kSlot);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->location, directory_location(kRootA, publisher().public_key, kSlot));
  auto rec = open_directory_record(kRootA, publisher().public_key, sealed->blob);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->identity, publisher().public_key);
  EXPECT_EQ(rec->issued, kIssued);
  // 604800 seconds are seven days.
  EXPECT_EQ(rec->expires, kIssued + 604800);
  EXPECT_EQ(rec->addresses, two_addresses());
  // Sealing is deterministic: the nonce comes from the slot and the issued time.
  EXPECT_EQ(seal(kRootA, two_addresses()), sealed->blob);
}

TEST(Directory, SealWithGivenNonceCarriesItAndOpens) {
  // Two publishes in one second under one key: only the nonce the reader takes from the blob
  // tells them apart, so each copy must carry its own.
  Nonce n1{}, n2{};
  n1.fill(0x01);
  n2.fill(0x02);
  // Root, identity, slot and issued time are equal for both records, so a derived nonce would be
  // equal too, and two different plaintexts would be encrypted under one key and nonce.
  auto first = seal_directory_record_from(kRootA, publisher(), kIssued, kIssued + 10, two_addresses(), kSlot, n1);
  auto second = seal_directory_record_from(kRootA, publisher(), kIssued, kIssued + 10, {}, kSlot, n2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->location, second->location);
  EXPECT_TRUE(same(ByteView(first->blob).first(kNonceSize), n1));
  EXPECT_TRUE(same(ByteView(second->blob).first(kNonceSize), n2));
  auto a = open_directory_record(kRootA, publisher().public_key, first->blob);
  auto b = open_directory_record(kRootA, publisher().public_key, second->blob);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->addresses, two_addresses());
  EXPECT_TRUE(b->addresses.empty());
}

TEST(Directory, KnownLayout) {
  const PublicIdentity& P = publisher().public_key;
  Bytes blob = seal(kRootA, two_addresses());
  Bytes key_msg;
  append(key_msg, labels::kDirKey);
  append(key_msg, P);
  // The root is the HMAC key and the message is a label followed by the identity. The location
  // uses the same pattern with another label and the slot as eight big-endian bytes, so it changes
  // each hour while the key does not.
  EXPECT_EQ(directory_key(kRootA, P).array(), hmac_sha256(kRootA, key_msg));
  Bytes loc_msg;
  append(loc_msg, labels::kDirLoc);
  append(loc_msg, P);
  put_u64be(loc_msg, kSlot);
  EXPECT_EQ(directory_location(kRootA, P, kSlot).bytes(), hmac_sha256(kRootA, loc_msg));
  EXPECT_NE(directory_location(kRootA, P, kSlot), directory_location(kRootA, P, kSlot - 1));
  EXPECT_NE(directory_location(kRootA, P, kSlot), directory_location(kRootA, stranger().public_key, kSlot));
  Key32 key = directory_key(kRootA, P);
  Bytes nonce_msg;
  append(nonce_msg, labels::kDirNonce);
  put_u64be(nonce_msg, kSlot);
  put_u64be(nonce_msg, kIssued);
  // The nonce is the first 12 bytes of an HMAC under the record key, not under the root.
  Digest nonce_mac = hmac_sha256(key.view(), nonce_msg);
  EXPECT_TRUE(same(ByteView(blob).first(12), ByteView(nonce_mac).first(12)));

  auto plain =
      aead_decrypt(key.view(), ByteView(blob).first(12), as_bytes(labels::kDirRecordAd), ByteView(blob).subspan(12));
  ASSERT_TRUE(plain);
  ByteView pt(*plain);
  const std::string onion = "exampleonionaddress.onion", direct = "127.0.0.1:7000";
  // 50 fixed bytes, 3 + 25 for the onion entry, 3 + 14 for the direct one and 64 of signature make
  // 159.
  ASSERT_EQ(pt.size(), 50 + 3 + onion.size() + 3 + direct.size() + 64);
  // Offsets in the plaintext: version at 0, identity at 1 to 32, issued at 33, expires at 41,
  // count at 49, first entry at 50. An entry is a kind byte, a two-byte length and the text.
  EXPECT_EQ(pt[0], 1);
  EXPECT_TRUE(same(pt.subspan(1, 32), P));
  EXPECT_EQ(get_u64be(pt.subspan(33)), kIssued);
  EXPECT_EQ(get_u64be(pt.subspan(41)), kIssued + 604800);
  EXPECT_EQ(pt[49], 2);
  EXPECT_EQ(pt[50], 1);
  EXPECT_EQ(pt[51], 0);
  EXPECT_EQ(pt[52], onion.size());
  EXPECT_EQ(to_string(pt.subspan(53, onion.size())), onion);
  // The second entry starts at 53 + 25 = 78, and its kind byte is 2 for Direct.
  EXPECT_EQ(pt[53 + onion.size()], 2);
  // The signature is the last 64 bytes, so the body is what remains before it.
  ByteView body = pt.first(pt.size() - 64);
  Bytes signed_msg = directory_signed_message(body);
  EXPECT_EQ(to_string(ByteView(signed_msg).first(21)), labels::kDirRecord);
  EXPECT_TRUE(verify_signature(P, signed_msg, pt.last(64)));

  // The smallest sealed record has no address.
  EXPECT_EQ(seal(kRootA, {}).size(), kSealedDirectoryMinSize);
  // Nonce 12, body without entries 50, signature 64 and tag 16 add up to 142.
  EXPECT_EQ(kSealedDirectoryMinSize, 142u);
}

TEST(Directory, SealingBounds) {
  auto addresses = [](std::size_t count, std::size_t length) {
    return std::vector<DirectoryAddress>(count, {AddressKind::Direct, std::string(length, 'a')});
  };
  struct Case {
    const char* name;
    std::vector<DirectoryAddress> addresses;
    std::string_view error;  // empty: sealed, and opens to the same list
  } cases[] = {
      {"no address", {}, ""},
      {"8 addresses", addresses(8, 20), ""},
      {"9 addresses", addresses(9, 20), kErrRecordBounds},
      {"address of 256 bytes", addresses(1, 256), ""},
      {"address of 257 bytes", addresses(1, 257), kErrRecordBounds},
      {"8 addresses of 256 bytes", addresses(8, 256), ""},
      {"empty address text", addresses(1, 0), ""},
      {"address not UTF-8", {{AddressKind::Onion, "bad\xFF"}}, kErrAddressNotUtf8},
  };
  // The rows sit on both sides of each limit: 8 addresses and 256 bytes are accepted, 9 and 257
  // refused. An empty list and an empty text are both valid.
  for (const auto& c : cases) {
    auto s = seal_directory_record(kRootA, publisher(), kIssued, kIssued + 1, c.addresses, kSlot);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(s) << c.name;
    auto rec = open_directory_record(kRootA, publisher().public_key, s->blob);
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(rec->addresses, c.addresses) << c.name;
  }
}

TEST(Directory, OpenRefusesForeignAndMalformedRecords) {
  const PublicIdentity& P = publisher().public_key;
  Bytes good = seal(kRootA, two_addresses());
  // A correct body built by the raw helper has to open first. Otherwise the refusals below could
  // come from the helper itself and not from the defect each row adds.
  ASSERT_TRUE(open_directory_record(kRootA, P,
                                    seal_raw_body(*encode_directory_body({P, kIssued, kIssued + 1, two_addresses()}))));

  Bytes flipped = good;
  // Byte 40 lies behind the 12-byte nonce, inside the ciphertext, so authentication fails.
  flipped[40] ^= 1;
  Bytes nine = body_with(P, 1, 9);
  // Nine real entries match the count of nine, which leaves the limit as the only reason to
  // refuse.
  for (int i = 0; i < 9; ++i) add_entry(nine, 2, as_bytes("x"));
  Bytes long_text = body_with(P, 1, 1);
  add_entry(long_text, 1, filled(257, 'a'));
  Bytes kind0 = body_with(P, 1, 1), kind3 = body_with(P, 1, 1);
  add_entry(kind0, 0, as_bytes("x"));
  add_entry(kind3, 3, as_bytes("x"));
  Bytes bad_utf8 = body_with(P, 1, 1);
  // C0 80 is an overlong form, which strict UTF-8 forbids.
  add_entry(bad_utf8, 2, Bytes{0xC0, 0x80});
  Bytes trailing = body_with(P, 1, 1);
  add_entry(trailing, 2, as_bytes("x"));
  // The extra byte is added before signing, so the signature covers it and only the check for the
  // end of the body can notice.
  trailing.push_back(0);
  Bytes overrun = body_with(P, 1, 1);
  // The entry claims 3 bytes and the body ends after 2.
  add_entry(overrun, 2, as_bytes("xy"), 3);
  Bytes missing_entry = body_with(P, 1, 2);
  add_entry(missing_entry, 2, as_bytes("x"));
  Bytes short_body = body_with(P, 1, 0);
  // Two bytes off the 50 remove the count and the last byte of the expiry time.
  short_body.pop_back();
  short_body.pop_back();

  // root and expected are what the reader opens with. The first two rows change those and leave
  // the blob intact.
  struct Case {
    const char* name;
    ByteView root;
    PublicIdentity expected;
    Bytes blob;
  } cases[] = {
      {"copied into another contact's location", kRootB, P, good},
      {"for another publisher", kRootA, stranger().public_key, good},
      {"published by another identity for this root", kRootA, P,
       seal(kRootA, two_addresses(), kIssued, kIssued + 1, stranger())},
      {"identity field names someone else", kRootA, P, seal_raw_body(body_with(stranger().public_key, 1, 0))},
      {"signed by someone else", kRootA, P, seal_raw_body(body_with(P, 1, 0), stranger())},
      {"one byte flipped", kRootA, P, flipped},
      {"75 bytes", kRootA, P, Bytes(good.begin(), good.begin() + 75)},
      {"last byte cut", kRootA, P, Bytes(good.begin(), good.end() - 1)},
      {"version 2", kRootA, P, seal_raw_body(body_with(P, 2, 0))},
      {"9 addresses", kRootA, P, seal_raw_body(nine)},
      {"address of 257 bytes", kRootA, P, seal_raw_body(long_text)},
      {"kind 0", kRootA, P, seal_raw_body(kind0)},
      {"kind 3", kRootA, P, seal_raw_body(kind3)},
      {"address not UTF-8", kRootA, P, seal_raw_body(bad_utf8)},
      {"byte after the last entry", kRootA, P, seal_raw_body(trailing)},
      {"length beyond the body", kRootA, P, seal_raw_body(overrun)},
      {"fewer entries than counted", kRootA, P, seal_raw_body(missing_entry)},
      {"body of 48 bytes", kRootA, P, seal_raw_body(short_body)},
      {"no body at all", kRootA, P, seal_raw_body({})},
  };
  // Where a row's body is malformed but signed by the publisher, decryption and signature both
  // succeed, so the refusal has to come from parsing the body.
  for (const auto& c : cases) EXPECT_FALSE(open_directory_record(c.root, c.expected, c.blob)) << c.name;

  // The reader takes the nonce from the blob: a blob under another nonce still opens.
  Bytes body = *encode_directory_body({P, kIssued, kIssued + 1, {}});
  // The plaintext is put together by hand here because seal_raw_body always derives its nonce.
  Bytes plain = body;
  append(plain, sign_message(publisher(), directory_signed_message(body)));
  Key32 key = directory_key(kRootA, P);
  Nonce n = to_array<12>(filled(12, 9));
  Bytes other_nonce(n.begin(), n.end());
  append(other_nonce, aead_encrypt(key.view(), n, as_bytes(labels::kDirRecordAd), plain));
  EXPECT_TRUE(open_directory_record(kRootA, P, other_nonce));
}

TEST(Directory, NewestCurrentRecordWins) {
  const PublicIdentity& P = publisher().public_key;
  const std::uint64_t now = 1000;
  // The times are small numbers chosen around now = 1000. Only the order of issued and the
  // comparison of expires with now matter in this test.
  auto at = [&](std::uint64_t issued, std::uint64_t expires, std::string addr) {
    return seal(kRootA, {{AddressKind::Direct, std::move(addr)}}, issued, expires);
  };
  auto newest = [&](std::vector<Bytes> blobs) { return newest_directory_record(kRootA, P, blobs, now); };

  auto r = newest({at(100, 5000, "a"), at(200, 5000, "b")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addresses[0].text, "b");
  // The answer doesn't depend on input order, and 200 zero bytes are skipped without ending the
  // search. The record issued at 300 would be newest, but a record whose expiry equals now has
  // already expired.
  r = newest({at(200, 5000, "b"), at(100, 5000, "a"), filled(200, 0), at(300, now, "expired")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addresses[0].text, "b");
  // On equal issue times the earlier one in the list is kept.
  r = newest({at(200, 5000, "first"), at(200, 5000, "second")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addresses[0].text, "first");
  r = newest({at(100, now + 1, "just current")});
  ASSERT_TRUE(r);
  // None of these counts: the first expires at now, the second is sealed under another root and
  // the third is empty.
  EXPECT_FALSE(newest({at(100, now, "expires now"), seal(kRootB, {}), Bytes{}}));
  EXPECT_FALSE(newest({}));
  // r still holds the record that expires at 1001, so it is current at 1000 and no longer at 1001.
  EXPECT_TRUE(directory_record_current(*r, now));
  EXPECT_FALSE(directory_record_current(*r, now + 1));
}

TEST(Directory, OnlyRecordsIssuedInTheirHourAreCurrentThere) {
  const PublicIdentity& P = publisher().public_key;
  // With this slot, start is 1,800,000,000 and end 1,800,003,600.
  const std::uint64_t start = kSlot * 3600;
  const std::uint64_t end = start + 3600;
  // A record belongs to a slot from 300 seconds before its start up to, but not including, 300
  // seconds after its end. Here that is 1,799,999,700 to 1,800,003,899, and the rows test both
  // edges from each side.
  const struct {
    std::uint64_t issued;
    bool of_slot;
  } cases[] = {
      {start, true},        {end - 1, true},    {start - 300, true},
      {end + 299, true},                                                    // clocks up to five minutes apart
      {start - 301, false}, {end + 300, false}, {start - 5 * 3600, false},  // five hours old, served as this hour's
  };
  for (const auto& c : cases) {
    DirectoryRecord r{P, c.issued, c.issued + kDirectoryLifetimeSeconds, two_addresses()};
    EXPECT_EQ(directory_record_of_slot(r, kSlot), c.of_slot) << static_cast<std::int64_t>(c.issued - start);
  }

  // Sorting what one location holds: the newest record of the hour is taken, older hours' records
  // are set apart as stale even when newer, expired ones and foreign blobs are left out.
  auto at = [&](std::uint64_t issued, std::string addr, std::uint64_t lifetime = kDirectoryLifetimeSeconds) {
    // The blobs all use the nonce and slot defaults of seal, so only the issued time inside the
    // record tells which hour it is from.
    return seal(kRootA, {{AddressKind::Direct, std::move(addr)}}, issued, issued + lifetime);
  };
  // Half past the hour. "copied" is five hours old but lives seven days, so it is unexpired and
  // merely stale. "expired" ended at start - 3600 and is dropped. "ahead" was issued 400 seconds
  // after the end, beyond the 300 allowed, and counts as stale although it is newer than the rest.
  const std::uint64_t now = start + 1800;
  const std::vector<Bytes> blobs{
      at(start - 5 * 3600, "copied"), at(start + 10, "early"),           at(start + 20, "late"),
      at(end + 400, "ahead"),         at(start - 7200, "expired", 3600), seal(kRootB, {})};
  DirectorySlotRecords sorted = directory_records_of_slot(kRootA, P, blobs, now, kSlot);
  ASSERT_TRUE(sorted.newest);
  EXPECT_EQ(sorted.newest->addresses[0].text, "late");
  // "early" appears in neither result: it belongs to the slot, so it isn't stale, and "late" is
  // newer. The stale records keep their input order.
  ASSERT_EQ(sorted.stale.size(), 2u);
  EXPECT_EQ(sorted.stale[0].addresses[0].text, "copied");
  EXPECT_EQ(sorted.stale[1].addresses[0].text, "ahead");
  // A stale record is never promoted to newest, even when it is the only one there.
  EXPECT_FALSE(directory_records_of_slot(kRootA, P, std::vector<Bytes>{blobs[0]}, now, kSlot).newest);
}

}  // namespace
}  // namespace quorlan
