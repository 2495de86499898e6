// The handshake state machines: a full run, wrong kinds and sizes, signature binding (role byte,
// transcript, reflection) and what the outcome hands to the chat.
#include "quorlan/handshake.h"

#include <gtest/gtest.h>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

// Default construction gives a test two separate long-term identities, a responder that already
// holds its ephemeral keys and an initiator that has seen nothing yet, so no state passes from one
// test to another.
struct Parties {
  Identity responder_id = generate_identity();
  Identity initiator_id = generate_identity();
  HandshakeResponder responder = HandshakeResponder::create();
  HandshakeInitiator initiator;
};

std::string error_of(const Error& e) { return e.message(); }

TEST(Handshake, BothSidesAgree) {
  Parties run;
  ChatFrame hello = run.responder.hello();
  EXPECT_EQ(hello.kind, frame_kind::kHello);
  // 1216 = 32 bytes of X25519 public key + 1184 bytes of ML-KEM-768 encapsulation key.
  EXPECT_EQ(hello.payload.size(), 1216u);

  auto reply = run.initiator.on_hello(hello, run.initiator_id);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, frame_kind::kAuthReply);
  // 1216 = 32 (E) + 1088 (ML-KEM ciphertext) + 32 (identity) + 64 (signature). That equals the
  // Hello size by coincidence, so only the kind tells the two frames apart.
  EXPECT_EQ(reply->payload.size(), 1216u);

  auto done = run.responder.on_auth_reply(*reply, run.responder_id);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->confirm.kind, frame_kind::kConfirm);
  // 96 = 32 bytes of identity + 64 bytes of signature. The Confirm carries no key material because
  // both secrets are already fixed by the first two frames.
  EXPECT_EQ(done->confirm.payload.size(), 96u);

  auto out = run.initiator.on_confirm(done->confirm);
  ASSERT_TRUE(out.has_value()) << out.error().message();

  const HandshakeOutcome& r = done->outcome;
  // The identities are compared crosswise: an outcome names the peer, so the responder's must hold
  // the initiator's key and the reverse.
  EXPECT_EQ(r.peer_identity, run.initiator_id.public_key);
  EXPECT_EQ(out->peer_identity, run.responder_id.public_key);
  EXPECT_EQ(r.peer_fingerprint, fingerprint(run.initiator_id.public_key));
  EXPECT_EQ(out->peer_fingerprint, fingerprint(run.responder_id.public_key));
  EXPECT_EQ(r.pairwise_root, out->pairwise_root);
  EXPECT_EQ(r.safety_number, out->safety_number);
  // The initiator has to speak first: it already knows the responder's ratchet key, while the
  // responder can't send until a message brings it the initiator's.
  EXPECT_FALSE(ratchet_can_send(r.ratchet));
  EXPECT_TRUE(ratchet_can_send(out->ratchet));

  // The two ratchets talk to each other, and the responder's Hello key is its first ratchet key.
  EXPECT_EQ(out->ratchet.dh_remote, X25519Public(to_array<32>(ByteView(hello.payload).first(32))));
  // Moving leaves both outcomes without a usable ratchet, so the checks that read them, including
  // those through the reference r, have to come before this point.
  SessionRatchet ri = std::move(out->ratchet);
  SessionRatchet rr = std::move(done->outcome.ratchet);
  // The same label bytes must go into both calls. The message itself is empty, since successful
  // decryption alone shows that the two ratchets match.
  auto m = ratchet_encrypt(ri, as_bytes(labels::kChat), {});
  EXPECT_TRUE(ratchet_decrypt(rr, m.header, as_bytes(labels::kChat), m.ciphertext).has_value());
}

// Both signatures checked against statements assembled from the frame bytes alone:
// label || role byte || X || E || ek || ct.
TEST(Handshake, SignaturesCoverLabelRoleAndWireTranscript) {
  Parties run;
  ChatFrame hello = run.responder.hello();
  auto reply = run.initiator.on_hello(hello, run.initiator_id);
  ASSERT_TRUE(reply.has_value());
  auto done = run.responder.on_auth_reply(*reply, run.responder_id);
  ASSERT_TRUE(done.has_value());
  // These views borrow from the three frames, which therefore have to stay alive and unchanged
  // until the last check.
  ByteView h(hello.payload), a(reply->payload), c(done->confirm.payload);

  Bytes T;
  // The transcript doesn't follow the wire order: the Hello is split at byte 32 and E is placed
  // between its halves, giving 32 + 32 + 1184 + 1088 = 2336 bytes.
  append(T, h.first(32));
  append(T, a.first(32));
  append(T, h.subspan(32));
  append(T, a.subspan(32, 1088));
  auto statement = [&](std::uint8_t role) {
    Bytes st(labels::kHandshakeAuth.begin(), labels::kHandshakeAuth.end());
    st.push_back(role);
    append(st, T);
    return st;
  };
  // 2362 = 25 bytes of label + 1 role byte + 2336 bytes of transcript, so a change in the length
  // of one part shows up here before the signature checks fail less clearly.
  ASSERT_EQ(statement(0x00).size(), 2362u);
  // In the AuthReply the identity starts at 32 + 1088 = 1120 and the signature at 1152. In the
  // Confirm they start at 0 and 32.
  EXPECT_EQ(Bytes(a.subspan(1120, 32).begin(), a.subspan(1120, 32).end()),
            Bytes(run.initiator_id.public_key.begin(), run.initiator_id.public_key.end()));
  EXPECT_EQ(Bytes(c.first(32).begin(), c.first(32).end()),
            Bytes(run.responder_id.public_key.begin(), run.responder_id.public_key.end()));
  EXPECT_TRUE(verify_signature(*PublicIdentity::from(a.subspan(1120, 32)), statement(0x00), a.subspan(1152, 64)));
  EXPECT_TRUE(verify_signature(*PublicIdentity::from(c.first(32)), statement(0x01), c.subspan(32, 64)));
  // The same key, signature and transcript fail once the role byte is 0x00. Without this check, a
  // role byte left out of the verification would go unnoticed.
  EXPECT_FALSE(verify_signature(*PublicIdentity::from(c.first(32)), statement(0x00), c.subspan(32, 64)));
}

TEST(Handshake, FreshSecretsEachRun) {
  // Both runs share these identities, so a difference between the roots can come only from the
  // ephemeral values.
  Identity a = generate_identity(), b = generate_identity();
  std::vector<PairwiseRoot> roots;
  for (int i = 0; i < 2; ++i) {
    auto responder = HandshakeResponder::create();
    HandshakeInitiator initiator;
    auto reply = initiator.on_hello(responder.hello(), a);
    auto done = responder.on_auth_reply(*reply, b);
    ASSERT_TRUE(done.has_value());
    // The outcome dies with the loop iteration, so the root is duplicated explicitly to outlive
    // it.
    roots.push_back(done->outcome.pairwise_root.copy());
  }
  EXPECT_NE(roots[0], roots[1]);
}

TEST(Handshake, PairwiseRootIsTheLabelledMac) {
  // The shared secret is the HMAC key and the label is the message; exchanging the two would give
  // another root.
  Key32 ss(random_array<32>());
  EXPECT_EQ(derive_pairwise_root(ss).array(), hmac_sha256(ss.view(), as_bytes(labels::kPairwiseRoot)));
}

TEST(Handshake, InitiatorRejectsBadHello) {
  Identity id = generate_identity();
  struct Case {
    std::uint8_t kind;
    std::size_t size;
    std::string_view error;
  };
  // The last case is wrong in both kind and size and expects the kind error, which pins the kind
  // check ahead of the size check. Sizes 1215 and 1217 show that the length must match exactly,
  // not just reach a minimum.
  for (Case c : {Case{4, 1216, kErrExpectedHello}, Case{1, 1215, kErrMalformedHello}, Case{1, 1217, kErrMalformedHello},
                 Case{6, 96, kErrExpectedHello}}) {
    HandshakeInitiator initiator;
    auto r = initiator.on_hello(ChatFrame{c.kind, Bytes(c.size, 7)}, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_of(r.error()), c.error) << int(c.kind) << "/" << c.size;
  }
}

TEST(Handshake, ResponderRejectsBadReplyKindAndSize) {
  Identity id = generate_identity();
  struct Case {
    std::uint8_t kind;
    std::size_t size;
    std::string_view error;
  };
  // The first case has the right length, so only its kind can reject it. The last is wrong in both
  // respects and must report the kind.
  for (Case c : {Case{1, 1216, kErrExpectedAuthReply}, Case{5, 1215, kErrMalformedAuthReply},
                 Case{5, 1217, kErrMalformedAuthReply}, Case{4, 56, kErrExpectedAuthReply}}) {
    auto responder = HandshakeResponder::create();
    auto r = responder.on_auth_reply(ChatFrame{c.kind, Bytes(c.size, 7)}, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_of(r.error()), c.error);
  }
}

// Builds an AuthReply by hand so that the signed statement can be varied.
ChatFrame forged_reply(const ChatFrame& hello, const Identity& signer, std::uint8_t role, std::size_t flip_ct_byte) {
  HybridPublicKey pk(to_array<kHybridPublicSize>(hello.payload));
  auto enc = hybrid_encapsulate_split(pk);
  // The context function takes its parts in transcript order (X, E, ek, ct), while the payload
  // below is appended in wire order.
  Bytes T = hybrid_context(hybrid_x25519_public(pk), enc.ephemeral, hybrid_mlkem_public(pk), enc.mlkem_ciphertext);
  Signature sig = sign_message(signer, handshake_statement(role, T));
  ChatFrame f{frame_kind::kAuthReply, {}};
  append(f.payload, enc.ephemeral);
  append(f.payload, enc.mlkem_ciphertext);
  append(f.payload, signer.public_key);
  append(f.payload, sig);
  // The flip comes after signing, so the signature still covers the original bytes. The offset
  // counts from the start of the whole payload, and as 0 means no change, byte 0 can't be flipped.
  if (flip_ct_byte != 0) f.payload[flip_ct_byte] ^= 0x01;
  return f;
}

TEST(Handshake, ResponderRejectsWrongRoleAndTamperedTranscript) {
  Identity initiator = generate_identity(), own = generate_identity();
  struct Case {
    const char* what;
    std::uint8_t role;
    std::size_t flip;  // payload offset to flip, 0 = none
    bool ok;
  };
  // The genuine case is the control: it proves that the hand-built frame is valid, so the other
  // failures come from their single change. Offset 532 falls in the ciphertext (32 to 1119), 5 in
  // E (0 to 31) and 1123 in the identity (1120 to 1151).
  for (Case c :
       {Case{"genuine", kRoleInitiator, 0, true}, Case{"responder role byte", kRoleResponder, 0, false},
        Case{"ct byte changed", kRoleInitiator, 32 + 500, false}, Case{"E byte changed", kRoleInitiator, 5, false},
        Case{"identity byte changed", kRoleInitiator, 1120 + 3, false}}) {
    auto responder = HandshakeResponder::create();
    auto reply = forged_reply(responder.hello(), initiator, c.role, c.flip);
    auto r = responder.on_auth_reply(reply, own);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!c.ok) {
      // A damaged ciphertext gets the same error as a wrong role, because ML-KEM decapsulation
      // reports no failure of its own.
      EXPECT_EQ(error_of(r.error()), kErrVerificationFailed) << c.what;
    }
  }
}

TEST(Handshake, InitiatorRejectsBadConfirm) {
  Identity a = generate_identity(), b = generate_identity();
  enum class Bad { Kind, Short, Long, Reflected, WrongSigner, FlippedSig };
  // A Confirm is bound to one transcript, so each variant needs a complete run of its own before
  // its frame is altered.
  for (Bad bad : {Bad::Kind, Bad::Short, Bad::Long, Bad::Reflected, Bad::WrongSigner, Bad::FlippedSig}) {
    auto responder = HandshakeResponder::create();
    HandshakeInitiator initiator;
    auto reply = initiator.on_hello(responder.hello(), a);
    ASSERT_TRUE(reply.has_value());
    auto done = responder.on_auth_reply(*reply, b);
    ASSERT_TRUE(done.has_value());
    ChatFrame confirm = done->confirm;
    std::string_view want = kErrVerificationFailed;
    switch (bad) {
      case Bad::Kind:
        confirm.kind = frame_kind::kAuthReply;
        want = kErrExpectedConfirm;
        break;
      case Bad::Short:
        confirm.payload.pop_back();
        want = kErrMalformedConfirm;
        break;
      case Bad::Long:
        confirm.payload.push_back(0);
        want = kErrMalformedConfirm;
        break;
      // The tail from 1120 is 32 + 64 = 96 bytes, so it passes the size check. Its signature is
      // genuine for this transcript but covers role byte 0x00, while a Confirm must be signed with
      // 0x01.
      case Bad::Reflected:
        // The initiator's own identity and AuthReply signature, sent back to it.
        confirm.payload.assign(reply->payload.begin() + 1120, reply->payload.end());
        break;
      // Only the identity is replaced; the signature is still the one made by b. The braces keep c
      // out of the scope of the next case label, as C++ forbids jumping past its initialisation.
      case Bad::WrongSigner: {
        Identity c = generate_identity();
        std::copy(c.public_key.begin(), c.public_key.end(), confirm.payload.begin());
        break;
      }
      // Offset 40 lies in the signature, which fills bytes 32 to 95, so the identity stays
      // correct.
      case Bad::FlippedSig: confirm.payload[40] ^= 0x01; break;
    }
    auto r = initiator.on_confirm(confirm);
    ASSERT_FALSE(r.has_value()) << int(bad);
    EXPECT_EQ(error_of(r.error()), want) << int(bad);
  }
}

TEST(Handshake, ExplicitRandomnessReproducesTheWire) {
  Identity a = identity_from_seed(Bytes(32, 1)), b = identity_from_seed(Bytes(32, 2));
  auto run = [&] {
    auto responder = HandshakeResponder::create_from(Bytes(32, 3), Bytes(64, 4));
    HandshakeInitiator initiator;
    auto reply = initiator.on_hello_from(responder.hello(), a, Bytes(32, 5), Bytes(32, 6));
    // This step is given no randomness, yet its Confirm must repeat as well; that works because
    // Ed25519 signatures are deterministic.
    auto done = responder.on_auth_reply(*reply, b);
    auto out = initiator.on_confirm_from(done->confirm, Bytes(32, 7));
    return std::make_tuple(responder.hello().payload, reply->payload, done->confirm.payload, out->safety_number,
                           out->pairwise_root.copy());
  };
  EXPECT_EQ(run(), run());
}

}  // namespace
}  // namespace quorlan
