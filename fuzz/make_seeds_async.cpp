// Seeds for the offline-channel entries: sealed prekey bundles, prekey headers, envelope
// operation streams and channel records, all made from the shared fixtures.
#include "common/async.h"
#include "make_seeds.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan::fuzz {
namespace {

// Builds inputs that are valid or differ from a valid one in a chosen way, and hands them to the
// seed writer under an entry's name. write_async_seeds makes one pair and lends it as const to the
// three seed functions, so code that must advance a sending side works on a copy. Bundle inputs
// open with a selector byte, envelope inputs are operation streams, and header and record inputs
// are raw bytes.
Bytes bundle_plaintext(const PrekeyBundle& b) {
  Bytes p;
  // No length prefixes are written, so field order and width alone keep the fields apart.
  append(p, b.prekey_id);
  append(p, b.x25519_public);
  put_u64be(p, b.expires_at);
  append(p, b.signature);
  append(p, b.mlkem_public);
  return p;
}

void prekey_seeds(SeedWriter& w, const AsyncPair& pair) {
  Key32 seal_key = prekey_seal_key(pairwise_root(), receiver_identity().public_key);
  const PrekeyBundle& b = pair.bundles[0];
  w.write("prekey_bundle", Builder{}.u8(0).bytes(seal_bundle(seal_key, b)).out);
  w.write("prekey_bundle", Builder{}.u8(1).bytes(bundle_plaintext(b)).out);
  w.write("prekey_bundle", Builder{}.u8(0x81).bytes(bundle_plaintext(pair.bundles[1])).out);
  // Only the expiry changes; the copy keeps the signature of the original bundle.
  PrekeyBundle expired = b;
  expired.expires_at = kNow;
  w.write("prekey_bundle", Builder{}.u8(0x81).bytes(bundle_plaintext(expired)).out);
  Nonce nonce = labelled_nonce(seal_key.view(), labels::kPrekeyNonce, {b.prekey_id});
  w.write("prekey_bundle", Builder{}.u8(2).bytes(nonce).bytes(bundle_plaintext(b)).out);
  // Differs from the seed before it only in the nonce, which is zero instead of derived from the
  // prekey identifier.
  w.write("prekey_bundle", Builder{}.u8(2).bytes(Bytes(12, 0)).bytes(bundle_plaintext(b)).out);

  PrekeyEncapsulation e = encapsulate_to_bundle_from(b, pattern(1, 32), pattern(2, 32));
  Bytes h;
  put_prekey_header(h, e.header);
  w.write("prekey_header", h);
  h[0] ^= 0xFF;  // an identifier the store does not hold
  w.write("prekey_header", h);
}

void envelope_seeds(SeedWriter& w, const AsyncPair& pair) {
  // Emits a seal operation: "first" becomes 0, 5, the five letters, then the choice byte. The
  // length is a single byte, so a text over 255 bytes would wrap it and shift every later
  // operation.
  auto seal = [](Builder& b, std::string_view text, std::uint8_t choice) {
    b.u8(0).u8(static_cast<std::uint8_t>(text.size())).text(text).u8(choice);
  };
  {  // In order, then a replay.
    Builder b;
    seal(b, "first", 0xFF);
    b.u8(1).u8(0);
    seal(b, "second", 0xFF);
    // Index 1 is delivered twice; the second delivery is the replay.
    b.u8(1).u8(1).u8(1).u8(1);
    w.write("envelope", b.out);
  }
  {  // Out of order.
    Builder b;
    seal(b, "a", 0xFF);
    seal(b, "b", 0xFF);
    seal(b, "c", 0xFF);
    // Delivers indexes 2, 0, 1, so "c" arrives while "a" and "b" are still outstanding.
    b.u8(1).u8(2).u8(1).u8(0).u8(1).u8(1);
    w.write("envelope", b.out);
  }
  {  // With a prekey, delivered; then one altered.
    Builder b;
    seal(b, "with prekey", 1);
    b.u8(1).u8(0);
    seal(b, "after", 0xFF);
    b.u8(3).u8(1).u16(9).u8(0x40);
    // Delivers the unaltered message 1 after its altered form.
    b.u8(1).u8(1);
    w.write("envelope", b.out);
  }
  {  // A real envelope from elsewhere as a hostile one.
    SendingSide s = pair.sending.copy();
    auto env = seal_envelope_from(s, as_bytes("elsewhere"), nullptr, {}, {});
    // One flipped bit is enough to make the envelope differ from what was sealed.
    env->bytes[0] ^= 1;
    Builder b;
    b.u8(2).u16(static_cast<std::uint16_t>(env->bytes.size())).bytes(env->bytes);
    w.write("envelope", b.out);
  }
  {  // Inner layouts under the right envelope key: a real chain message behind a prekey header,
     // plain, and a zero length.
    SendingSide s = pair.sending.copy();
    PrekeyEncapsulation e = encapsulate_to_bundle_from(pair.bundles[2], pattern(3, 32), pattern(4, 32));
    Bytes chain_msg = chain_encrypt(s.chain, as_bytes("inner"));
    Bytes inner{0x01};
    put_prekey_header(inner, e.header);
    append(inner, chain_msg);
    Bytes padded;
    // The length counts the inner bytes before padding, which lets a reader tell content from the
    // zeros added next.
    put_u32be(padded, static_cast<std::uint32_t>(inner.size()));
    append(padded, inner);
    // Rounds up to a multiple of 256: 300 bytes become 512, while exactly 256 stay 256.
    padded.resize((padded.size() + 255) / 256 * 256, 0);
    Builder b;
    b.u8(4).u8(0).u16(static_cast<std::uint16_t>(padded.size())).bytes(padded);
    Bytes plain;
    put_u32be(plain, static_cast<std::uint32_t>(1 + chain_msg.size()));
    plain.push_back(0x00);
    append(plain, chain_msg);
    b.u8(4).u8(1).u16(static_cast<std::uint16_t>(plain.size())).bytes(plain);
    b.u8(4).u8(2).u16(8).bytes(Bytes(8, 0));
    w.write("envelope", b.out);
  }
}

void channel_seeds(SeedWriter& w, const AsyncPair& pair) {
  OfflineChannel c =
      fresh_channel(pairwise_root(), OwnKey(receiver_identity().public_key), ContactKey(sender_identity().public_key));
  w.write("channel_record", serialize_channel_record(c).view());
  c.receiving.prekeys = pair.receiving.prekeys.copy();
  SendingSide s = c.sending.copy();
  for (int i = 0; i < 2; ++i) {
    auto env = seal_envelope_from(s, as_bytes("queued"), nullptr, {}, {});
    // The first entry is flagged delivered and the second is not, so both flag values occur.
    c.outbox.push_back(OutboxEntry{env->bytes, env->number, i == 0});
  }
  // Puts the advanced side back, so the record's sending state matches the two messages in its
  // outbox.
  c.sending = std::move(s);
  w.write("channel_record", serialize_channel_record(c).view());
  // One prekey already expired by the entry's clock.
  PrekeyStore store;
  generate_prekey_from(store, receiver_identity(), pattern(0x01, 16), pattern(0x02, 32), pattern(0x03, 64), kNow);
  c.receiving.prekeys = std::move(store);
  // Keeps only the delivered entry; the sending state stays where two seals left it.
  c.outbox.resize(1);
  w.write("channel_record", serialize_channel_record(c).view());
}

}  // namespace

void write_async_seeds(SeedWriter& w) {
  AsyncPair pair = make_async_pair();
  prekey_seeds(w, pair);
  envelope_seeds(w, pair);
  channel_seeds(w, pair);
}

}  // namespace quorlan::fuzz
