/*
 * Checks that a channel record survives serializing and parsing, and that the parser refuses a
 * record as a whole when a limit or its framing is broken. The round trip starts from a real
 * channel with a sealed envelope and two prekeys. The limit cases instead use RawRecord, which
 * lays the bytes out by hand and so can build records that break the rules. Both go through parse,
 * which fixes the root and the two identities, so a test varies only the record and the clock.
 */
#include "quorlan/channel_record.h"

#include <gtest/gtest.h>

namespace quorlan {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

const Bytes kRoot = filled(32, 0x5C);
const Identity kOwn = identity_from_seed(filled(32, 0xA1));
const Identity kContact = identity_from_seed(filled(32, 0xB2));

// The default clock of 0 keeps the stored prekeys of raw records from expiring.
std::optional<OfflineChannel> parse(ByteView record, std::uint64_t now = 0) {
  return parse_channel_record(record, kRoot, OwnKey(kOwn.public_key), ContactKey(kContact.public_key), now);
}

// A raw record: version, two chains, k stored prekeys, then the given outbox entries.
struct RawRecord {
  std::uint8_t version = 0x01;
  std::uint32_t prekeys = 0;
  std::vector<std::size_t> entry_sizes;
  std::size_t trailing = 0;

  Bytes build() const {
    Bytes b{version};
    append(b, filled(32, 1));
    put_u64be(b, 7);
    append(b, filled(32, 2));
    put_u64be(b, 9);
    put_u32be(b, prekeys);
    for (std::uint32_t i = 0; i < prekeys; ++i) {
      Bytes one(kStoredPrekeySize, 0);
      ByteArray<8> id = u64be(i);  // distinct identifiers
      std::copy(id.begin(), id.end(), one.begin());
      // Offset 16 follows the 16-byte identifier and is the top byte of the big-endian expiry.
      one[16] = 0xFF;  // far-future expiry
      append(b, one);
    }
    put_u32be(b, static_cast<std::uint32_t>(entry_sizes.size()));
    for (std::size_t i = 0; i < entry_sizes.size(); ++i) {
      put_u64be(b, i);
      b.push_back(0);
      put_u32be(b, static_cast<std::uint32_t>(entry_sizes[i]));
      append(b, filled(entry_sizes[i], 0xE0));
    }
    append(b, filled(trailing, 0));
    return b;
  }
};

TEST(ChannelRecord, RoundTripRecomputesEnvelopeKeysAndPurgesExpired) {
  OfflineChannel c = fresh_channel(kRoot, OwnKey(kOwn.public_key), ContactKey(kContact.public_key));
  auto s = seal_envelope(c.sending, as_bytes("hello"), nullptr);
  ASSERT_TRUE(s);
  c.outbox.push_back({s->bytes, s->number, false});
  c.outbox.push_back({filled(3, 0xAB), 42, false});
  generate_prekey_from(c.receiving.prekeys, kOwn, filled(16, 0x20), filled(32, 1), filled(64, 1), 1000);
  generate_prekey_from(c.receiving.prekeys, kOwn, filled(16, 0x10), filled(32, 2), filled(64, 2), 2000);
  c.receiving.chain.counter = 5;

  SecretBytes record = serialize_channel_record(c);
  // 85 is version 1, two chains of 32 + 8 each, and the prekey count 4. The next 4 is the outbox
  // count, and each entry adds 13 bytes (number 8, delivered 1, length 4) before its envelope.
  ASSERT_EQ(record.size(), 85 + 2 * kStoredPrekeySize + 4 + 2 * 13 + s->bytes.size() + 3);
  // The prekey with identifier 0x20 was added first, yet the one with 0x10 is written first. Index
  // 89 lies inside that first identifier, whose bytes are all 0x10.
  EXPECT_EQ(record[85 + 4], 0x10);  // identifier order

  auto back = parse(record.view(), 1000);  // the first prekey expires exactly now
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sending.chain.chain_key, c.sending.chain.chain_key);
  EXPECT_EQ(back->sending.chain.counter, 1u);
  EXPECT_EQ(back->receiving.chain.counter, 5u);
  EXPECT_EQ(back->sending.envelope_key, c.sending.envelope_key);
  EXPECT_EQ(back->receiving.envelope_key, c.receiving.envelope_key);
  ASSERT_EQ(back->receiving.prekeys.size(), 1u);
  EXPECT_EQ(back->receiving.prekeys.begin()->first[0], 0x10);
  ASSERT_EQ(back->outbox.size(), 2u);
  EXPECT_EQ(back->outbox[0].envelope, s->bytes);
  EXPECT_EQ(back->outbox[1].number, 42u);
  EXPECT_FALSE(back->outbox[1].delivered);
}

TEST(ChannelRecord, LimitsAndFramingAreAllOrNothing) {
  struct Case {
    const char* name;
    RawRecord raw;
    bool ok;
  } cases[] = {
      {"empty channel", {}, true},
      {"512 prekeys", {.prekeys = 512}, true},
      {"513 prekeys", {.prekeys = 513}, false},
      {"256 entries", {.entry_sizes = std::vector<std::size_t>(256, 1)}, true},
      {"257 entries", {.entry_sizes = std::vector<std::size_t>(257, 1)}, false},
      {"65536-byte entry", {.entry_sizes = {65536}}, true},
      {"65537-byte entry", {.entry_sizes = {65537}}, false},
      {"version 2", {.version = 0x02}, false},
      {"trailing byte", {.trailing = 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.raw.build()).has_value(), c.ok) << c.name;

  Bytes good = RawRecord{.prekeys = 1, .entry_sizes = {5}}.build();
  // The cuts fall inside the prekey count, right after it, inside the first prekey's identifier,
  // and one byte before the end of the outbox entry.
  for (std::size_t cut : {std::size_t{84}, std::size_t{85}, std::size_t{100}, good.size() - 1}) {
    EXPECT_FALSE(parse(ByteView(good).first(cut))) << "cut at " << cut;
  }
  // A delivered byte other than 0 reads as true.
  Bytes marked = RawRecord{.entry_sizes = {5}}.build();
  // With no prekeys the outbox count starts at 85 and the entry at 89; its 8-byte number puts the
  // delivered byte at 97.
  marked[85 + 4 + 8] = 0x07;
  auto m = parse(marked);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->outbox[0].delivered);
}

}  // namespace
}  // namespace quorlan
