/*
 * Plays both sides of the invite exchange in one process: the creator makes an invite and a
 * pending record, the requester answers the invite with a signed request, and the creator accepts
 * that request from the pending record. Both ends must then hold equal secrets, and the requester
 * must be able to verify the acceptance. Keys and nonces mostly come from constant-filled buffers,
 * so results repeat and offsets can be compared byte for byte. Refusal tests take a value that is
 * accepted and change one thing, so a failure points at that change. The last tests cover the list
 * of pending records and its sealed form for storage.
 */
#include "quorlan/invite.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "quorlan/crypto.h"
#include "quorlan/handshake.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

// A single repeated byte makes a field easy to recognise at its offset: filled(32, 3) is the
// invite secret wherever it turns up below.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
// The four-iterator form of std::equal compares lengths too, so spans of different size are
// unequal and neither is read past its end.
bool same(ByteView a, ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The three identities use different fixed seeds and are built on first call, so their keys differ
// from each other but stay the same through a run.
const Identity& creator() {
  static const Identity id = identity_from_seed(filled(32, 0x11));
  return id;
}
const Identity& requester() {
  static const Identity id = identity_from_seed(filled(32, 0x22));
  return id;
}
const Identity& stranger() {
  static const Identity id = identity_from_seed(filled(32, 0x33));
  return id;
}

// One tag feeds the three inputs: tag fills the X25519 secret, tag + 1 the 64 bytes behind the
// ML-KEM pair, tag + 2 the invite secret. make_invite(1) therefore has an invite secret of 32
// bytes of 3, which KnownLayouts relies on. Two invites in one test need tags at least 3 apart, or
// they share fill bytes.
CreatedInvite make_invite(std::uint8_t tag, const Identity& by = creator()) {
  return create_invite_from(by, filled(32, tag), filled(64, tag + 1), filled(32, tag + 2));
}

// Pass only invites that verify, because the outcome is dereferenced whatever the expectation
// says. The tag fills the ephemeral X25519 secret and tag + 1 the ML-KEM randomness, so another
// tag gives another request from the same requester.
InviteRequestOutcome make_request(const Invite& invite, const Identity& from = requester(), std::uint8_t tag = 0x50) {
  auto r = request_with_invite_from(from, invite, filled(32, tag), filled(32, tag + 1));
  EXPECT_TRUE(r);
  return std::move(*r);
}

TEST(Invite, ExchangeGivesBothSidesTheSameRootAndSafetyNumber) {
  CreatedInvite c = make_invite(1);
  // The requester works from the text alone, so the rest of the test uses the parsed copy on that
  // side.
  auto parsed = parse_invite_text(invite_text(c.invite));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, c.invite);

  InviteRequestOutcome req = make_request(*parsed);
  // The seal key depends only on the invite secret, so both sides can derive it before any message
  // has passed between them.
  Key32 seal = invite_seal_key(c.invite.invite_secret);
  // The blob is nonce, ciphertext and tag: 12 + 1216 + 16 = 1244 bytes for a request.
  Bytes request_blob = seal_invite_blob_from(seal, to_array<12>(filled(12, 9)), encode_friend_request(req.request));
  EXPECT_EQ(request_blob.size(), kRequestBlobSize);

  // The creator reads the blob through the pending record as stored.
  auto pending = parse_pending_invite(encode_pending_invite(c.pending).view());
  ASSERT_TRUE(pending);
  auto request = open_friend_request(invite_seal_key(pending->invite_secret), request_blob);
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, req.request);
  auto acc = accept_request(*pending, creator(), *request);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->requester_key, requester().public_key);
  // Success alone would not prove agreement: ML-KEM decapsulation returns some secret even for a
  // wrong ciphertext. The values of both sides have to be compared.
  EXPECT_EQ(acc->shared_secret, req.shared_secret);
  EXPECT_EQ(acc->pairwise_root, req.pairwise_root);
  EXPECT_EQ(acc->pairwise_root, derive_pairwise_root(acc->shared_secret));
  EXPECT_EQ(safety_number(acc->shared_secret.view()), safety_number(req.shared_secret.view()));

  // This overload takes no nonce, so only the size and the opened content can be checked: 12 + 64
  // + 16 = 92 bytes.
  Bytes acceptance_blob = seal_invite_blob(seal, encode_invite_acceptance(acc->acceptance));
  EXPECT_EQ(acceptance_blob.size(), kAcceptanceBlobSize);
  auto opened = open_invite_acceptance(seal, acceptance_blob);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, acc->acceptance);

  // Both signatures cover the same transcript, each with its own role byte.
  InviteTranscript t{creator().public_key,  requester().public_key, c.invite.x25519_public,
                     req.request.ephemeral, c.invite.mlkem_public,  req.request.ciphertext};
  EXPECT_TRUE(
      verify_signature(requester().public_key, invite_statement(kInviteRoleRequester, t), req.request.signature));
  EXPECT_TRUE(
      verify_signature(creator().public_key, invite_statement(kInviteRoleCreator, t), acc->acceptance.signature));
  // The role byte is part of the signed statement, so the creator's signature does not pass as one
  // made in the requester's role, even over the same transcript.
  EXPECT_FALSE(
      verify_signature(creator().public_key, invite_statement(kInviteRoleRequester, t), acc->acceptance.signature));
  // ss = hybrid_kdf(ss_x ‖ ss_k, transcript): the invite's context is the 2400-byte transcript.
  X25519Secret e(filled(32, 0x50));
  clamp_scalar(e.span());
  Key32 ss_x = x25519(e, c.invite.x25519_public);
  Key32 ss_k = mlkem_decapsulate(c.pending.mlkem_secret, req.request.ciphertext);
  // The order matters: the X25519 secret goes in before the ML-KEM one. With the transcript as
  // context, a change to any key or to the ciphertext also changes the shared secret.
  EXPECT_EQ(hybrid_combine(ss_x, ss_k, encode_transcript(t)), req.shared_secret);

  // Fresh randomness gives a different exchange over the same invite.
  auto other = request_with_invite(requester(), c.invite);
  ASSERT_TRUE(other);
  EXPECT_NE(other->request.ephemeral, req.request.ephemeral);
  EXPECT_NE(other->pairwise_root, req.pairwise_root);
  CreatedInvite random = create_invite(creator());
  EXPECT_NE(random.invite.invite_secret, c.invite.invite_secret);
  EXPECT_TRUE(request_with_invite(requester(), random.invite));
}

TEST(Invite, PendingRecordRebuildsTheInviteItWasCreatedWith) {
  CreatedInvite c = make_invite(7);
  auto pending = parse_pending_invite(encode_pending_invite(c.pending).view());
  ASSERT_TRUE(pending);
  // The record holds neither the creator key nor the signature, so the invite has to be signed
  // again from the identity passed in. Equal texts therefore also need signing to be
  // deterministic: the same key and message must give the same 64 bytes.
  EXPECT_EQ(invite_text(invite_of_pending(creator(), *pending)), invite_text(c.invite));
}

// The requester accepts only the creator's acceptance of its own request for this invite.
TEST(Invite, AcceptanceVerifiesOnlyForItsRequestAndInvite) {
  CreatedInvite c = make_invite(1);
  CreatedInvite other_invite = make_invite(9);
  InviteRequestOutcome req = make_request(c.invite);
  // Same requester and same invite, but tag 0x70 instead of 0x50, so the ephemeral key and the
  // ciphertext differ and with them the transcript.
  InviteRequestOutcome second = make_request(c.invite, requester(), 0x70);
  auto acc = accept_request(c.pending, creator(), req.request);
  ASSERT_TRUE(acc);
  InviteAcceptance flipped = acc->acceptance;
  flipped.signature[5] ^= 1;
  // A stranger holding the invite text cannot forge the creator's acceptance.
  InviteTranscript t{creator().public_key,  requester().public_key, c.invite.x25519_public,
                     req.request.ephemeral, c.invite.mlkem_public,  req.request.ciphertext};
  // The next two values each get one thing wrong: here the statement is right and the signer is
  // not, below the signer is right and the role is not.
  InviteAcceptance by_stranger{sign_message(stranger(), invite_statement(kInviteRoleCreator, t))};
  InviteAcceptance requester_role{sign_message(creator(), invite_statement(kInviteRoleRequester, t))};

  // The cases hold references, so the objects built above must outlive the table.
  struct Case {
    const char* what;
    const Invite& invite;
    const FriendRequest& request;
    const InviteAcceptance& acceptance;
    bool ok;
  } cases[] = {
      {"the acceptance of this request", c.invite, req.request, acc->acceptance, true},
      {"another request of the same invite", c.invite, second.request, acc->acceptance, false},
      {"another invite", other_invite.invite, req.request, acc->acceptance, false},
      {"a changed signature", c.invite, req.request, flipped, false},
      {"signed by someone else", c.invite, req.request, by_stranger, false},
      {"the requester's role byte", c.invite, req.request, requester_role, false},
  };
  for (const Case& k : cases) {
    // Verification needs no secret: the invite and the request that the requester already has are
    // enough to rebuild the statement the creator signed.
    EXPECT_EQ(verify_invite_acceptance(k.invite, k.request, k.acceptance), k.ok) << k.what;
  }
}

TEST(Invite, KnownLayouts) {
  CreatedInvite c = make_invite(1);
  const Invite& inv = c.invite;
  Bytes b = encode_invite(inv);
  // The fields follow each other without padding: 32 + 32 + 1184 + 64 + 32 = 1344 bytes, which
  // makes 2688 hex digits of text.
  ASSERT_EQ(b.size(), kInviteSize);
  ByteView v(b);
  EXPECT_TRUE(same(v.subspan(0, 32), inv.creator_key));
  EXPECT_TRUE(same(v.subspan(32, 32), inv.x25519_public));
  EXPECT_TRUE(same(v.subspan(64, 1184), inv.mlkem_public));
  EXPECT_TRUE(same(v.subspan(1248, 64), inv.signature));
  EXPECT_TRUE(same(v.subspan(1312, 32), filled(32, 3)));
  std::string text = invite_text(inv);
  EXPECT_EQ(text.size(), kInviteTextSize);
  EXPECT_EQ(text, to_hex(b));

  // The X25519 public key is that of the clamped secret; the signature covers 1272 bytes.
  X25519Secret x(filled(32, 1));
  // Standard clamping changes these bytes: the first goes from 0x01 to 0x00 and the last from 0x01
  // to 0x41. The comparison would fail if the public key came from another scalar.
  clamp_scalar(x.span());
  EXPECT_EQ(inv.x25519_public, x25519_base(x));
  Bytes signed_msg = invite_signed_message(inv.creator_key, inv.x25519_public, inv.mlkem_public);
  ASSERT_EQ(signed_msg.size(), kInviteSignedMessageSize);
  EXPECT_EQ(to_string(ByteView(signed_msg).first(24)), labels::kInvitePrekey);
  // After the 24-byte label the message repeats the encoded invite up to the signature, 24 + 1248
  // = 1272 bytes. The invite secret comes after the signature, so it is not covered.
  EXPECT_TRUE(same(ByteView(signed_msg).subspan(24), v.first(1248)));
  EXPECT_TRUE(verify_signature(creator().public_key, signed_msg, inv.signature));

  // Pending record: secret as drawn (unclamped), decapsulation key, encapsulation key, invite secret.
  SecretBytes p = encode_pending_invite(c.pending);
  // 32 + 2400 + 1184 + 32 = 3648 bytes.
  ASSERT_EQ(p.size(), kPendingInviteSize);
  // A clamped secret would begin with 0x00 and fail here. Whoever uses the stored secret as a
  // scalar has to clamp it first.
  EXPECT_TRUE(same(p.view().subspan(0, 32), filled(32, 1)));
  EXPECT_TRUE(same(p.view().subspan(32, 2400), c.pending.mlkem_secret.view()));
  EXPECT_TRUE(same(p.view().subspan(2432, 1184), inv.mlkem_public));
  EXPECT_TRUE(same(p.view().subspan(3616, 32), filled(32, 3)));

  // Transcript, statement, request.
  InviteRequestOutcome req = make_request(inv);
  InviteTranscript t{creator().public_key,  requester().public_key, inv.x25519_public,
                     req.request.ephemeral, inv.mlkem_public,       req.request.ciphertext};
  Bytes tb = encode_transcript(t);
  // Four 32-byte keys make 128 bytes, then 1184 for the ML-KEM key and 1088 for the ciphertext:
  // 2400 in all. Both sides must keep this order, or their signatures and shared secrets no longer
  // match.
  ASSERT_EQ(tb.size(), kInviteTranscriptSize);
  EXPECT_TRUE(same(ByteView(tb).subspan(0, 32), creator().public_key));
  EXPECT_TRUE(same(ByteView(tb).subspan(32, 32), requester().public_key));
  EXPECT_TRUE(same(ByteView(tb).subspan(64, 32), inv.x25519_public));
  EXPECT_TRUE(same(ByteView(tb).subspan(96, 32), req.request.ephemeral));
  EXPECT_TRUE(same(ByteView(tb).subspan(128, 1184), inv.mlkem_public));
  EXPECT_TRUE(same(ByteView(tb).subspan(1312, 1088), req.request.ciphertext));
  Bytes st = invite_statement(kInviteRoleCreator, t);
  // 28 bytes of label, one role byte and the transcript: 28 + 1 + 2400 = 2429.
  ASSERT_EQ(st.size(), kInviteStatementSize);
  EXPECT_EQ(to_string(ByteView(st).first(28)), labels::kInviteTranscript);
  EXPECT_EQ(st[28], 0x02);
  EXPECT_TRUE(same(ByteView(st).subspan(29), tb));
  Bytes rb = encode_friend_request(req.request);
  // 32 + 32 + 1088 + 64 = 1216 bytes. The creator key is not among them; the accepting side
  // supplies it from its own identity.
  ASSERT_EQ(rb.size(), kFriendRequestSize);
  EXPECT_TRUE(same(ByteView(rb).subspan(0, 32), requester().public_key));
  EXPECT_TRUE(same(ByteView(rb).subspan(32, 32), req.request.ephemeral));
  EXPECT_TRUE(same(ByteView(rb).subspan(64, 1088), req.request.ciphertext));
  EXPECT_TRUE(same(ByteView(rb).subspan(1152, 64), req.request.signature));
  EXPECT_EQ(req.pairwise_root.array(), hmac_sha256(req.shared_secret.view(), as_bytes(labels::kPairwiseRoot)));

  // The three values derived from the invite secret, and the blob: nonce ‖ AEAD with its own AD.
  const Bytes s = filled(32, 3);
  // The same HMAC key is used three times and only the label differs, so the labels must stay
  // distinct or a token would equal the seal key.
  EXPECT_EQ(invite_seal_key(inv.invite_secret).array(), hmac_sha256(s, as_bytes(labels::kInviteSeal)));
  EXPECT_EQ(invite_request_token(inv.invite_secret).bytes(), hmac_sha256(s, as_bytes(labels::kInviteReqLoc)));
  EXPECT_EQ(invite_acceptance_token(inv.invite_secret).bytes(), hmac_sha256(s, as_bytes(labels::kInviteAccLoc)));
  Key32 seal = invite_seal_key(inv.invite_secret);
  Nonce n = to_array<12>(filled(12, 7));
  Bytes blob = seal_invite_blob_from(seal, n, rb);
  EXPECT_TRUE(same(ByteView(blob).first(12), n));
  // The label is passed as associated data: it is authenticated but takes no space in the blob,
  // and a ciphertext made for another purpose under the same key does not open here.
  EXPECT_EQ(to_bytes(ByteView(blob).subspan(12)), aead_encrypt(seal.view(), n, as_bytes(labels::kInviteBlob), rb));
}

TEST(Invite, TextParsing) {
  CreatedInvite c = make_invite(1);
  const std::string text = invite_text(c.invite);
  std::string upper = text;
  // The cast to unsigned char comes first because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string inner_space = text;
  // Index 100 lies well inside the digits, so trimming the ends cannot remove this space.
  inner_space.insert(100, " ");
  std::string bad_digit = text;
  bad_digit[7] = 'g';

  // The two errors separate text that is not hex from hex of the wrong length. One extra digit
  // counts as not hex, since digits must pair up; two fewer leave 1343 whole bytes, which is
  // malformed. Blank text trims to nothing, decodes to zero bytes and is therefore malformed too.
  // \xC2\xA0 is the no-break space in UTF-8.
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"as written", text, ""},
      {"surrounding spaces and a line break", "  " + text + "\r\n", ""},
      {"tab and no-break space around", "\t\xC2\xA0" + text + "\n", ""},
      {"upper case", upper, ""},
      {"inner space", inner_space, kErrInviteNotHex},
      {"odd length", text + "a", kErrInviteNotHex},
      {"non-hex character", bad_digit, kErrInviteNotHex},
      {"one byte short", text.substr(2), kErrMalformedInvite},
      {"one byte long", text + "00", kErrMalformedInvite},
      {"empty", "   ", kErrMalformedInvite},
  };
  for (const auto& k : cases) {
    auto r = parse_invite_text(k.text);
    if (k.error.empty()) {
      ASSERT_TRUE(r) << k.name;
      EXPECT_EQ(*r, c.invite) << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), k.error) << k.name;
    }
  }
}

TEST(Invite, RequestRefusesInvitesThatDoNotVerify) {
  CreatedInvite c = make_invite(1);
  // Same tag, so the key material equals that of c and only the signer differs. Its signature is
  // genuine, but over a message that names the stranger as creator.
  CreatedInvite by_stranger = make_invite(1, stranger());
  // In the last case PublicIdentity::from yields a value for 32 bytes of 0xFF, so the refusal has
  // to come from checking the signature, not from building the key.
  struct Case {
    const char* name;
    std::function<void(Invite&)> change;
  } cases[] = {
      {"signature bit flipped", [](Invite& i) { i.signature[5] ^= 0x01; }},
      {"creator key swapped for another identity", [](Invite& i) { i.creator_key = stranger().public_key; }},
      {"signed by someone else", [&](Invite& i) { i.signature = by_stranger.invite.signature; }},
      {"X25519 key replaced", [](Invite& i) { i.x25519_public[0] ^= 0x80; }},
      {"ML-KEM key replaced", [](Invite& i) { i.mlkem_public[1000] ^= 0x01; }},
      {"creator key not a curve point", [](Invite& i) { i.creator_key = *PublicIdentity::from(Bytes(32, 0xFF)); }},
  };
  for (const auto& k : cases) {
    // A new copy for each case keeps one change from leaking into the next.
    Invite forged = c.invite.copy();
    k.change(forged);
    EXPECT_FALSE(request_with_invite_from(requester(), forged, filled(32, 5), filled(32, 6))) << k.name;
  }

  // The invite secret is not signed: a changed one still verifies, but leads to tokens and a seal
  // key the creator never uses.
  Invite changed = c.invite.copy();
  changed.invite_secret[0] ^= 1;
  EXPECT_TRUE(request_with_invite_from(requester(), changed, filled(32, 5), filled(32, 6)));
  EXPECT_NE(invite_request_token(changed.invite_secret), invite_request_token(c.pending.invite_secret));
}

TEST(Invite, AcceptRefusesRequestsThatDoNotVerify) {
  CreatedInvite first = make_invite(1);
  // Tag 0x41 shares no fill byte with tag 1, so the two invites have no secret in common.
  CreatedInvite second = make_invite(0x41);
  InviteRequestOutcome genuine = make_request(first.invite);
  InviteRequestOutcome for_second = make_request(second.invite);
  InviteRequestOutcome by_stranger = make_request(first.invite, stranger(), 0x60);
  // The unchanged request must pass first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(accept_request(first.pending, creator(), genuine.request));

  // A request made for the second invite and re-sealed under the first invite's seal key opens
  // and parses, but its transcript names the other invite's keys.
  Key32 first_seal = invite_seal_key(first.pending.invite_secret);
  Key32 second_seal = invite_seal_key(second.pending.invite_secret);
  Bytes second_blob = seal_invite_blob(second_seal, encode_friend_request(for_second.request));
  // Without re-sealing, the wrong seal key already stops the blob at the AEAD.
  EXPECT_FALSE(open_friend_request(first_seal, second_blob));
  auto moved = open_friend_request(second_seal, second_blob);
  ASSERT_TRUE(moved);
  auto resealed = open_friend_request(first_seal, seal_invite_blob(first_seal, encode_friend_request(*moved)));
  ASSERT_TRUE(resealed);

  // The lambdas are called on the spot and return a changed copy, so genuine stays intact for the
  // following rows.
  struct Case {
    const char* name;
    FriendRequest request;
    const Identity* creator;
  } cases[] = {
      {"re-sealed from another invite", *resealed, &creator()},
      {"requester key swapped",
       [&] {
         FriendRequest r = genuine.request;
         // The signature stays the first requester's, while the key to check it with, and the
         // transcript, now name the stranger.
         r.requester_key = stranger().public_key;
         return r;
       }(),
       &creator()},
      {"signature from another requester",
       [&] {
         FriendRequest r = genuine.request;
         // This signature is valid for the stranger's own request to the same invite, but not for
         // this key and transcript.
         r.signature = by_stranger.request.signature;
         return r;
       }(),
       &creator()},
      {"signature bit flipped",
       [&] {
         FriendRequest r = genuine.request;
         r.signature[63] ^= 0x01;
         return r;
       }(),
       &creator()},
      {"ciphertext changed",
       [&] {
         FriendRequest r = genuine.request;
         // Decapsulation would not report this change, it would just give another secret. The
         // signature over the transcript is what exposes it.
         r.ciphertext[500] ^= 0x01;
         return r;
       }(),
       &creator()},
      {"ephemeral key changed",
       [&] {
         FriendRequest r = genuine.request;
         r.ephemeral[3] ^= 0x01;
         return r;
       }(),
       &creator()},
      {"accepted under another creator identity", genuine.request, &stranger()},
  };
  // The last row pairs the right pending record with the wrong identity: the creator key enters
  // the transcript, so the requester's signature no longer fits.
  for (const auto& k : cases) EXPECT_FALSE(accept_request(first.pending, *k.creator, k.request)) << k.name;
}

TEST(Invite, BlobBounds) {
  Key32 seal = invite_seal_key(Key32(filled(32, 3)));
  Key32 other = invite_seal_key(Key32(filled(32, 4)));
  Nonce n = to_array<12>(filled(12, 1));
  // The payload is filler, so these cases depend on length alone.
  auto sealed = [&](std::size_t payload) { return seal_invite_blob_from(seal, n, filled(payload, 0xAB)); };
  Bytes sealed_other_ad = to_bytes(n);
  // Built by hand with the right key and nonce but another label, which leaves the associated data
  // as the only possible reason for refusal.
  append(sealed_other_ad, aead_encrypt(seal.view(), n, as_bytes(labels::kMailbox), filled(10, 1)));

  // open_invite_blob: the nonce must be there and the rest must authenticate.
  EXPECT_FALSE(open_invite_blob(seal, filled(11, 0)));
  EXPECT_FALSE(open_invite_blob(seal, filled(27, 0)));
  auto empty = open_invite_blob(seal, sealed(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(open_invite_blob(other, sealed(10)));
  EXPECT_FALSE(open_invite_blob(seal, sealed_other_ad));

  // Exactly 64 bytes parse as an acceptance and exactly 1216 as a request, one more or less as
  // neither. Filler of the right size parses, so parsing says nothing about signatures; that is
  // left to accept_request and verify_invite_acceptance.
  struct Case {
    std::size_t payload;
    bool request;
    bool acceptance;
  } cases[] = {
      {63, false, false},   {64, false, true},   {65, false, false},
      {1215, false, false}, {1216, true, false}, {1217, false, false},
  };
  for (const auto& k : cases) {
    Bytes blob = sealed(k.payload);
    EXPECT_EQ(blob.size(), k.payload + kInviteBlobOverhead);
    EXPECT_EQ(open_friend_request(seal, blob).has_value(), k.request) << k.payload;
    EXPECT_EQ(open_invite_acceptance(seal, blob).has_value(), k.acceptance) << k.payload;
    Bytes cut = blob;
    // Cutting the 65-byte case leaves the size of a valid 64-byte one, so the tag has to catch it
    // rather than the length.
    cut.pop_back();
    EXPECT_FALSE(open_invite_blob(seal, cut)) << k.payload;
  }
  // One byte to either side of the 1344 bytes of an invite, then of the 3648 of a pending record.
  EXPECT_FALSE(parse_invite(filled(1343, 0)));
  EXPECT_FALSE(parse_invite(filled(1345, 0)));
  EXPECT_FALSE(parse_pending_invite(filled(3647, 0)));
  EXPECT_FALSE(parse_pending_invite(filled(3649, 0)));
}

TEST(Invite, PendingInvitesPlaintext) {
  PendingInviteRecords records;
  records.push_back(encode_pending_invite(make_invite(1).pending));
  records.emplace_back(ByteView(filled(5, 0xEE)));  // kept although it is no invite
  records.emplace_back(ByteView(Bytes{}));
  SecretBytes plain = serialize_pending_invites(records);
  // A 4-byte big-endian length stands before each record: 3652 + 9 + 4 = 3665 bytes.
  ASSERT_EQ(plain.size(), 4 + kPendingInviteSize + 4 + 5 + 4);
  EXPECT_EQ(get_u32be(plain.view()), kPendingInviteSize);
  EXPECT_EQ(get_u32be(plain.view().subspan(4 + kPendingInviteSize)), 5u);

  auto parsed = parse_pending_invites(plain.view());
  // A length of zero is an empty record, not an end mark, so all three entries come back in order.
  ASSERT_EQ(parsed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same(parsed[i].view(), records[i].view())) << i;
  EXPECT_TRUE(parse_pending_invite(parsed[0].view()));

  // A length that announces more than remains ends the list; so do fewer than 4 trailing bytes.
  Bytes one(plain.view().begin(), plain.view().begin() + 4 + kPendingInviteSize);
  Bytes torn = one;
  // 100 bytes are announced and 99 follow, so the torn entry is dropped while the whole one before
  // it is kept.
  put_u32be(torn, 100);
  append(torn, filled(99, 0));
  Bytes short_tail = one;
  append(short_tail, filled(3, 0));
  Bytes huge = one;
  // The largest 32-bit length would wrap if it were added to an offset in 32-bit arithmetic and
  // could then seem to fit.
  put_u32be(huge, 0xFFFFFFFF);
  for (const Bytes* b : {&one, &torn, &short_tail, &huge}) {
    auto r = parse_pending_invites(*b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), kPendingInviteSize);
  }
  EXPECT_TRUE(parse_pending_invites({}).empty());
}

TEST(Invite, PendingInvitesFileReadsBothLayoutsAndWritesTheSaltedOne) {
  const Key32 device(filled(32, 0x77));
  PendingInviteRecords records;
  records.push_back(encode_pending_invite(make_invite(1).pending));
  records.push_back(encode_pending_invite(make_invite(0x41).pending));
  SecretBytes plain = serialize_pending_invites(records);
  // The count is compared before the loop, so indexing with the expected size stays within the
  // opened list.
  auto opens_to_records = [&](const std::optional<OpenedPendingInvites>& o) {
    if (!o || o->records.size() != records.size()) return false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!same(o->records[i].view(), records[i].view())) return false;
    }
    return true;
  };

  // Written: seal_at_rest under the device key with the invites context, a fresh salt each time.
  const Bytes salt = filled(16, 0x5A);
  Bytes content = seal_pending_invites_from(device, salt, records);
  EXPECT_EQ(content, seal_at_rest_from(device.view(), labels::kInvitesAtRest, salt, plain.view()));
  // Salt, ciphertext and tag: with two records plain is 2 * 3652 = 7304 bytes, so the content is
  // 7336. No nonce is stored.
  EXPECT_EQ(content.size(), 16 + plain.size() + 16);
  auto opened = open_pending_invites(device, content);
  EXPECT_TRUE(opens_to_records(opened));
  EXPECT_FALSE(opened->earlier_layout);
  Bytes a = seal_pending_invites(device, records);
  Bytes b = seal_pending_invites(device, records);
  // The first 16 bytes are the salt, and two calls with equal input must not share it.
  EXPECT_FALSE(same(ByteView(a).first(16), ByteView(b).first(16)));
  EXPECT_TRUE(opens_to_records(open_pending_invites(device, a)));

  // The earlier layout: ciphertext ‖ tag under the device key itself with the zero nonce.
  Bytes earlier = aead_encrypt(device.view(), Nonce{}, as_bytes(labels::kInvitesAtRest), plain.view());
  auto old = open_pending_invites(device, earlier);
  EXPECT_TRUE(opens_to_records(old));
  EXPECT_TRUE(old->earlier_layout);
  // An empty list in this layout is just the 16-byte tag. It must open as an empty list, which
  // callers can tell apart from a failure to open.
  Bytes earlier_empty = aead_encrypt(device.view(), Nonce{}, as_bytes(labels::kInvitesAtRest), {});
  auto old_empty = open_pending_invites(device, earlier_empty);
  ASSERT_TRUE(old_empty);
  EXPECT_TRUE(old_empty->records.empty());

  // Anything else does not open.
  const Key32 other_device(filled(32, 0x78));
  Bytes flipped = content;
  // Index 20 lies behind the 16-byte salt, so this damages the ciphertext and not the key
  // derivation.
  flipped[20] ^= 1;
  // Contacts sealed under the same device key must not open as invites. The context string keeps
  // them apart in the salted layout, and the associated data does so in the earlier one.
  Bytes other_context = seal_at_rest_from(device.view(), labels::kContactsAtRest, salt, plain.view());
  Bytes earlier_other_context = aead_encrypt(device.view(), Nonce{}, as_bytes(labels::kContactsAtRest), plain.view());
  EXPECT_FALSE(open_pending_invites(other_device, content));
  EXPECT_FALSE(open_pending_invites(other_device, earlier));
  EXPECT_FALSE(open_pending_invites(device, flipped));
  EXPECT_FALSE(open_pending_invites(device, other_context));
  EXPECT_FALSE(open_pending_invites(device, earlier_other_context));
  EXPECT_FALSE(open_pending_invites(device, filled(15, 0)));
  EXPECT_FALSE(open_pending_invites(device, {}));
}

}  // namespace
}  // namespace quorlan
