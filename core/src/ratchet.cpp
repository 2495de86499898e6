// SessionRatchet.
//
// kdf_root(rk, dh)      = HKDF-SHA256(salt rk, ikm dh, "quorlan/v1/ratchet-rk", 64) -> rk' || ck
// kdf_chain(ck)         = ck' = HMAC(ck, 0x02), mk = HMAC(ck, 0x01)
// expand_message_key(mk) = HKDF-SHA256(no salt, mk, "quorlan/v1/msg", 44) -> key(32) || nonce(12)
// associated data       = ad_prefix || header(40)
//
// Decryption runs on a working copy of the chain state and collects newly skipped keys aside;
// both are committed only after the AEAD tag verifies.
#include "quorlan/ratchet.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {

// Reads 32 bytes, so x32 must hold at least that many. The secret is kept clamped here, and the
// public key is computed from the clamped form.
X25519KeyPair x25519_key_pair_from(ByteView x32) {
  X25519KeyPair kp;
  std::memcpy(kp.secret.data(), x32.data(), 32);
  clamp_scalar(kp.secret.span());
  kp.public_key = x25519_base(kp.secret);
  return kp;
}

namespace {

X25519KeyPair fresh_key_pair() {
  SecretArray<32> x;
  random_fill(x.span());
  return x25519_key_pair_from(x.view());
}

struct MessageKeys {
  SecretArray<32> key;
  SecretArray<12> nonce;
};

// The nonce comes out of the message key too, so it is not sent with the message. That holds up
// only because each message key encrypts a single message.
MessageKeys expand_message_key(const MessageKey& mk) {
  SecretBytes okm = hkdf_sha256(std::nullopt, mk.view(), as_bytes(labels::kMsg), 44);
  MessageKeys out;
  std::memcpy(out.key.data(), okm.data(), 32);
  std::memcpy(out.nonce.data(), okm.data() + 32, 12);
  return out;
}

// Covering the header means that a change to its key or to either counter makes the tag check
// fail.
Bytes associated_data(ByteView ad_prefix, const RatchetHeader& h) {
  Bytes ad(ad_prefix.begin(), ad_prefix.end());
  auto hb = encode_ratchet_header(h);
  append(ad, hb);
  return ad;
}

std::optional<Bytes> open_with(const MessageKey& mk, ByteView ad_prefix, const RatchetHeader& h, ByteView ciphertext) {
  MessageKeys k = expand_message_key(mk);
  return aead_decrypt(k.key.view(), k.nonce.view(), associated_data(ad_prefix, h), ciphertext);
}

// The chain part of the state, copied for one decryption attempt.
struct Work {
  X25519KeyPair dh_self;
  RootKey root_key;
  std::uint32_t send_count;
  std::uint32_t recv_count;
  std::uint32_t prev_send_count;
  std::optional<X25519Public> dh_remote;
  std::optional<ChainKey> send_chain;
  std::optional<ChainKey> recv_chain;
  // Keys of messages passed over in this attempt, in the order derived; they reach the session
  // only through commit.
  std::vector<std::pair<SkippedId, MessageKey>> new_skipped;

  explicit Work(const SessionRatchet& s)
      : dh_self{s.dh_self.secret.copy(), s.dh_self.public_key},
        root_key(s.root_key.copy()),
        send_count(s.send_count),
        recv_count(s.recv_count),
        prev_send_count(s.prev_send_count),
        dh_remote(s.dh_remote),
        send_chain(copy_secret(s.send_chain)),
        recv_chain(copy_secret(s.recv_chain)) {}

  // Moves the secrets out, so a Work can be committed once and not used after. Putting the new
  // keys may push the oldest skipped ones out of the store.
  void commit(SessionRatchet& s) {
    s.dh_self = std::move(dh_self);
    s.root_key = std::move(root_key);
    s.send_count = send_count;
    s.recv_count = recv_count;
    s.prev_send_count = prev_send_count;
    s.dh_remote = dh_remote;
    s.send_chain = std::move(send_chain);
    s.recv_chain = std::move(recv_chain);
    for (auto& [id, mk] : new_skipped) s.skipped.put(id, std::move(mk));
  }
};

// Derives and sets aside the keys of messages recv_count up to until - 1. With recv_count 3 and
// until 5 it keeps keys 3 and 4 and leaves recv_count at 5. An until at or below recv_count
// changes nothing and succeeds.
bool skip_until(Work& w, std::uint32_t until) {
  // Summed in 64 bits so that a high recv_count cannot wrap, and capped at the largest 32-bit
  // counter. The bound limits how much work a single header can demand.
  std::uint64_t limit =
      std::min<std::uint64_t>(std::uint64_t{w.recv_count} + MAX_SKIP, std::numeric_limits<std::uint32_t>::max());
  if (limit < until) return false;
  // Without a receiving chain there are no keys to keep, as for the first message either side
  // receives.
  if (!w.recv_chain) return true;
  while (w.recv_count < until) {
    auto [next, mk] = kdf_chain(*w.recv_chain);
    w.recv_chain = std::move(next);
    // Filed under the remote key the chain belongs to, since message numbers start again at 0 with
    // each new key.
    w.new_skipped.emplace_back(SkippedId{*w.dh_remote, w.recv_count}, std::move(mk));
    ++w.recv_count;
  }
  return true;
}

}  // namespace

// Layout: the key in bytes 0 to 31, pn in 32 to 35 and n in 36 to 39, both big-endian.
ByteArray<kRatchetHeaderSize> encode_ratchet_header(const RatchetHeader& h) {
  ByteArray<kRatchetHeaderSize> out{};
  std::memcpy(out.data(), h.dh.data(), 32);
  for (int i = 0; i < 4; ++i) {
    out[32 + i] = static_cast<std::uint8_t>(h.pn >> (24 - 8 * i));
    out[36 + i] = static_cast<std::uint8_t>(h.n >> (24 - 8 * i));
  }
  return out;
}

std::optional<RatchetHeader> parse_ratchet_header(ByteView b) {
  if (b.size() != kRatchetHeaderSize) return std::nullopt;
  RatchetHeader h;
  h.dh = X25519Public(to_array<32>(b.first(32)));
  h.pn = get_u32be(b.subspan(32, 4));
  h.n = get_u32be(b.subspan(36, 4));
  return h;
}

// by_id finds a key and by_age orders the same entries by sequence number; both must change
// together. Erasing first keeps a repeated id from leaving a stale by_age entry that would later
// evict the newer key.
void SkippedKeys::put(const SkippedId& id, MessageKey key) {
  erase(id);
  std::uint64_t seq = next_seq++;
  by_id.emplace(id, Slot{std::move(key), seq});
  by_age.emplace(seq, id);
  while (by_id.size() > kMaxSkippedKeys) {
    auto oldest = by_age.begin();
    // The id is read through the by_age iterator, so that entry has to go last.
    by_id.erase(oldest->second);
    by_age.erase(oldest);
  }
}

void SkippedKeys::erase(const SkippedId& id) {
  auto it = by_id.find(id);
  if (it == by_id.end()) return;
  by_age.erase(it->second.seq);
  by_id.erase(it);
}

std::pair<RootKey, ChainKey> kdf_root(const RootKey& rk, const Key32& dh_out) {
  SecretBytes okm = hkdf_sha256(rk.view(), dh_out.view(), as_bytes(labels::kRatchetRk), 64);
  return {RootKey(okm.view().first(32)), ChainKey(okm.view().subspan(32, 32))};
}

// Both outputs come from the same chain key and differ only in the input byte. HMAC cannot be run
// backwards, so a later chain key does not reveal earlier message keys.
std::pair<ChainKey, MessageKey> kdf_chain(const ChainKey& ck) {
  static const std::uint8_t kMessageByte = 0x01;
  static const std::uint8_t kChainByte = 0x02;
  Digest next = hmac_sha256(ck.view(), ByteView(&kChainByte, 1));
  Digest mk = hmac_sha256(ck.view(), ByteView(&kMessageByte, 1));
  std::pair<ChainKey, MessageKey> out{ChainKey(next), MessageKey(mk)};
  // ChainKey and MessageKey hold their own bytes by now; these plain digests would otherwise
  // linger on the stack.
  secure_wipe(next.data(), next.size());
  secure_wipe(mk.data(), mk.size());
  return out;
}

// Takes the first root step at once, so the initiator can send immediately. There is no receiving
// chain until the peer's first reply brings a new key.
SessionRatchet ratchet_init_initiator_from(const Key32& ss, const X25519Public& peer_pub, ByteView x32) {
  SessionRatchet s;
  s.dh_self = x25519_key_pair_from(x32);
  s.dh_remote = peer_pub;
  Key32 dh = x25519(s.dh_self.secret, peer_pub);
  auto [rk, ck] = kdf_root(RootKey(ss.view()), dh);
  s.root_key = std::move(rk);
  s.send_chain = std::move(ck);
  return s;
}

SessionRatchet ratchet_init_initiator(const Key32& ss, const X25519Public& peer_pub) {
  SecretArray<32> x;
  random_fill(x.span());
  return ratchet_init_initiator_from(ss, peer_pub, x.view());
}

// own_pair must be the pair whose public key the initiator was given as peer_pub. With no chains
// yet, this side can send only after its first successful decryption.
SessionRatchet ratchet_init_responder(const Key32& ss, X25519KeyPair own_pair) {
  SessionRatchet s;
  s.dh_self = std::move(own_pair);
  s.root_key = RootKey(ss.view());
  return s;
}

bool ratchet_can_send(const SessionRatchet& state) { return state.send_chain.has_value(); }

// Ends in fatal() without a sending chain, so callers ask ratchet_can_send first. The chain moves
// on before encryption, which keeps a message key from serving twice.
RatchetMessage ratchet_encrypt(SessionRatchet& state, ByteView ad_prefix, ByteView plaintext) {
  if (!state.send_chain) fatal("no sending chain yet — receive a message first");
  auto [next, mk] = kdf_chain(*state.send_chain);
  state.send_chain = std::move(next);
  RatchetMessage msg;
  // Carries the number before the increment: the first message of a chain is 0.
  msg.header = RatchetHeader{state.dh_self.public_key, state.prev_send_count, state.send_count};
  ++state.send_count;
  MessageKeys k = expand_message_key(mk);
  msg.ciphertext = aead_encrypt(k.key.view(), k.nonce.view(), associated_data(ad_prefix, msg.header), plaintext);
  return msg;
}

// Tries a kept skipped key first. Otherwise it takes a root step if the header shows a new remote
// key, skips ahead to message n and opens the ciphertext. A nullopt leaves the session as it was.
std::optional<Bytes> ratchet_decrypt_from(SessionRatchet& state, const RatchetHeader& header, ByteView ad_prefix,
                                          ByteView ciphertext, ByteView next_dh32) {
  SkippedId id{header.dh, header.n};
  if (auto it = state.skipped.by_id.find(id); it != state.skipped.by_id.end()) {
    auto pt = open_with(it->second.key, ad_prefix, header, ciphertext);
    // The key is dropped only after it has opened a message, so a forged one with the same header
    // cannot use it up.
    if (pt) state.skipped.erase(id);
    return pt;
  }

  Work w(state);
  if (!(w.dh_remote && *w.dh_remote == header.dh)) {
    // pn is the length of the peer's previous sending chain. Its unread keys must be set aside
    // now, while recv_chain and dh_remote still belong to that chain.
    if (!skip_until(w, header.pn)) return std::nullopt;
    w.prev_send_count = w.send_count;
    w.send_count = 0;
    w.recv_count = 0;
    w.dh_remote = header.dh;
    {
      // The peer built its sending chain against our current key, so the receiving chain is
      // derived before dh_self is replaced. The second step, with the new pair, yields the sending
      // chain; swapping the two would put both sides out of step.
      Key32 dh = x25519(w.dh_self.secret, header.dh);
      auto [rk, ck] = kdf_root(w.root_key, dh);
      w.root_key = std::move(rk);
      w.recv_chain = std::move(ck);
    }
    // A next_dh32 of exactly 32 bytes fixes the new pair; with another length, including the empty
    // view from ratchet_decrypt, the pair is random.
    w.dh_self = next_dh32.size() == 32 ? x25519_key_pair_from(next_dh32) : fresh_key_pair();
    {
      Key32 dh = x25519(w.dh_self.secret, header.dh);
      auto [rk, ck] = kdf_root(w.root_key, dh);
      w.root_key = std::move(rk);
      w.send_chain = std::move(ck);
    }
  }
  // A repeated message, with n below recv_count and no key kept, passes skip_until unchanged. It
  // is then tried with the key for recv_count, fails the tag check and commits nothing.
  if (!skip_until(w, header.n) || !w.recv_chain) return std::nullopt;
  auto [next, mk] = kdf_chain(*w.recv_chain);
  w.recv_chain = std::move(next);
  ++w.recv_count;
  auto pt = open_with(mk, ad_prefix, header, ciphertext);
  if (pt) w.commit(state);
  return pt;
}

std::optional<Bytes> ratchet_decrypt(SessionRatchet& state, const RatchetHeader& header, ByteView ad_prefix,
                                     ByteView ciphertext) {
  return ratchet_decrypt_from(state, header, ad_prefix, ciphertext, ByteView{});
}

}  // namespace quorlan
