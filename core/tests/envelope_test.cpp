/*
 * Checks the envelopes that carry messages between two contacts who share a root. An envelope has
 * two layers: an outer encryption under a fixed envelope key for its direction, which hides a
 * padded plaintext, and inside it a chain message under a key that changes with each message. The
 * tests seal on one side and open on the other, and also build outer layers by hand to reach
 * faults inside. Sealing advances the sender's chain, so the order of seal calls sets the message
 * numbers. Many checks compare the chain key, counter, skipped keys and prekeys before and after a
 * refused call, since a refusal must change none of them.
 */
#include "quorlan/envelope.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "quorlan/channel_record.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// The two identity keys of a pair have their own types: a call that swaps them, or passes plain
// bytes, does not compile.
static_assert(std::is_invocable_v<decltype(&init_sides), ByteView, OwnKey, ContactKey>);
static_assert(!std::is_invocable_v<decltype(&init_sides), ByteView, ContactKey, OwnKey>);
static_assert(!std::is_invocable_v<decltype(&init_sides), ByteView, ByteView, ByteView>);
static_assert(!std::is_invocable_v<decltype(&fresh_channel), ByteView, ContactKey, OwnKey>);
std::string text(const SecretBytes& s) { return to_string(s.view()); }

// Two contacts A and B with a shared root; A sends, B receives.
struct Pair {
  Identity a = identity_from_seed(filled(32, 0xA1));
  Identity b = identity_from_seed(filled(32, 0xB2));
  Bytes root = filled(32, 0x5C);
  // Both sides are built from the members above, which are initialised in the order they are
  // declared, so a, b and root have to stay in front of them.
  ChannelSides at_a = init_sides(root, OwnKey(a.public_key), ContactKey(b.public_key));
  ChannelSides at_b = init_sides(root, OwnKey(b.public_key), ContactKey(a.public_key));

  SendingSide& sender() { return at_a.sending; }
  ReceivingSide& receiver() { return at_b.receiving; }
  // Each call uses up the next number of the sending chain, whether or not the envelope is ever
  // opened.
  Bytes seal(std::string_view msg, const PrekeyBundle* bundle = nullptr) {
    auto s = seal_envelope(sender(), as_bytes(msg), bundle);
    EXPECT_TRUE(s);
    return s->bytes;
  }
  // B publishes a prekey for A.
  PrekeyBundle prekey(std::uint8_t tag) {
    // The tag fills the identifier and the key material, so different tags give different,
    // repeatable prekeys. The secret half goes into the receiver's store and the returned bundle
    // is what the sender uses.
    return generate_prekey_from(receiver().prekeys, b, filled(16, tag), filled(32, tag), filled(64, tag), 1u << 30);
  }
};

// Encrypts an arbitrary envelope plaintext under the sender's envelope key, as number n.
Bytes raw_envelope(const SendingSide& side, std::uint64_t n, ByteView padded) {
  // The number is used three times: as the clear first 8 bytes, as associated data and as input to
  // the nonce. The side is const, so its chain doesn't move.
  ByteArray<8> n8 = u64be(n);
  Bytes out(n8.begin(), n8.end());
  append(out, aead_encrypt(side.envelope_key.view(), labelled_nonce(side.envelope_key.view(), labels::kEnvNonce, {n8}),
                           n8, padded));
  return out;
}

Bytes open_padded(const ReceivingSide& side, ByteView env) {
  // Removes only the outer layer, so the padding can be inspected while the chain message stays
  // encrypted. The result is dereferenced unchecked, so pass only envelopes that are known to
  // open.
  return *aead_decrypt(side.envelope_key.view(),
                       labelled_nonce(side.envelope_key.view(), labels::kEnvNonce, {env.first(8)}), env.first(8),
                       env.subspan(8));
}

TEST(Envelope, BothEndsDeriveMatchingChainsKeysAndLocations) {
  Pair p;
  // What A sends with is what B receives with, and the reverse. The two directions share no chain
  // key, so both ends can send without using the same keys.
  EXPECT_EQ(p.at_a.sending.chain.chain_key, p.at_b.receiving.chain.chain_key);
  EXPECT_EQ(p.at_a.sending.envelope_key, p.at_b.receiving.envelope_key);
  EXPECT_EQ(p.at_b.sending.chain.chain_key, p.at_a.receiving.chain.chain_key);
  EXPECT_EQ(p.at_b.sending.envelope_key, p.at_a.receiving.envelope_key);
  EXPECT_NE(p.at_a.sending.chain.chain_key, p.at_a.receiving.chain.chain_key);
  EXPECT_NE(p.at_a.sending.envelope_key, p.at_a.sending.chain.chain_key);

  Bytes msg;
  append(msg, labels::kAsyncChainInit);
  append(msg, p.a.public_key);
  // The starting chain key is an HMAC under the root over a label and the public key of the side
  // that sends.
  EXPECT_EQ(p.at_a.sending.chain.chain_key.array(), hmac_sha256(p.root, msg));

  Bytes loc;
  append(loc, labels::kMbxLoc);
  append(loc, p.a.public_key);
  put_u64be(loc, 123456);
  EXPECT_EQ(mailbox_location(p.root, p.a.public_key, 123456), hmac_sha256(p.root, loc));
  EXPECT_NE(mailbox_location(p.root, p.a.public_key, 123456), mailbox_location(p.root, p.b.public_key, 123456));
}

TEST(Envelope, SizesAndPadding) {
  Pair p;
  PrekeyBundle bundle = p.prekey(1);
  struct Case {
    std::size_t plaintext;
    bool prekey;
    std::uint32_t L;
    std::size_t envelope;
  } cases[] = {
      {100, false, 126, 280},
      {100, true, 1262, 1304},
      {226, false, 252, 280},  // 4 + L = 256: no padding
      {227, false, 253, 536},
  };
  // L is the plaintext plus 26: a flag byte, 9 bytes of version and number, and a 16-byte tag. A
  // prekey adds 1136. 4 + L is rounded up to a multiple of 256, then the number and outer tag add
  // 24. So 227 gives L = 253, 257 is padded to 512, and the envelope has 536 bytes.
  for (const auto& c : cases) {
    auto s = seal_envelope(p.sender(), filled(c.plaintext, 'x'), c.prekey ? &bundle : nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bytes.size(), c.envelope) << c.plaintext << " " << c.prekey;
    EXPECT_EQ(envelope_size(c.plaintext, c.prekey), c.envelope);
    Bytes padded = open_padded(p.receiver(), s->bytes);
    EXPECT_EQ(get_u32be(padded), c.L);
    EXPECT_EQ(padded[4], c.prekey ? 1 : 0);
  }
  // 4 + 26 + 65250 is 65280, or 255 blocks of 256. One more byte would need 65536 padded bytes and
  // an envelope of 65560. The limit with a prekey is lower by its 1136 bytes.
  EXPECT_EQ(max_envelope_plaintext(false), 65250u);
  EXPECT_EQ(max_envelope_plaintext(true), 64114u);
}

// Known answers computed with an independent implementation of the key schedule and layouts
// (Python hmac/hashlib and a ChaCha20-Poly1305 library). Round trips alone would not notice two
// labels of the per-message schedule trading places; these would.
TEST(Envelope, EnvelopesWithoutPrekeyMatchKnownAnswers) {
  const Bytes root = filled(32, 0x5C);
  // The identities are plain filled bytes rather than keys made from a seed, so the expected
  // values depend only on the key schedule and the layouts.
  const PublicIdentity own = *PublicIdentity::from(filled(32, 0xA1)), contact = *PublicIdentity::from(filled(32, 0xB2));
  ChannelSides s = init_sides(root, OwnKey(own), ContactKey(contact));
  auto e0 = seal_envelope(s.sending, as_bytes("hello offline"), nullptr);
  // The second envelope also pins the step from one chain key to the next, which the first alone
  // would not cover.
  auto e1 = seal_envelope(s.sending, as_bytes("second"), nullptr);
  ASSERT_TRUE(e0 && e1);
  ASSERT_EQ(e0->bytes.size(), 280u);
  // The first 8 bytes are message number 0 in the clear, and the ciphertext starts after them.
  EXPECT_EQ(to_hex(ByteView(e0->bytes).first(24)), "00000000000000005ab2da7b71b571b03398f5d81e0faead");
  EXPECT_EQ(to_hex(sha256(e0->bytes)), "86f057f3a57394b76cf81f40e125381a876f26988b4e2be577a1f422416a88ae");
  EXPECT_EQ(to_hex(sha256(e1->bytes)), "a81d4a038984ac196b8116d93a25e2d5b5c089069e72c9a94ee95a9ad642447a");
  EXPECT_EQ(to_hex(mailbox_location(root, own, 123456)),
            "2682cdd4da5f4e0ac49e5be8c048b365942fd489cf07618066732152acb4c838");
  // The sending chain key after two messages.
  EXPECT_EQ(to_hex(s.sending.chain.chain_key.view()),
            "0b01f9951d6547e3492bae01f436e70394f6451e0cb46f2b0c13847b4791bc05");
}

TEST(Envelope, TooLongPlaintextIsRefusedBeforeSealing) {
  Pair p;
  PrekeyBundle bundle = p.prekey(1);
  for (bool with_prekey : {false, true}) {
    const PrekeyBundle* b = with_prekey ? &bundle : nullptr;
    std::size_t max = max_envelope_plaintext(with_prekey);
    Key32 before = p.sender().chain.chain_key.copy();
    std::uint64_t counter = p.sender().chain.counter;
    // The length has to be checked before the chain moves. Otherwise a refused message would use
    // up a number that the receiver never sees.
    EXPECT_FALSE(seal_envelope(p.sender(), filled(max + 1, 'x'), b));
    EXPECT_EQ(p.sender().chain.chain_key, before);
    EXPECT_EQ(p.sender().chain.counter, counter);
    auto s = seal_envelope(p.sender(), filled(max, 'x'), b);
    ASSERT_TRUE(s);
    EXPECT_LE(s->bytes.size(), kEnvelopeMaxSize);
  }
}

TEST(Envelope, OutOfOrderWithinOneRunAndRepeat) {
  Pair p;
  Bytes e0 = p.seal("zero"), e1 = p.seal("one"), e2 = p.seal("two");
  EXPECT_EQ(get_u64be(e2), 2u);
  // Opening number 2 first makes the receiver derive the keys of 0 and 1 on the way and store
  // them, hence two skipped keys.
  auto r2 = open_envelope(p.receiver(), e2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(text(*r2), "two");
  EXPECT_EQ(p.receiver().skipped_keys.size(), 2u);
  auto r0 = open_envelope(p.receiver(), e0);
  ASSERT_TRUE(r0);
  EXPECT_EQ(text(*r0), "zero");
  auto r1 = open_envelope(p.receiver(), e1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(text(*r1), "one");
  EXPECT_TRUE(p.receiver().skipped_keys.empty());
  // A message key is removed once used, both from the skipped keys and at the head of the chain,
  // so a repeated envelope finds none.
  EXPECT_EQ(open_envelope(p.receiver(), e0).error(), AsyncError::MessageKeyUnavailable);
  EXPECT_EQ(open_envelope(p.receiver(), e2).error(), AsyncError::MessageKeyUnavailable);
}

TEST(Envelope, SkipLimitIs2000) {
  Pair p;
  Bytes e2000, e2001;
  for (int i = 0; i <= 2001; ++i) {
    Bytes e = p.seal("m");
    if (i == 2000) e2000 = e;
    if (i == 2001) e2001 = e;
  }
  // A fresh receiver stands at 0, so number 2001 would mean skipping 2001 keys and number 2000
  // exactly 2000. The refusal leaves it at 0, which lets the same side open e2000 next and end at
  // 2001.
  ReceivingSide fresh = init_sides(p.root, OwnKey(p.b.public_key), ContactKey(p.a.public_key)).receiving;
  EXPECT_EQ(open_envelope(fresh, e2001).error(), AsyncError::TooFarAhead);
  EXPECT_EQ(fresh.chain.counter, 0u);
  ASSERT_TRUE(open_envelope(fresh, e2000));
  EXPECT_EQ(fresh.skipped_keys.size(), 2000u);
  EXPECT_EQ(fresh.chain.counter, 2001u);
}

TEST(Envelope, FailuresLeaveTheReceivingSideUnchanged) {
  Pair p;
  Bytes e0 = p.seal("zero");
  Bytes e1 = p.seal("one");
  Bytes tampered = e1;
  tampered[20] ^= 0x01;
  Key32 before = p.receiver().chain.chain_key.copy();
  EXPECT_EQ(open_envelope(p.receiver(), tampered).error(), AsyncError::BadEnvelope);
  Bytes renumbered = e1;
  // Byte 7 is the low byte of the number, so 1 becomes 5. The outer layer authenticates the
  // number, and the envelope fails before any chain key is derived for it.
  renumbered[7] = 5;
  EXPECT_EQ(open_envelope(p.receiver(), renumbered).error(), AsyncError::BadEnvelope);
  EXPECT_EQ(p.receiver().chain.chain_key, before);
  EXPECT_EQ(p.receiver().chain.counter, 0u);
  EXPECT_TRUE(p.receiver().skipped_keys.empty());
  ASSERT_TRUE(open_envelope(p.receiver(), e1));
  ASSERT_TRUE(open_envelope(p.receiver(), e0));

  // Right envelope key, wrong chain key: the chain message does not authenticate.
  SendingSide stranger = p.sender().copy();
  // Only the chain key is replaced, so the outer layer opens and the inner one fails. That is why
  // the error is DecryptFailed and not BadEnvelope.
  stranger.chain.chain_key = Key32(filled(32, 0x77));
  auto s = seal_envelope(stranger, as_bytes("x"), nullptr);
  ASSERT_TRUE(s);
  Key32 now_key = p.receiver().chain.chain_key.copy();
  EXPECT_EQ(open_envelope(p.receiver(), s->bytes).error(), AsyncError::DecryptFailed);
  EXPECT_EQ(p.receiver().chain.chain_key, now_key);
  // Numbers 0 and 1 were opened above, so the counter stays at 2.
  EXPECT_EQ(p.receiver().chain.counter, 2u);
}

TEST(Envelope, MalformedEnvelopePlaintexts) {
  Pair p;
  // L is written as given, whatever the size of inner, and zeros fill the rest up to total.
  auto framed = [](std::uint32_t L, ByteView inner, std::size_t total) {
    Bytes b;
    put_u32be(b, L);
    append(b, inner);
    b.resize(total, 0);
    return b;
  };
  // This takes number 0 from the sender's chain, so the outer envelopes below are numbered 0 as
  // well.
  Bytes chain_msg = chain_encrypt(p.sender().chain, as_bytes("hi"));  // number 0
  Bytes inner0{0x00};
  append(inner0, chain_msg);
  Bytes bad_version = inner0;
  // Index 0 is the prekey flag, so index 1 is the first byte of the chain message, its version.
  bad_version[1] = 0x02;

  // Faults in the outer layer or the framing give BadEnvelope, faults in the chain message
  // MalformedMessage. L = 253 ends at 257 of 256 bytes. L = 1136 with flag 1 is one short, as the
  // flag and the bundle need 1137. The chain message of 8 bytes can't hold its 9 bytes of version
  // and number.
  struct Case {
    const char* name;
    Bytes envelope;
    AsyncError want;
  } cases[] = {
      {"7 bytes", filled(7, 0), AsyncError::BadEnvelope},
      {"65537 bytes", filled(65537, 0), AsyncError::BadEnvelope},
      {"8 bytes", filled(8, 0), AsyncError::BadEnvelope},
      {"under 4 bytes", raw_envelope(p.sender(), 0, filled(3, 0)), AsyncError::BadEnvelope},
      {"L = 0", raw_envelope(p.sender(), 0, framed(0, {}, 256)), AsyncError::BadEnvelope},
      {"L one past the end", raw_envelope(p.sender(), 0, framed(253, inner0, 256)), AsyncError::BadEnvelope},
      {"flag 2", raw_envelope(p.sender(), 0, framed(1, Bytes{0x02}, 256)), AsyncError::BadEnvelope},
      {"flag 1 with L = 1136", raw_envelope(p.sender(), 0, framed(1136, Bytes{0x01}, 1280)), AsyncError::BadEnvelope},
      {"chain message version 2",
       raw_envelope(p.sender(), 0, framed(static_cast<std::uint32_t>(bad_version.size()), bad_version, 256)),
       AsyncError::MalformedMessage},
      {"chain message of 8 bytes", raw_envelope(p.sender(), 0, framed(9, Bytes{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}, 256)),
       AsyncError::MalformedMessage},
  };
  // The rows share one receiver. None of them may move it, or the valid message number 0 at the
  // end would not open.
  for (const auto& c : cases) {
    auto r = open_envelope(p.receiver(), c.envelope);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << async_error_name(r.error());
  }
  // Padding after 4 + L is ignored whatever it holds.
  Bytes padded = framed(static_cast<std::uint32_t>(inner0.size()), inner0, 256);
  padded.back() = 0xEE;
  auto ok = open_envelope(p.receiver(), raw_envelope(p.sender(), 0, padded));
  ASSERT_TRUE(ok);
  EXPECT_EQ(text(*ok), "hi");
}

TEST(Envelope, PrekeyEnvelopeOpensOnlyAtTheCounterAndConsumesItsPrekey) {
  Pair p;
  PrekeyBundle bundle = p.prekey(1);
  // A second prekey stays in the store, so the test can tell that opening removes the used one and
  // no other.
  p.prekey(2);
  Bytes e0 = p.seal("before");
  Bytes e1 = p.seal("with prekey", &bundle);
  Bytes e2 = p.seal("after");

  // Message 1 carries the mix-in for number 1; with 0 still unread the receiver is at counter 0.
  EXPECT_EQ(open_envelope(p.receiver(), e1).error(), AsyncError::DecryptFailed);
  // The failed attempt must not consume the prekey, because the same envelope is opened
  // successfully once number 0 has been read.
  EXPECT_EQ(p.receiver().prekeys.size(), 2u);
  EXPECT_EQ(p.receiver().chain.counter, 0u);

  ASSERT_TRUE(open_envelope(p.receiver(), e0));
  // Taken at counter 1, before the prekey is mixed in, to work out below what the next chain key
  // would have been without it.
  Key32 unmixed_next = p.receiver().chain.chain_key.copy();
  std::optional<ConsumedPrekey> consumed;
  auto r1 = open_envelope(p.receiver(), e1, &consumed);
  ASSERT_TRUE(r1);
  EXPECT_EQ(text(*r1), "with prekey");
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->prekey_id, bundle.prekey_id);
  EXPECT_EQ(consumed->expires_at, 1u << 30);
  EXPECT_EQ(p.receiver().prekeys.size(), 1u);
  EXPECT_FALSE(p.receiver().prekeys.find(bundle.prekey_id));
  // Without the mix-in, the chain key after message 1 would be the plain successor.
  AsyncChain plain;
  plain.chain_key = unmixed_next.copy();
  (void)chain_encrypt(plain, as_bytes(""));
  // chain_encrypt moved the plain chain on by one step, so both keys stand after message 1. They
  // differ because the mix-in goes into the chain itself and not just into that message.
  EXPECT_NE(p.receiver().chain.chain_key, plain.chain_key);

  // Cleared so that a value left from the previous call can't be taken for one set by an envelope
  // without a prekey.
  consumed.reset();
  auto r2 = open_envelope(p.receiver(), e2, &consumed);
  ASSERT_TRUE(r2);
  EXPECT_FALSE(consumed);
  // Sender and receiver have both mixed in the prekey, so later messages without one still agree.
  EXPECT_EQ(text(*r2), "after");

  // The consumed identifier is gone for any further envelope; an unknown one was never there.
  Bytes again = p.seal("again", &bundle);
  EXPECT_EQ(open_envelope(p.receiver(), again).error(), AsyncError::PrekeyNotFound);
  PrekeyStore elsewhere;
  PrekeyBundle foreign = generate_prekey_from(elsewhere, p.b, filled(16, 9), filled(32, 9), filled(64, 9), 1u << 30);
  // This is number 4 while the receiver stands at 3, yet the error is PrekeyNotFound: the
  // identifier is looked up before the chain message is decrypted.
  EXPECT_EQ(open_envelope(p.receiver(), p.seal("x", &foreign)).error(), AsyncError::PrekeyNotFound);
  EXPECT_EQ(p.receiver().prekeys.size(), 1u);
}

// A closed sending chain seals nothing, and leaves the side as it was.
TEST(Envelope, ClosedSendingChainRefusesToSeal) {
  Pair p;
  PrekeyBundle bundle = p.prekey(1);
  close_sending(p.sender());
  EXPECT_TRUE(sending_closed(p.sender()));
  EXPECT_FALSE(seal_envelope(p.sender(), as_bytes("x"), nullptr));
  EXPECT_FALSE(seal_envelope(p.sender(), as_bytes("x"), &bundle));
  // Closing is recorded in the chain itself, as a special counter value and a default key in place
  // of the old one. The refused calls leave both as they are.
  EXPECT_EQ(p.sender().chain.counter, kClosedChainCounter);
  EXPECT_EQ(p.sender().chain.chain_key, Key32());
  // A newly made sending side must not look closed.
  EXPECT_FALSE(sending_closed(init_sides(p.root, OwnKey(p.a.public_key), ContactKey(p.b.public_key)).sending));
}

}  // namespace
}  // namespace quorlan
