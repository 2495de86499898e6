// SessionRatchet: initial state of each role, ordering, skipping bounds, tampering and the
// commit-on-success rule.
#include "quorlan/ratchet.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "quorlan/profile_records.h"
#include "quorlan/relay_request.h"

namespace quorlan {
namespace {

const ByteView kAd = as_bytes(labels::kChat);

// Keys of different roles do not convert into each other, implicitly or explicitly; each still
// reads as a plain key for the generic helpers.
template <class A, class B>
constexpr bool kApart = !std::is_convertible_v<A, B> && !std::is_constructible_v<B, A> &&
                        !std::is_convertible_v<B, A> && !std::is_constructible_v<A, B>;
static_assert(kApart<RootKey, ChainKey> && kApart<ChainKey, MessageKey> && kApart<RootKey, MessageKey>);
static_assert(kApart<RootKey, PairwiseRoot> && kApart<ChainKey, relay::RelayKey>);
static_assert(!std::is_convertible_v<Key32, ChainKey> && std::is_constructible_v<ChainKey, Key32>);
static_assert(std::is_convertible_v<const ChainKey&, const Key32&>);

TEST(KeyRoles, MovedFromRoleKeyIsWiped) {
  ChainKey ck(Key32(random_array<32>()));
  const ByteArray<32> value = ck.array();
  ChainKey moved(std::move(ck));
  EXPECT_EQ(moved.array(), value);
  EXPECT_EQ(ck.array(), ByteArray<32>{});  // NOLINT(bugprone-use-after-move): the wipe is the point
}

struct Pair {
  SessionRatchet initiator;
  SessionRatchet responder;
  X25519Public responder_hello_x{};
};

Pair make_pair() {
  Key32 ss(random_array<32>());
  auto responder_x = random_array<32>();
  X25519KeyPair rp = x25519_key_pair_from(responder_x);
  Pair p;
  p.responder_hello_x = rp.public_key;
  p.initiator = ratchet_init_initiator(ss, rp.public_key);
  p.responder = ratchet_init_responder(ss, std::move(rp));
  return p;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<Bytes> deliver(SessionRatchet& to, const RatchetMessage& m) {
  return ratchet_decrypt(to, m.header, kAd, m.ciphertext);
}

// A pair after the initiator's unlocking empty message, both able to send.
Pair unlocked_pair() {
  Pair p = make_pair();
  auto first = ratchet_encrypt(p.initiator, kAd, {});
  EXPECT_TRUE(deliver(p.responder, first).has_value());
  return p;
}

TEST(Ratchet, RolesStartAsDescribed) {
  Pair p = make_pair();
  EXPECT_TRUE(ratchet_can_send(p.initiator));
  EXPECT_FALSE(ratchet_can_send(p.responder));
  EXPECT_DEATH(ratchet_encrypt(p.responder, kAd, text("too soon")), "no sending chain yet");

  auto first = ratchet_encrypt(p.initiator, kAd, {});
  EXPECT_EQ(first.header.pn, 0u);
  EXPECT_EQ(first.header.n, 0u);
  EXPECT_NE(first.header.dh, p.responder_hello_x);
  EXPECT_EQ(first.ciphertext.size(), kTagSize);

  auto pt = deliver(p.responder, first);
  ASSERT_TRUE(pt.has_value());
  EXPECT_TRUE(pt->empty());
  ASSERT_TRUE(ratchet_can_send(p.responder));

  auto reply = ratchet_encrypt(p.responder, kAd, text("hi"));
  EXPECT_EQ(reply.header.pn, 0u);
  EXPECT_EQ(reply.header.n, 0u);
  EXPECT_NE(reply.header.dh, p.responder_hello_x);
  EXPECT_EQ(deliver(p.initiator, reply), text("hi"));
}

TEST(Ratchet, BackToBackMessagesShareKeyAndCount) {
  Pair p = unlocked_pair();
  auto a = ratchet_encrypt(p.initiator, kAd, text("a"));
  auto b = ratchet_encrypt(p.initiator, kAd, text("b"));
  EXPECT_EQ(a.header.dh, b.header.dh);
  EXPECT_EQ(a.header.pn, b.header.pn);
  EXPECT_EQ(a.header.n + 1, b.header.n);
}

TEST(Ratchet, AlternatingMessagesAlwaysCarryAnUnseenKey) {
  Pair p = unlocked_pair();
  std::vector<X25519Public> seen;
  for (int i = 0; i < 6; ++i) {
    SessionRatchet& from = (i % 2 == 0) ? p.responder : p.initiator;
    SessionRatchet& to = (i % 2 == 0) ? p.initiator : p.responder;
    auto m = ratchet_encrypt(from, kAd, text("turn"));
    for (const auto& k : seen) EXPECT_NE(k, m.header.dh);
    seen.push_back(m.header.dh);
    ASSERT_EQ(deliver(to, m), text("turn"));
  }
}

TEST(Ratchet, OutOfOrderWithinAChain) {
  Pair p = unlocked_pair();
  auto m0 = ratchet_encrypt(p.initiator, kAd, text("0"));
  auto m1 = ratchet_encrypt(p.initiator, kAd, text("1"));
  auto m2 = ratchet_encrypt(p.initiator, kAd, text("2"));
  EXPECT_EQ(deliver(p.responder, m0), text("0"));
  EXPECT_EQ(deliver(p.responder, m2), text("2"));
  EXPECT_TRUE(p.responder.skipped.contains({m1.header.dh, m1.header.n}));
  EXPECT_EQ(deliver(p.responder, m1), text("1"));
  EXPECT_EQ(p.responder.skipped.size(), 0u);
  // A replay finds neither a skipped key nor a fresh one.
  EXPECT_FALSE(deliver(p.responder, m1).has_value());
}

TEST(Ratchet, OutOfOrderAcrossDhSteps) {
  Pair p = unlocked_pair();
  auto old_a = ratchet_encrypt(p.initiator, kAd, text("old a"));
  auto old_b = ratchet_encrypt(p.initiator, kAd, text("old b"));
  ASSERT_EQ(deliver(p.responder, old_a), text("old a"));
  auto turn = ratchet_encrypt(p.responder, kAd, text("turn"));
  ASSERT_EQ(deliver(p.initiator, turn), text("turn"));
  auto fresh = ratchet_encrypt(p.initiator, kAd, text("new"));
  EXPECT_EQ(fresh.header.pn, 3u);  // the empty unlock message, old a, old b
  // The new chain arrives before the tail of the old one; pn keeps the tail's key.
  EXPECT_EQ(deliver(p.responder, fresh), text("new"));
  EXPECT_EQ(deliver(p.responder, old_b), text("old b"));
}

TEST(Ratchet, SkipBoundIsMaxSkip) {
  struct Case {
    std::uint32_t n;
    bool opens;
  };
  for (Case c : {Case{256, true}, Case{257, false}}) {
    Pair p = make_pair();
    RatchetMessage m;
    for (std::uint32_t i = 0; i <= c.n; ++i) m = ratchet_encrypt(p.initiator, kAd, text("x"));
    ASSERT_EQ(m.header.n, c.n);
    auto pt = deliver(p.responder, m);
    EXPECT_EQ(pt.has_value(), c.opens) << c.n;
    if (c.opens) {
      EXPECT_EQ(p.responder.skipped.size(), 256u);
    } else {
      EXPECT_FALSE(ratchet_can_send(p.responder));
      EXPECT_FALSE(p.responder.dh_remote.has_value());
      EXPECT_EQ(p.responder.skipped.size(), 0u);
    }
  }
}

TEST(Ratchet, NewKeyWithTooLargePnFailsBeforeTheDhStep) {
  Pair p = unlocked_pair();
  auto m = ratchet_encrypt(p.responder, kAd, text("x"));
  RatchetHeader forged = m.header;
  forged.pn = 257;  // the responder's previous chain never held that many
  auto before_root = p.initiator.root_key.copy();
  EXPECT_FALSE(ratchet_decrypt(p.initiator, forged, kAd, m.ciphertext).has_value());
  EXPECT_EQ(p.initiator.root_key, before_root);
  EXPECT_EQ(deliver(p.initiator, m), text("x"));
}

TEST(Ratchet, TamperingFailsAuthentication) {
  Pair p = unlocked_pair();
  auto m = ratchet_encrypt(p.initiator, kAd, text("secret"));
  auto hb = encode_ratchet_header(m.header);
  for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{35}, std::size_t{39}}) {
    auto bad = hb;
    bad[i] ^= 0x01;
    auto h = *parse_ratchet_header(bad);
    EXPECT_FALSE(ratchet_decrypt(p.responder, h, kAd, m.ciphertext).has_value()) << "header byte " << i;
  }
  Bytes other_ad(kAd.begin(), kAd.end());
  other_ad.back() ^= 0x01;
  EXPECT_FALSE(ratchet_decrypt(p.responder, m.header, other_ad, m.ciphertext).has_value());
  Bytes ct = m.ciphertext;
  ct[0] ^= 0x01;
  EXPECT_FALSE(ratchet_decrypt(p.responder, m.header, kAd, ct).has_value());
  // None of the attempts disturbed the session.
  EXPECT_EQ(deliver(p.responder, m), text("secret"));
}

TEST(Ratchet, ForgedFrameLeavesSessionIntact) {
  Pair p = unlocked_pair();
  auto genuine_turn = ratchet_encrypt(p.responder, kAd, text("r1"));
  ASSERT_EQ(deliver(p.initiator, genuine_turn), text("r1"));
  auto genuine = ratchet_encrypt(p.initiator, kAd, text("next"));

  // A forger invents a fresh ratchet key, a plausible pn/n and a random tag.
  RatchetHeader forged{X25519Public(random_array<32>()), 0, 5};
  Bytes junk = random_bytes(40);
  EXPECT_FALSE(ratchet_decrypt(p.responder, forged, kAd, junk).has_value());
  // Also a stale-number forgery on the current chain.
  EXPECT_FALSE(ratchet_decrypt(p.responder, {genuine.header.dh, genuine.header.pn, 3}, kAd, junk).has_value());

  EXPECT_EQ(deliver(p.responder, genuine), text("next"));
  EXPECT_EQ(p.responder.skipped.size(), 0u);
  auto back = ratchet_encrypt(p.responder, kAd, text("still fine"));
  EXPECT_EQ(deliver(p.initiator, back), text("still fine"));
}

TEST(Ratchet, SkippedStoreDropsOldestBeyondBound) {
  Pair p = unlocked_pair();
  std::vector<RatchetMessage> first_chain;
  // Eight chains of 256 skipped keys each: 2048 skipped in total.
  for (int round = 0; round < 8; ++round) {
    std::vector<RatchetMessage> sent;
    for (int i = 0; i <= 256; ++i) sent.push_back(ratchet_encrypt(p.initiator, kAd, text("m")));
    if (round == 0) first_chain = sent;
    ASSERT_TRUE(deliver(p.responder, sent.back()).has_value()) << round;
    auto turn = ratchet_encrypt(p.responder, kAd, text("t"));
    ASSERT_TRUE(deliver(p.initiator, turn).has_value());
  }
  EXPECT_EQ(p.responder.skipped.size(), kMaxSkippedKeys);
  // The oldest keys (first chain) are gone, the newer ones of that chain remain.
  EXPECT_FALSE(deliver(p.responder, first_chain[0]).has_value());
  EXPECT_TRUE(deliver(p.responder, first_chain[100]).has_value());
}

// The first message of each side, rebuilt from the primitives: root chain HKDF (salt = root key,
// ikm = DH output, 64 bytes: root || chain), chain step HMAC(ck, 0x01) for the message key and
// HMAC(ck, 0x02) for the next chain key, message key expansion HKDF (no salt, 44 bytes:
// key || nonce), associated data = prefix || dh || u32be pn || u32be n.
TEST(Ratchet, FirstMessagesMatchTheKeySchedule) {
  const Bytes ss = random_bytes(32), rx = random_bytes(32), ix = random_bytes(32), rz = random_bytes(32);
  X25519KeyPair rp = x25519_key_pair_from(rx), ip = x25519_key_pair_from(ix), zp = x25519_key_pair_from(rz);
  auto hkdf = [](std::optional<ByteView> salt, const Key32& ikm, std::string_view info, std::size_t n) {
    SecretBytes okm = hkdf_sha256(salt, ikm.view(), as_bytes(info), n);
    return Bytes(okm.view().begin(), okm.view().end());
  };
  const std::uint8_t one = 0x01, two = 0x02;
  auto seal = [&](ByteView ck, const X25519Public& dh, std::uint32_t n, std::string_view pt) {
    Digest mk = hmac_sha256(ck, ByteView(&one, 1));
    Bytes kn = hkdf(std::nullopt, Key32(ByteView(mk)), labels::kMsg, 44);
    Bytes ad(kAd.begin(), kAd.end());
    append(ad, dh);
    put_u32be(ad, 0);
    put_u32be(ad, n);
    return aead_encrypt(ByteView(kn).first(32), ByteView(kn).subspan(32, 12), ad, text(pt));
  };

  SessionRatchet initiator = ratchet_init_initiator_from(Key32(ByteView(ss)), rp.public_key, ix);
  SessionRatchet responder = ratchet_init_responder(Key32(ByteView(ss)), x25519_key_pair_from(rx));
  Bytes rk_ck = hkdf(ByteView(ss), x25519(ip.secret, rp.public_key), labels::kRatchetRk, 64);
  ByteView ck0 = ByteView(rk_ck).subspan(32, 32);
  Digest ck1 = hmac_sha256(ck0, ByteView(&two, 1));

  auto m0 = ratchet_encrypt(initiator, kAd, text("first"));
  auto m1 = ratchet_encrypt(initiator, kAd, text("second"));
  EXPECT_EQ(m0.header, (RatchetHeader{ip.public_key, 0, 0}));
  EXPECT_EQ(m1.header, (RatchetHeader{ip.public_key, 0, 1}));
  EXPECT_EQ(m0.ciphertext, seal(ck0, ip.public_key, 0, "first"));
  EXPECT_EQ(m1.ciphertext, seal(ck1, ip.public_key, 1, "second"));

  // The responder's DH ratchet step: receiving chain from its Hello key, then a fresh key pair
  // for its sending chain.
  ASSERT_EQ(ratchet_decrypt_from(responder, m0.header, kAd, m0.ciphertext, rz), text("first"));
  Bytes rk_ck2 = hkdf(ByteView(rk_ck).first(32), x25519(zp.secret, ip.public_key), labels::kRatchetRk, 64);
  auto reply = ratchet_encrypt(responder, kAd, text("reply"));
  EXPECT_EQ(reply.header, (RatchetHeader{zp.public_key, 0, 0}));
  EXPECT_EQ(reply.ciphertext, seal(ByteView(rk_ck2).subspan(32, 32), zp.public_key, 0, "reply"));
  EXPECT_EQ(deliver(initiator, reply), text("reply"));
}

TEST(Ratchet, ExplicitRandomnessIsDeterministic) {
  Key32 ss(random_array<32>());
  auto rx = random_array<32>();
  auto ix = random_array<32>();
  X25519KeyPair rp = x25519_key_pair_from(rx);
  SessionRatchet a = ratchet_init_initiator_from(ss, rp.public_key, ix);
  SessionRatchet b = ratchet_init_initiator_from(ss, rp.public_key, ix);
  EXPECT_EQ(a.root_key, b.root_key);
  EXPECT_EQ(*a.send_chain, *b.send_chain);
  EXPECT_EQ(ratchet_encrypt(a, kAd, text("x")).ciphertext, ratchet_encrypt(b, kAd, text("x")).ciphertext);
}

}  // namespace
}  // namespace quorlan
