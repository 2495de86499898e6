// The authenticated handshake.
//
// Hello     (kind 1, responder) = X(32) || ek(1184)
// AuthReply (kind 5, initiator) = E(32) || ct(1088) || initiator identity(32) || sig_I(64)
// Confirm   (kind 6, responder) = responder identity(32) || sig_R(64)
// T         = X || E || ek || ct (2336 bytes, the hybrid combiner context)
// sig_I     = Sign("quorlan/handshake-auth/v1" || 0x00 || T), sig_R likewise with 0x01
// root      = HMAC-SHA256(ss, "quorlan/v1/pairwise-root")
#include "quorlan/handshake.h"

#include <cstring>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan {

// The label keeps this key apart from others derived from the same secret. The invite path calls
// this too, so changing it changes the root for both ways of pairing.
PairwiseRoot derive_pairwise_root(const Key32& secret) {
  return PairwiseRoot(labelled_key(secret.view(), labels::kPairwiseRoot));
}

// Both sides sign the same T, so the role byte is what makes the two statements differ: a
// signature made as initiator does not verify as the responder's. The length is 25 + 1 + 2336 =
// 2362 bytes.
Bytes handshake_statement(std::uint8_t role, ByteView transcript) {
  Bytes st;
  st.reserve(labels::kHandshakeAuth.size() + 1 + transcript.size());
  append(st, labels::kHandshakeAuth);
  st.push_back(role);
  append(st, transcript);
  return st;
}

namespace {
std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }

// Reads o.peer_identity, so the caller must set that field first.
void fill_banner(HandshakeOutcome& o, const Key32& ss) {
  o.peer_fingerprint = fingerprint(o.peer_identity);
  o.safety_number = safety_number(ss.view());
}
}  // namespace

// Deterministic core of create(). The X25519 half does double duty: it is the classical half of
// the KEM key and also the responder's first ratchet key pair, which spares the Hello a second
// public key.
HandshakeResponder HandshakeResponder::create_from(ByteView x32, ByteView seed64) {
  HandshakeResponder r;
  auto [sk, pk] = hybrid_keygen_from(x32, seed64);
  // The copy has to be taken before sk is moved into r.sk_ below.
  r.ratchet_pair_.secret = sk.x.copy();
  r.ratchet_pair_.public_key = hybrid_x25519_public(pk);
  r.sk_ = std::move(sk);
  r.pk_ = pk;
  return r;
}

HandshakeResponder HandshakeResponder::create() {
  SecretArray<32> x;
  SecretArray<64> seed;
  random_fill(x.span());
  random_fill(seed.span());
  return create_from(x.view(), seed.view());
}

ChatFrame HandshakeResponder::hello() const { return ChatFrame{frame_kind::kHello, Bytes(pk_.begin(), pk_.end())}; }

// Checks run from cheap to costly: kind, size, signature, then decapsulation. Both secrets are
// moved into locals first, so each early return destroys them and a Hello serves one reply.
Result<HandshakeResponder::Done> HandshakeResponder::on_auth_reply(const ChatFrame& frame, const Identity& own) {
  // Whatever happens, the KEM secret key is not used again.
  HybridSecretKey sk = std::move(sk_);
  X25519KeyPair pair = std::move(ratchet_pair_);
  if (frame.kind != frame_kind::kAuthReply) return failure(kErrExpectedAuthReply);
  // This exact size, 32 + 1088 + 32 + 64 = 1216, is what allows the unchecked dereferences of the
  // reads below.
  if (frame.payload.size() != kAuthReplySize) return failure(kErrMalformedAuthReply);

  Reader r(frame.payload);
  X25519Public E = *r.value<X25519Public>();
  ByteView ct = *r.bytes(kMlKemCiphertextSize);
  PublicIdentity peer = *r.value<PublicIdentity>();
  ByteView sig = *r.bytes(64);

  // The public halves come from our own pk_, not from the frame, so a reply made for a different
  // Hello gives another T and fails the signature check.
  Bytes T = hybrid_context(hybrid_x25519_public(pk_), E, hybrid_mlkem_public(pk_), ct);
  if (!verify_signature(peer, handshake_statement(kRoleInitiator, T), sig)) return failure(kErrVerificationFailed);

  // Puts E at bytes 0 to 31 and ct from byte 32 on, the layout hybrid_decapsulate splits again. It
  // rebuilds the same context as T, so ss equals the initiator's ss_.
  HybridCiphertext hct{};
  std::memcpy(hct.data(), E.data(), kX25519Size);
  std::memcpy(hct.data() + kX25519Size, ct.data(), kMlKemCiphertextSize);
  Key32 ss = hybrid_decapsulate(std::move(sk), hct);

  Signature sig_r = sign_message(own, handshake_statement(kRoleResponder, T));
  Done done;
  done.confirm.kind = frame_kind::kConfirm;
  append(done.confirm.payload, own.public_key);
  append(done.confirm.payload, sig_r);
  done.outcome.peer_identity = peer;
  done.outcome.pairwise_root = derive_pairwise_root(ss);
  fill_banner(done.outcome, ss);
  done.outcome.ratchet = ratchet_init_responder(ss, std::move(pair));
  return done;
}

// Encapsulates in split form so that one transcript serves as combiner context and as signed text.
// State is stored here for on_confirm_from, which needs the secret, the transcript and the
// responder's X25519 key.
Result<ChatFrame> HandshakeInitiator::on_hello_from(const ChatFrame& frame, const Identity& own, ByteView e32,
                                                    ByteView m32) {
  if (frame.kind != frame_kind::kHello) return failure(kErrExpectedHello);
  if (frame.payload.size() != kHelloSize) return failure(kErrMalformedHello);
  HybridPublicKey pk(to_array<kHybridPublicSize>(frame.payload));
  HybridSplitEncapsulation enc = hybrid_encapsulate_split_from(pk, e32, m32);
  responder_x_ = hybrid_x25519_public(pk);
  transcript_ = hybrid_context(responder_x_, enc.ephemeral, hybrid_mlkem_public(pk), enc.mlkem_ciphertext);
  // A filled ss_ is also the state flag: on_confirm_from refuses to run until it is set.
  ss_.emplace(hybrid_combine(enc.x25519_shared, enc.mlkem_shared, transcript_));

  Signature sig = sign_message(own, handshake_statement(kRoleInitiator, transcript_));
  ChatFrame reply{frame_kind::kAuthReply, {}};
  reply.payload.reserve(kAuthReplySize);
  append(reply.payload, enc.ephemeral);
  append(reply.payload, enc.mlkem_ciphertext);
  append(reply.payload, own.public_key);
  append(reply.payload, sig);
  return reply;
}

Result<ChatFrame> HandshakeInitiator::on_hello(const ChatFrame& frame, const Identity& own) {
  SecretArray<32> e, m;
  random_fill(e.span());
  random_fill(m.span());
  return on_hello_from(frame, own, e.view(), m.view());
}

Result<HandshakeOutcome> HandshakeInitiator::on_confirm_from(const ChatFrame& frame, ByteView ratchet_x32) {
  if (!ss_) return failure(kErrExpectedHello);
  std::optional<Key32> ss = std::move(ss_);
  // Moving from an optional leaves it engaged, so without the reset a second Confirm would pass
  // the check above with a moved-from key. As ss_ is cleared before the frame is checked, a bad
  // Confirm also ends the handshake.
  ss_.reset();
  if (frame.kind != frame_kind::kConfirm) return failure(kErrExpectedConfirm);
  if (frame.payload.size() != kConfirmSize) return failure(kErrMalformedConfirm);
  PublicIdentity peer(to_array<32>(ByteView(frame.payload).first(32)));
  ByteView sig = ByteView(frame.payload).subspan(32, 64);
  if (!verify_signature(peer, handshake_statement(kRoleResponder, transcript_), sig)) {
    return failure(kErrVerificationFailed);
  }
  HandshakeOutcome o;
  o.peer_identity = peer;
  o.pairwise_root = derive_pairwise_root(*ss);
  fill_banner(o, *ss);
  // responder_x_ is the public half of the pair the responder feeds to its own ratchet, so both
  // ratchets start from matching keys.
  o.ratchet = ratchet_init_initiator_from(*ss, responder_x_, ratchet_x32);
  return o;
}

Result<HandshakeOutcome> HandshakeInitiator::on_confirm(const ChatFrame& frame) {
  SecretArray<32> x;
  random_fill(x.span());
  return on_confirm_from(frame, x.view());
}

}  // namespace quorlan
