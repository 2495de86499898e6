// Invites.
//
// invite (1344)       = creator_key(32) x25519_public(32) mlkem_public(1184) signature(64)
//                       invite_secret(32)
// invite text         = 2688 lowercase hex digits of the invite (read: trimmed, either case)
// signed invite       = "quorlan/v1/invite-prekey"(24) creator_key(32) x25519_public(32) mlkem_public(1184)
// pending (3648)      = x25519_secret(32) mlkem_secret(2400) mlkem_public(1184) invite_secret(32)
// transcript (2400)   = creator_key(32) requester_key(32) invite_x25519(32) ephemeral(32)
//                       invite_mlkem(1184) ciphertext(1088)
// statement (2429)    = "quorlan/v1/invite-transcript"(28) role(1) transcript; role 1 requester, 2 creator
// request (1216)      = requester_key(32) ephemeral(32) ciphertext(1088) signature(64)
// acceptance (64)     = signature(64)
// invite blob         = nonce(12) AEAD(seal key, nonce, ad = "quorlan/invite-blob", payload)
// seal key / request token / acceptance token
//                     = labelled_mac(invite_secret, "quorlan/v1/invite-seal" / "-req-loc" / "-acc-loc")
// ss                  = hybrid_kdf(ss_x ‖ ss_k, transcript); root = labelled_mac(ss, "quorlan/v1/pairwise-root")
// pending plaintext   = *( u32be(L) record[L] ), reading stops at a length that overruns
// pending file        = seal_at_rest(device key, "quorlan/invites-at-rest/v1", plaintext)
//   earlier layout    = AEAD(device key, zero nonce, ad = "quorlan/invites-at-rest/v1", plaintext)
#include "quorlan/invite.h"

#include <cstring>

#include "quorlan/handshake.h"
#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan {
namespace {

// Used just for opening the earlier pending file layout; sealing takes a salt instead.
const ByteArray<kNonceSize> kZeroNonce{};

// Pending invites store the scalar as it was supplied, unclamped. Whatever derives a public key or
// a shared secret from it goes through here, so the results match the public key in the invite.
X25519Secret clamped(const X25519Secret& x) {
  X25519Secret c = x.copy();
  clamp_scalar(c.span());
  return c;
}

// Must keep the layout of hybrid_public_key, X25519 first, because the encapsulation code splits
// it by position.
HybridPublicKey invite_public_key(const Invite& invite) {
  HybridPublicKey pk{};
  std::memcpy(pk.data(), invite.x25519_public.data(), kX25519Size);
  std::memcpy(pk.data() + kX25519Size, invite.mlkem_public.data(), kMlKemPublicSize);
  return pk;
}

}  // namespace

// Covers the creator's key and both prekeys, 24 + 32 + 32 + 1184 = 1272 bytes. The invite secret
// is not part of it, so the signature says nothing about that field.
Bytes invite_signed_message(const PublicIdentity& creator_key, const X25519Public& x, const MlKemPublic& ek) {
  Bytes m;
  m.reserve(kInviteSignedMessageSize);
  append(m, labels::kInvitePrekey);
  append(m, creator_key);
  append(m, x);
  append(m, ek);
  return m;
}

// Both X25519 keys come before the ML-KEM parts, and the two identities lead. Since this is also
// the combiner context, the shared secret depends on who the two parties are. The length is 4 * 32
// + 1184 + 1088 = 2400.
Bytes encode_transcript(const InviteTranscript& t) {
  Bytes out;
  out.reserve(kInviteTranscriptSize);
  append(out, t.creator_key);
  append(out, t.requester_key);
  append(out, t.invite_x25519);
  append(out, t.requester_ephemeral);
  append(out, t.invite_mlkem);
  append(out, t.ciphertext);
  return out;
}

// Requester and creator sign the same transcript; the role byte stops one signature from passing
// as the other. The length is 28 + 1 + 2400 = 2429.
Bytes invite_statement(std::uint8_t role, const InviteTranscript& transcript) {
  Bytes out;
  out.reserve(kInviteStatementSize);
  append(out, labels::kInviteTranscript);
  out.push_back(role);
  append(out, encode_transcript(transcript));
  return out;
}

// The output includes the invite secret in the clear, so a caller should treat the buffer as
// secret, as invite_text does.
Bytes encode_invite(const Invite& invite) {
  Bytes out;
  out.reserve(kInviteSize);
  append(out, invite.creator_key);
  append(out, invite.x25519_public);
  append(out, invite.mlkem_public);
  append(out, invite.signature);
  append(out, invite.invite_secret.view());
  return out;
}

// The exact length check is what allows the dereferences below. Only the shape is checked here;
// the creator's signature is verified in request_with_invite_from.
std::optional<Invite> parse_invite(ByteView bytes) {
  if (bytes.size() != kInviteSize) return std::nullopt;
  Reader r(bytes);
  Invite inv;
  inv.creator_key = *r.value<PublicIdentity>();
  inv.x25519_public = *r.value<X25519Public>();
  inv.mlkem_public = *r.value<MlKemPublic>();
  inv.signature = *r.array<64>();
  inv.invite_secret = Key32(*r.bytes(32));
  return inv;
}

std::string invite_text(const Invite& invite) {
  Bytes b = encode_invite(invite);
  // Runs after the returned string has been built, so the hex is complete before the binary copy
  // goes. The string still carries the invite secret.
  WipeOnExit wipe(b);
  return to_hex(b);
}

// Tells two failures apart: text that does not decode as hex, and hex of the wrong length. Text
// two digits short, 2686 of 2688, decodes to 1343 bytes and is reported as malformed.
Result<Invite> parse_invite_text(std::string_view text) {
  auto bytes = from_hex(trim_white_space(text));
  if (!bytes) return fail(std::string(kErrInviteNotHex));
  WipeOnExit wipe(*bytes);
  auto invite = parse_invite(*bytes);
  if (!invite) return fail(std::string(kErrMalformedInvite));
  return std::move(*invite);
}

// Fields start at offsets 0, 32, 2432 and 3616 and end at 3648. Writing straight into a
// SecretBytes of the final size avoids passing the secrets through an ordinary buffer.
SecretBytes encode_pending_invite(const PendingInvite& p) {
  SecretBytes out(kPendingInviteSize);
  std::uint8_t* d = out.data();
  std::memcpy(d, p.x25519_secret.data(), 32);
  std::memcpy(d + 32, p.mlkem_secret.data(), kMlKemSecretSize);
  std::memcpy(d + 32 + kMlKemSecretSize, p.mlkem_public.data(), kMlKemPublicSize);
  std::memcpy(d + 32 + kMlKemSecretSize + kMlKemPublicSize, p.invite_secret.data(), 32);
  return out;
}

// Must read the fields in the order encode_pending_invite writes them. The X25519 secret comes
// back unclamped, and its users clamp it.
std::optional<PendingInvite> parse_pending_invite(ByteView record) {
  if (record.size() != kPendingInviteSize) return std::nullopt;
  Reader r(record);
  PendingInvite p;
  p.x25519_secret = X25519Secret(*r.bytes(32));
  p.mlkem_secret = SecretArray<kMlKemSecretSize>(*r.bytes(kMlKemSecretSize));
  p.mlkem_public = *r.value<MlKemPublic>();
  p.invite_secret = Key32(*r.bytes(32));
  return p;
}

// Does not repeat the invite's keys: the creator refills them from the pending invite when
// rebuilding the transcript. The length is 32 + 32 + 1088 + 64 = 1216.
Bytes encode_friend_request(const FriendRequest& q) {
  Bytes out;
  out.reserve(kFriendRequestSize);
  append(out, q.requester_key);
  append(out, q.ephemeral);
  append(out, q.ciphertext);
  append(out, q.signature);
  return out;
}

// Checks the length and nothing else. The signature can be verified only with the pending invite
// at hand, in accept_request.
std::optional<FriendRequest> parse_friend_request(ByteView bytes) {
  if (bytes.size() != kFriendRequestSize) return std::nullopt;
  Reader r(bytes);
  FriendRequest q;
  q.requester_key = *r.value<PublicIdentity>();
  q.ephemeral = *r.value<X25519Public>();
  q.ciphertext = *r.array<kMlKemCiphertextSize>();
  q.signature = *r.array<64>();
  return q;
}

Bytes encode_invite_acceptance(const InviteAcceptance& a) { return Bytes(a.signature.begin(), a.signature.end()); }

std::optional<InviteAcceptance> parse_invite_acceptance(ByteView bytes) {
  if (bytes.size() != kInviteAcceptanceSize) return std::nullopt;
  return InviteAcceptance{to_array<64>(bytes)};
}

// This key and the two tokens below come from the invite secret under separate labels. Both
// holders of the invite can compute them without a further exchange, and knowing a token does not
// give the key.
Key32 invite_seal_key(const Key32& invite_secret) { return labelled_key(invite_secret.view(), labels::kInviteSeal); }

relay::Token invite_request_token(const Key32& invite_secret) {
  return relay::Token(labelled_mac(invite_secret.view(), labels::kInviteReqLoc));
}

relay::Token invite_acceptance_token(const Key32& invite_secret) {
  return relay::Token(labelled_mac(invite_secret.view(), labels::kInviteAccLoc));
}

// Fills the private half to keep and the invite to hand out in one pass. x32 and secret32 must be
// 32 bytes and seed64 must be 64.
CreatedInvite create_invite_from(const Identity& creator, ByteView x32, ByteView seed64, ByteView secret32) {
  CreatedInvite out;
  PendingInvite& p = out.pending;
  Invite& inv = out.invite;
  p.x25519_secret = X25519Secret(x32);
  inv.x25519_public = x25519_base(clamped(p.x25519_secret));
  mlkem_keygen(seed64, p.mlkem_public, p.mlkem_secret);
  inv.mlkem_public = p.mlkem_public;
  p.invite_secret = Key32(secret32);
  // Both halves need the secret: the invite carries it to the requester, and the pending record
  // lets the creator derive the same seal key and tokens.
  inv.invite_secret = p.invite_secret.copy();
  inv.creator_key = creator.public_key;
  // Signs fields read back from inv, so the key and both prekeys must already be set.
  inv.signature = sign_message(creator, invite_signed_message(inv.creator_key, inv.x25519_public, inv.mlkem_public));
  return out;
}

CreatedInvite create_invite(const Identity& creator) {
  SecretArray<32> x, secret;
  SecretArray<64> seed;
  random_fill(x.span());
  random_fill(seed.span());
  random_fill(secret.span());
  return create_invite_from(creator, x.view(), seed.view(), secret.view());
}

// Verifies the creator's signature before encapsulating, so no request is made to altered prekeys.
// That check uses the key inside the invite itself, so it shows the invite is consistent, not who
// the creator is. A bad signature is the one case that returns nullopt.
std::optional<InviteRequestOutcome> request_with_invite_from(const Identity& requester, const Invite& invite,
                                                             ByteView e32, ByteView m32) {
  // The ML-KEM key has its 1184 bytes by construction (parse_invite takes exactly 1344).
  if (!verify_signature(invite.creator_key,
                        invite_signed_message(invite.creator_key, invite.x25519_public, invite.mlkem_public),
                        invite.signature)) {
    return std::nullopt;
  }
  HybridSplitEncapsulation enc = hybrid_encapsulate_split_from(invite_public_key(invite), e32, m32);
  InviteTranscript t;
  t.creator_key = invite.creator_key;
  t.requester_key = requester.public_key;
  t.invite_x25519 = invite.x25519_public;
  t.requester_ephemeral = enc.ephemeral;
  t.invite_mlkem = invite.mlkem_public;
  t.ciphertext = enc.mlkem_ciphertext;

  InviteRequestOutcome out;
  // The context is the invite transcript, not hybrid_context, so hybrid_decapsulate would reach
  // another secret. accept_request therefore decapsulates in split form and combines by itself.
  out.shared_secret = hybrid_combine(enc.x25519_shared, enc.mlkem_shared, encode_transcript(t));
  out.pairwise_root = derive_pairwise_root(out.shared_secret);
  out.request.requester_key = requester.public_key;
  out.request.ephemeral = enc.ephemeral;
  out.request.ciphertext = enc.mlkem_ciphertext;
  out.request.signature = sign_message(requester, invite_statement(kInviteRoleRequester, t));
  return out;
}

std::optional<InviteRequestOutcome> request_with_invite(const Identity& requester, const Invite& invite) {
  SecretArray<32> e, m;
  random_fill(e.span());
  random_fill(m.span());
  return request_with_invite_from(requester, invite, e.view(), m.view());
}

// Rebuilds the requester's transcript from the pending invite, the creator's identity and the
// request. The creator must be the identity that issued the invite, or the transcript differs and
// the signature fails. The pending invite is left unchanged, so retiring it is up to the caller.
std::optional<InviteAcceptOutcome> accept_request(const PendingInvite& pending, const Identity& creator,
                                                  const FriendRequest& request) {
  X25519Secret x = clamped(pending.x25519_secret);
  Key32 ss_x = x25519(x, request.ephemeral);
  // A wrong ciphertext gives no error here. The signature check below covers the ciphertext, and
  // on failure both secrets are dropped unused.
  Key32 ss_k = mlkem_decapsulate(pending.mlkem_secret, request.ciphertext);

  InviteTranscript t;
  t.creator_key = creator.public_key;
  t.requester_key = request.requester_key;
  t.invite_x25519 = x25519_base(x);
  t.requester_ephemeral = request.ephemeral;
  t.invite_mlkem = pending.mlkem_public;
  t.ciphertext = request.ciphertext;
  if (!verify_signature(request.requester_key, invite_statement(kInviteRoleRequester, t), request.signature)) {
    return std::nullopt;
  }

  InviteAcceptOutcome out;
  out.shared_secret = hybrid_combine(ss_x, ss_k, encode_transcript(t));
  out.pairwise_root = derive_pairwise_root(out.shared_secret);
  out.acceptance.signature = sign_message(creator, invite_statement(kInviteRoleCreator, t));
  out.requester_key = request.requester_key;
  return out;
}

// Recomputes the invite from what the creator keeps, so the public half need not be stored. With
// the same creator, the keys and the secret equal those create_invite_from put in the invite, and
// the signature covers the same message.
Invite invite_of_pending(const Identity& creator, const PendingInvite& pending) {
  Invite inv;
  inv.creator_key = creator.public_key;
  inv.x25519_public = x25519_base(clamped(pending.x25519_secret));
  inv.mlkem_public = pending.mlkem_public;
  inv.invite_secret = pending.invite_secret.copy();
  inv.signature = sign_message(creator, invite_signed_message(inv.creator_key, inv.x25519_public, inv.mlkem_public));
  return inv;
}

// The requester's check. It must be given the request that was actually sent: another request has
// another ephemeral key and ciphertext, so the acceptance would not match its transcript.
bool verify_invite_acceptance(const Invite& invite, const FriendRequest& request, const InviteAcceptance& acceptance) {
  InviteTranscript t;
  t.creator_key = invite.creator_key;
  t.requester_key = request.requester_key;
  t.invite_x25519 = invite.x25519_public;
  t.requester_ephemeral = request.ephemeral;
  t.invite_mlkem = invite.mlkem_public;
  t.ciphertext = request.ciphertext;
  return verify_signature(invite.creator_key, invite_statement(kInviteRoleCreator, t), acceptance.signature);
}

// The seal key is fixed for an invite, and both request and acceptance may be sealed under it, so
// a nonce must not be used twice. seal_invite_blob draws a random one.
Bytes seal_invite_blob_from(const Key32& seal_key, const Nonce& nonce, ByteView payload) {
  Bytes blob(nonce.begin(), nonce.end());
  append(blob, aead_encrypt(seal_key.view(), nonce, as_bytes(labels::kInviteBlob), payload));
  return blob;
}

Bytes seal_invite_blob(const Key32& seal_key, ByteView payload) {
  return seal_invite_blob_from(seal_key, random_array<kNonceSize>(), payload);
}

std::optional<Bytes> open_invite_blob(const Key32& seal_key, ByteView blob) {
  // Without this check, first and subspan would run past the end of a short blob.
  if (blob.size() < kNonceSize) return std::nullopt;
  return aead_decrypt(seal_key.view(), blob.first(kNonceSize), as_bytes(labels::kInviteBlob), blob.subspan(kNonceSize));
}

// Returns nullopt both when decryption fails and when the payload has the wrong length. The
// request's signature is still unchecked at this point.
std::optional<FriendRequest> open_friend_request(const Key32& seal_key, ByteView blob) {
  auto payload = open_invite_blob(seal_key, blob);
  if (!payload) return std::nullopt;
  return parse_friend_request(*payload);
}

std::optional<InviteAcceptance> open_invite_acceptance(const Key32& seal_key, ByteView blob) {
  auto payload = open_invite_blob(seal_key, blob);
  if (!payload) return std::nullopt;
  return parse_invite_acceptance(*payload);
}

// Adds up the full size first, so the secret buffer is allocated once and no outgrown copies are
// left behind.
SecretBytes serialize_pending_invites(const PendingInviteRecords& records) {
  std::size_t size = 0;
  for (const auto& r : records) size += 4 + r.size();
  SecretBytes out(size);
  std::size_t pos = 0;
  for (const auto& r : records) {
    const auto n = static_cast<std::uint32_t>(r.size());
    // Writes the length big-endian, with shifts 24, 16, 8 and 0 going to bytes 0 to 3. A 3648-byte
    // record starts with 00 00 0E 40.
    for (int s = 24, i = 0; s >= 0; s -= 8, ++i) out[pos + i] = static_cast<std::uint8_t>(n >> s);
    // An empty record may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out.data() + pos + 4, r.data(), n);
    pos += 4 + n;
  }
  return out;
}

// Splits the list without looking inside the records; parse_pending_invite does that for each one.
// One to three leftover bytes at the end are ignored.
PendingInviteRecords parse_pending_invites(ByteView plaintext) {
  Reader r(plaintext);
  PendingInviteRecords records;
  while (r.remaining() >= 4) {
    const std::uint32_t n = *r.u32be();
    auto record = r.bytes(n);
    // A length that overruns the input ends the reading but keeps the records before it, so a
    // damaged tail does not lose the whole list.
    if (!record) break;
    records.emplace_back(*record);
  }
  return records;
}

Bytes seal_pending_invites_from(const Key32& device_key, ByteView salt16, const PendingInviteRecords& records) {
  SecretBytes plain = serialize_pending_invites(records);
  return seal_at_rest_from(device_key.view(), labels::kInvitesAtRest, salt16, plain.view());
}

Bytes seal_pending_invites(const Key32& device_key, const PendingInviteRecords& records) {
  ByteArray<kSaltSize> salt = random_array<kSaltSize>();
  return seal_pending_invites_from(device_key, salt, records);
}

// Tries the present layout first and then the earlier one. earlier_layout tells the caller which
// one matched. A wrong device key fails both and gives nullopt, which differs from an empty list
// of records.
std::optional<OpenedPendingInvites> open_pending_invites(const Key32& device_key, ByteView content) {
  OpenedPendingInvites out;
  if (auto plain = open_at_rest(device_key.view(), labels::kInvitesAtRest, content)) {
    out.records = parse_pending_invites(plain->view());
    return out;
  }
  auto earlier = aead_decrypt(device_key.view(), kZeroNonce, as_bytes(labels::kInvitesAtRest), content);
  if (!earlier) return std::nullopt;
  SecretBytes plain = SecretBytes::take(*earlier);
  out.records = parse_pending_invites(plain.view());
  out.earlier_layout = true;
  return out;
}

}  // namespace quorlan
