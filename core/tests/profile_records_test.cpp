// Contact list and history plaintexts: exact layouts, round trips, the all-or-nothing parsers,
// history file-name sanitising and the UTC timestamp text.
#include <gtest/gtest.h>

#include "quorlan/profile_records.h"
#include "test_vectors.h"

namespace quorlan {
namespace {

using test::hex;

// An absent root leaves pairwise_root empty, which is a different state from a root of zero bytes.
// The name is taken as given, so tests can build contacts whose names cannot be saved.
Contact make_contact(std::string name, std::uint8_t key_byte, bool verified, std::optional<std::uint8_t> root) {
  Contact c;
  c.name = std::move(name);
  c.identity_key = *PublicIdentity::from(Bytes(32, key_byte));
  c.verified = verified;
  if (root) {
    ByteArray<32> r;
    r.fill(*root);
    c.pairwise_root = PairwiseRoot(r);
  }
  return c;
}

// One record: u16be n, name, key(32), verified, has_root, [root(32)].
Bytes record(std::string_view name, std::uint8_t key_byte, std::uint8_t verified, std::uint8_t has_root,
             std::optional<std::uint8_t> root = std::nullopt) {
  // Built by hand, independently of the serializer, so that a layout change made in both
  // serializer and parser still shows up.
  Bytes out;
  put_u16be(out, static_cast<std::uint16_t>(name.size()));
  append(out, name);
  out.insert(out.end(), 32, key_byte);
  out.push_back(verified);
  out.push_back(has_root);
  if (root) out.insert(out.end(), 32, *root);
  return out;
}

TEST(Contacts, SerialisedLayoutInByteOrderOfNames) {
  ContactMap map;
  for (const auto& c :
       {make_contact("bob", 2, true, std::nullopt), make_contact("alice", 1, false, 0x77),
        make_contact("Zed", 3, false, std::nullopt), make_contact("\xC3\xA9mile", 4, false, std::nullopt),
        make_contact("ab", 5, false, std::nullopt)}) {
    // Elements of an initializer list are const and cannot be moved from, hence the explicit copy.
    map.emplace(c.name, c.copy());
  }
  Bytes expected{0x01};
  append(expected, record("Zed", 3, 0, 0));  // 'Z' (0x5a) sorts before lowercase
  append(expected, record("ab", 5, 0, 0));   // shorter first on a common prefix
  append(expected, record("alice", 1, 0, 1, 0x77));
  append(expected, record("bob", 2, 1, 0));
  append(expected, record("\xC3\xA9mile", 4, 0, 0));  // a byte above 0x7f sorts last
  EXPECT_EQ(to_hex(serialize_contacts(map)), to_hex(expected));

  auto back = parse_contacts(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, map);
  // An empty list is still one version byte; zero bytes do not parse as a contact list.
  EXPECT_EQ(to_hex(serialize_contacts(ContactMap{})), "01");
}

TEST(Contacts, NameTooLongForItsLengthFieldDoesNotSpoilTheList) {
  ContactMap map;
  for (const auto& c :
       {make_contact(std::string(0xFFFF, 'm'), 1, false, std::nullopt),
        make_contact(std::string(0x10000, 'n'), 2, false, std::nullopt), make_contact("o", 3, true, 4)}) {
    map.emplace(c.name, c.copy());
  }
  auto back = parse_contacts(serialize_contacts(map));
  ASSERT_TRUE(back.has_value());
  // The length field is 16 bits, so 65535 bytes fit and 65536 do not. The oversized contact is
  // left out while its neighbours survive; a wrapped length of 0 would instead make the parser
  // misread everything after it.
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(back->count(std::string(0xFFFF, 'm')), 1u);
  EXPECT_EQ(back->at("o"), map.at("o"));
}

TEST(Contacts, ParserAcceptsAndRejects) {
  Bytes good = {0x01};
  append(good, record("a", 1, 1, 1, 9));
  struct Case {
    const char* what;
    Bytes plaintext;
    bool ok;
  };
  // Takes the base by value, so each case damages its own copy and no_root stays intact for the
  // others.
  auto with = [](Bytes base, std::size_t at, std::uint8_t v) {
    base[at] = v;
    return base;
  };
  Bytes one = {0x01};
  Bytes no_root = one;
  append(no_root, record("a", 1, 0, 0));
  // Version 1, length 2, name 1 and key 32 put the verified flag at index 36 and has_root at 37.
  const std::size_t verified_at = 1 + 2 + 1 + 32;
  Bytes bad_utf8 = one;
  // 0xC3 opens a two-byte character that never gets its second byte. The pair C0 AF below is '/'
  // spelled in two bytes, which UTF-8 forbids.
  append(bad_utf8, record("\xC3", 1, 0, 0));
  Bytes overlong = one;
  append(overlong, record("\xC0\xAF", 1, 0, 0));
  Bytes trailing = good;
  trailing.push_back(0);
  // The two records share a name but differ in key and verified flag, so the result shows which
  // one won.
  Bytes duplicate = one;
  append(duplicate, record("a", 1, 0, 0));
  append(duplicate, record("a", 2, 1, 0));

  const Case cases[] = {
      {"version byte alone", one, true},
      {"one record with root", good, true},
      {"one record without root", no_root, true},
      {"later duplicate replaces", duplicate, true},
      {"empty plaintext", {}, false},
      {"version 0", {0x00}, false},
      {"version 2", {0x02}, false},
      {"verified 2", with(no_root, verified_at, 2), false},
      {"has_root 2", with(no_root, verified_at + 1, 2), false},
      {"trailing byte", trailing, false},
      {"invalid UTF-8 name", bad_utf8, false},
      {"overlong UTF-8 name", overlong, false},
      {"one length byte", {0x01, 0x00}, false},
      {"name longer than data", {0x01, 0x00, 0x05, 'a'}, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_contacts(c.plaintext);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.what;
  }
  // Every truncation of a valid list with a record fails.
  for (std::size_t n = 2; n < good.size(); ++n) {
    EXPECT_FALSE(parse_contacts(ByteView(good).first(n))) << "truncated to " << n;
  }
  EXPECT_TRUE(parse_contacts({one})->empty());
  auto dup = parse_contacts(duplicate);
  ASSERT_EQ(dup->size(), 1u);
  EXPECT_TRUE(dup->at("a").verified);
  EXPECT_EQ(dup->at("a").identity_key[0], 2);
}

TEST(History, LayoutAndRoundTrip) {
  std::vector<LogEntry> entries = {
      {Direction::Sent, 0x0102030405060708ULL, "hi"},
      {Direction::Received, 0, ""},
      {Direction::Received, 1767323045678ULL,
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x91\x8B"},
  };
  Bytes pt = serialize_log(entries);
  // An entry is direction 1, timestamp 8, length 4 and then the text, so "hi" makes 15 bytes. The
  // empty entry after it takes 13, starting at 15.
  EXPECT_EQ(to_hex(ByteView(pt).first(15)),
            "00"
            "0102030405060708"
            "00000002"
            "6869");
  EXPECT_EQ(to_hex(ByteView(pt).subspan(15, 13)),
            "01"
            "0000000000000000"
            "00000000");
  auto back = parse_log(pt);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, entries);
  // Unlike the contact list, a log has no version byte, so no entries means no bytes. This lets
  // entries be concatenated freely.
  EXPECT_TRUE(serialize_log({}).empty());
  auto empty = parse_log({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(History, ParserRejectsDamage) {
  Bytes pt = serialize_log({{Direction::Sent, 5, "abc"}, {Direction::Received, 6, "de"}});
  for (std::size_t n = 1; n < pt.size(); ++n) {
    // 1 + 8 + 4 + 3 bytes of "abc" end the first entry at 16. With no entry count in the format, a
    // cut there cannot be told from a shorter log.
    if (n == 16) continue;  // the end of the first entry is a valid log of one entry
    EXPECT_FALSE(parse_log(ByteView(pt).first(n))) << "truncated to " << n;
  }
  EXPECT_EQ(parse_log(ByteView(pt).first(16))->size(), 1u);
  Bytes bad_dir = pt;
  bad_dir[0] = 2;
  EXPECT_FALSE(parse_log(bad_dir));
  Bytes bad_text = pt;
  // Index 13 is the first text byte, after the 13 header bytes; 0xFF occurs nowhere in valid
  // UTF-8.
  bad_text[13] = 0xFF;
  EXPECT_FALSE(parse_log(bad_text));
  Bytes trailing = pt;
  trailing.push_back(0);
  EXPECT_FALSE(parse_log(trailing));
  // A length that runs past the end, even far past it, fails cleanly.
  Bytes huge =
      hex(std::string_view("00"
                           "0000000000000001"
                           "ffffffff"
                           "41"));
  // The length claims 4294967295 bytes and one follows, so it has to be compared with what remains
  // before it is used for reading or allocating.
  EXPECT_FALSE(parse_log(huge));
}

TEST(SanitizeName, OneUnderscorePerCharacter) {
  // Underscores count characters, not bytes: the four-byte emoji and '!' give two. In "[::1]:9000"
  // the first three characters become "___" and "]:" becomes "__". The mapping is not reversible,
  // since "a.b" and "a_b" end up the same.
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "alice"},
      {"a.b", "a_b"},
      {"a_b", "a_b"},
      {"Zo\xC3\xAB", "Zo_"},
      {"0001 0203 0405 0607", "0001_0203_0405_0607"},
      {"127.0.0.1:9000", "127_0_0_1_9000"},
      {"[::1]:9000", "___1__9000"},
      {"\xF0\x9F\x91\x8B!", "__"},
      {"\xE2\x9A\x93x", "_x"},
      {"../../etc/passwd", "______etc_passwd"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

TEST(FormatUtc, CalendarAndPadding) {
  // Input is in milliseconds and the fraction is dropped, not rounded, so 999 is still second 0
  // and the 678 in 1767323045678 vanishes. The two 2100 cases lie one second apart and step from
  // 28 February straight to 1 March.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {999, "1970-01-01 00:00:00 UTC"},
      {1767323045678ULL, "2026-01-02 03:04:05 UTC"},
      {951782400000ULL, "2000-02-29 00:00:00 UTC"},   // leap day of a century leap year
      {4107542399000ULL, "2100-02-28 23:59:59 UTC"},  // 2100 is not a leap year
      {4107542400000ULL, "2100-03-01 00:00:00 UTC"},
      {253402300799000ULL, "9999-12-31 23:59:59 UTC"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_utc(ms), text) << ms;
  // The largest timestamp still formats without overflow.
  EXPECT_FALSE(format_utc(UINT64_MAX).empty());
}

}  // namespace
}  // namespace quorlan
