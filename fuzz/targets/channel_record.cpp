// Fuzz entry: the offline channel record parser (all or nothing), with a fixed root, fixed
// identities and a fixed clock. What parses serialises to a record that parses to the same
// channel and serialises to the same bytes again; it is never longer than the input (expired
// prekeys and repeated identifiers only drop out), and equal to it when nothing dropped out and
// every delivered flag was written as 0 or 1 with the prekeys in identifier order.
#include "common/async.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

OfflineChannel parse_or_die(ByteView record) {
  auto c = parse_channel_record(record, pairwise_root(), OwnKey(receiver_identity().public_key),
                                ContactKey(sender_identity().public_key), kNow);
  FUZZ_CHECK(c);
  return std::move(*c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  auto c = parse_channel_record(in, pairwise_root(), OwnKey(receiver_identity().public_key),
                                ContactKey(sender_identity().public_key), kNow);
  if (!c) return 0;
  FUZZ_CHECK(size >= kChannelRecordMinSize && in[0] == kChannelRecordVersion);
  FUZZ_CHECK(c->outbox.size() <= kOutboxLimit && c->receiving.prekeys.size() <= kPrekeyStoreLimit);
  for (const auto& [id, s] : c->receiving.prekeys) FUZZ_CHECK(s.expires_at > kNow && s.prekey_id == id);

  // The envelope keys come from the root and the identities, never from the record.
  static const OfflineChannel fresh =
      fresh_channel(pairwise_root(), OwnKey(receiver_identity().public_key), ContactKey(sender_identity().public_key));
  FUZZ_CHECK(c->sending.envelope_key == fresh.sending.envelope_key);
  FUZZ_CHECK(c->receiving.envelope_key == fresh.receiving.envelope_key);
  FUZZ_CHECK(c->receiving.skipped_keys.empty());

  SecretBytes once = serialize_channel_record(*c);
  FUZZ_CHECK(once.size() <= size);
  OfflineChannel again = parse_or_die(once.view());
  SecretBytes twice = serialize_channel_record(again);
  FUZZ_CHECK(Bytes(once.view().begin(), once.view().end()) == Bytes(twice.view().begin(), twice.view().end()));

  // Canonical input: re-encodes byte for byte.
  const std::uint32_t k = get_u32be(in.subspan(81, 4));
  bool canonical = k == c->receiving.prekeys.size();
  if (canonical) {
    std::size_t pos = 85 + std::size_t{k} * kStoredPrekeySize;
    for (std::size_t i = 1; i < k && canonical; ++i) {
      ByteView prev = in.subspan(85 + (i - 1) * kStoredPrekeySize, kPrekeyIdSize);
      ByteView cur = in.subspan(85 + i * kStoredPrekeySize, kPrekeyIdSize);
      canonical = std::lexicographical_compare(prev.begin(), prev.end(), cur.begin(), cur.end());
    }
    pos += 4;
    for (std::size_t i = 0; i < c->outbox.size() && canonical; ++i) {
      canonical = in[pos + 8] <= 1;
      pos += 13 + get_u32be(in.subspan(pos + 9, 4));
    }
  }
  if (canonical) FUZZ_CHECK(once.size() == size && std::equal(in.begin(), in.end(), once.view().begin()));
  return 0;
}
