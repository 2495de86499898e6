// Channel record, version 1 (all integers unsigned big-endian):
//
//   version(1) = 0x01
//   sending chain_key(32)   sending counter(8)
//   receiving chain_key(32) receiving counter(8)
//   k(4)  k × stored prekey (2456 each, identifier order)          k <= 512
//   e(4)  e × ( number(8) delivered(1) length(4) envelope(length) ) e <= 256, length <= 65536
//
// The record ends exactly after the last entry. A delivered byte other than 0x00 reads as true.
#include "quorlan/channel_record.h"

#include "quorlan/reader.h"

namespace quorlan {

// Builds an offline channel from its root and the two parties' keys, and converts its changing
// state to and from the version 1 record. A stored record carries chain keys, counters, prekeys
// and outbox; parsing first rebuilds a fresh channel from the same root and keys, then lays the
// stored values over it. Expired prekeys are purged last, so a loaded channel reflects the
// caller's clock.
OfflineChannel fresh_channel(ByteView root, OwnKey own, ContactKey contact) {
  ChannelSides sides = init_sides(root, own, contact);
  OfflineChannel c;
  c.sending = std::move(sides.sending);
  c.receiving = std::move(sides.receiving);
  return c;
}

SecretBytes serialize_channel_record(const OfflineChannel& channel) {
  std::size_t size = kChannelRecordMinSize + 4 + channel.receiving.prekeys.size() * kStoredPrekeySize;
  // 13 is the fixed part of an outbox entry: number 8, delivered 1, length 4.
  for (const auto& e : channel.outbox) size += 13 + e.envelope.size();
  Bytes out;
  // Reserving before the first append matters for secrecy: a growing vector would free old buffers
  // that still hold chain keys, and the wipe in SecretBytes::take reaches just the final one.
  out.reserve(size);
  out.push_back(kChannelRecordVersion);
  append(out, channel.sending.chain.chain_key.view());
  put_u64be(out, channel.sending.chain.counter);
  append(out, channel.receiving.chain.chain_key.view());
  put_u64be(out, channel.receiving.chain.counter);
  put_u32be(out, static_cast<std::uint32_t>(channel.receiving.prekeys.size()));
  for (const auto& [id, secret] : channel.receiving.prekeys) put_stored_prekey(out, secret);
  put_u32be(out, static_cast<std::uint32_t>(channel.outbox.size()));
  for (const auto& e : channel.outbox) {
    put_u64be(out, e.number);
    out.push_back(e.delivered ? 0x01 : 0x00);
    put_u32be(out, static_cast<std::uint32_t>(e.envelope.size()));
    append(out, e.envelope);
  }
  return SecretBytes::take(out);
}

std::optional<OfflineChannel> parse_channel_record(ByteView record, ByteView root, OwnKey own, ContactKey contact,
                                                   std::uint64_t now) {
  // The dereferences below are unchecked and rely on this test, so the minimum must cover at least
  // 81 bytes: version 1, then two chain keys of 32 with counters of 8.
  if (record.size() < kChannelRecordMinSize) return std::nullopt;
  Reader r(record);
  if (r.u8() != kChannelRecordVersion) return std::nullopt;
  OfflineChannel c = fresh_channel(root, own, contact);
  c.sending.chain.chain_key = Key32(*r.bytes(32));
  c.sending.chain.counter = *r.u64be();
  c.receiving.chain.chain_key = Key32(*r.bytes(32));
  c.receiving.chain.counter = *r.u64be();

  auto k = r.u32be();
  // Counts are checked against their limits before they drive a loop or a reservation, so a
  // corrupt count cannot ask for a huge allocation.
  if (!k || *k > kPrekeyStoreLimit) return std::nullopt;
  for (std::uint32_t i = 0; i < *k; ++i) {
    auto secret = read_stored_prekey(r);
    if (!secret) return std::nullopt;
    c.receiving.prekeys.insert(std::move(*secret));
  }

  auto e = r.u32be();
  if (!e || *e > kOutboxLimit) return std::nullopt;
  c.outbox.reserve(*e);
  for (std::uint32_t i = 0; i < *e; ++i) {
    auto number = r.u64be();
    auto delivered = r.u8();
    auto length = r.u32be();
    if (!number || !delivered || !length || *length > kChannelEnvelopeLimit) return std::nullopt;
    auto body = r.bytes(*length);
    if (!body) return std::nullopt;
    c.outbox.push_back(OutboxEntry{Bytes(body->begin(), body->end()), *number, *delivered != 0x00});
  }
  // Leftover bytes reject the whole record; no partly filled channel is ever returned.
  if (!r.expect_end()) return std::nullopt;

  purge_expired(c.receiving.prekeys, now);
  return c;
}

}  // namespace quorlan
