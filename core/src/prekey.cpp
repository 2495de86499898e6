// One-time prekeys.
//
// Signed message (1264):  "quorlan/v1/prekey-bundle"(24) id(16) x25519_public(32) mlkem_public(1184)
//                         expires_at(u64be)
// Sealed bundle (1332):   nonce(12) ‖ AEAD(seal key, nonce, ad = "", plaintext) where
//   plaintext (1304) =    id(16) x25519_public(32) expires_at(u64be) signature(64) mlkem_public(1184)
//   nonce =               labelled_nonce(seal key, "quorlan/v1/prekey-nonce" ‖ id)
// Prekey header (1136):   id(16) ephemeral(32) mlkem_ciphertext(1088)
// Stored secret (2456):   id(16) expires_at(u64be) x25519_secret(32) mlkem_secret(2400)
#include "quorlan/prekey.h"

#include <cstring>

#include "quorlan/crypto.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

// Works on a copy, so the stored secret keeps its raw bytes. Key generation and decapsulation both
// go through here, which keeps the published public key in step with the secret used later.
X25519Secret clamped(const X25519Secret& x) {
  X25519Secret c = x.copy();
  clamp_scalar(c.span());
  return c;
}

}  // namespace

// Holds at most one secret per id. The id is copied out first because the secret is moved from
// below.
void PrekeyStore::insert(PrekeySecret secret) {
  PrekeyId id = secret.prekey_id;
  auto it = map_.find(id);
  if (it != map_.end()) {
    it->second = std::move(secret);  // the old key material is overwritten in place
  } else {
    map_.emplace(id, std::move(secret));
  }
}

// The pointer refers to the entry inside the store and must not be used after that entry is
// removed.
const PrekeySecret* PrekeyStore::find(const PrekeyId& id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : &it->second;
}

bool PrekeyStore::remove(const PrekeyId& id) { return map_.erase(id) > 0; }

// Signer and verifier both build the message here, so they cannot disagree on field order. The
// sealed plaintext orders the same fields differently; the two layouts are not interchangeable.
Bytes prekey_signed_message(const PrekeyId& id, const X25519Public& x, const MlKemPublic& ek,
                            std::uint64_t expires_at) {
  Bytes m;
  m.reserve(kPrekeySignedMessageSize);
  append(m, labels::kPrekeyBundle);
  append(m, id);
  append(m, x);
  append(m, ek);
  put_u64be(m, expires_at);
  return m;
}

// Uses no randomness of its own for the keys: the same id, scalar and seed give the same key
// pairs. The secret half goes into the store and the public half is returned, joined by the shared
// id that decapsulate_prekey later looks up.
PrekeyBundle generate_prekey_from(PrekeyStore& store, const Identity& identity, ByteView id16, ByteView x32,
                                  ByteView seed64, std::uint64_t expires_at) {
  PrekeySecret secret;
  PrekeyBundle bundle;
  bundle.prekey_id = to_array<kPrekeyIdSize>(id16);
  secret.prekey_id = bundle.prekey_id;
  // Stored unclamped; clamped() is applied at each use, here for the public key and again in
  // decapsulate_prekey.
  secret.x25519_secret = X25519Secret(x32);
  bundle.x25519_public = x25519_base(clamped(secret.x25519_secret));
  mlkem_keygen(seed64, bundle.mlkem_public, secret.mlkem_secret);
  bundle.expires_at = expires_at;
  secret.expires_at = expires_at;
  bundle.signature = sign_message(
      identity, prekey_signed_message(bundle.prekey_id, bundle.x25519_public, bundle.mlkem_public, expires_at));
  store.insert(std::move(secret));
  return bundle;
}

// Every bundle of one call carries the same expires_at, which is the value retire_prekey_batch
// uses to recognise a batch.
std::vector<PrekeyBundle> generate_prekeys(PrekeyStore& store, const Identity& identity, std::size_t count,
                                           std::uint64_t expires_at) {
  std::vector<PrekeyBundle> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    SecretArray<kPrekeyIdSize> id;
    X25519Secret x;
    SecretArray<64> seed;
    random_fill(id.span());
    random_fill(x.span());
    random_fill(seed.span());
    out.push_back(generate_prekey_from(store, identity, id.view(), x.view(), seed.view(), expires_at));
  }
  return out;
}

Key32 prekey_seal_key(ByteView root, const PublicIdentity& owner_key) {
  return labelled_key(root, labels::kPrekeySeal, {owner_key});
}

// The hour enters as 8 big-endian bytes, so whoever holds the root and the owner's key computes
// the same location for a given hour, and another one for the next.
ByteArray<32> prekey_location(ByteView root, const PublicIdentity& owner_key, HourSlot hour) {
  ByteArray<8> h = u64be(hour);
  return labelled_mac(root, labels::kPrekeyLoc, {owner_key, h});
}

// The nonce is derived from the key and the id, so sealing a bundle twice under one key uses the
// same nonce. Different bundles under one seal key must therefore have different ids.
Bytes seal_bundle(const Key32& seal_key, const PrekeyBundle& bundle) {
  Bytes plain;
  plain.reserve(kBundlePlaintextSize);
  append(plain, bundle.prekey_id);
  append(plain, bundle.x25519_public);
  put_u64be(plain, bundle.expires_at);
  append(plain, bundle.signature);
  append(plain, bundle.mlkem_public);
  Nonce nonce = labelled_nonce(seal_key.view(), labels::kPrekeyNonce, {bundle.prekey_id});
  Bytes out(nonce.begin(), nonce.end());
  append(out, aead_encrypt(seal_key.view(), nonce, {}, plain));
  return out;
}

// Proves only that the blob was sealed under this key. Signature and expiry are left to
// bundle_is_acceptable, which the caller has to ask before using the bundle.
std::optional<PrekeyBundle> open_bundle(const Key32& seal_key, ByteView blob) {
  if (blob.size() <= kNonceSize) return std::nullopt;
  ByteView nonce = blob.first(kNonceSize);
  auto pt = aead_decrypt(seal_key.view(), nonce, {}, blob.subspan(kNonceSize));
  // With the exact size established, the unchecked reads below cannot run short: 16 + 32 + 8 + 64
  // + 1184 = 1304.
  if (!pt || pt->size() != kBundlePlaintextSize) return std::nullopt;
  Reader r(*pt);
  PrekeyBundle b;
  b.prekey_id = *r.array<kPrekeyIdSize>();
  b.x25519_public = *r.value<X25519Public>();
  b.expires_at = *r.u64be();
  b.signature = *r.array<64>();
  b.mlkem_public = *r.value<MlKemPublic>();
  // Accepts only the nonce that seal_bundle would have derived for this id, so a blob sealed with
  // a freely chosen nonce is refused even though it decrypts.
  Nonce expected = labelled_nonce(seal_key.view(), labels::kPrekeyNonce, {b.prekey_id});
  if (!ct_equal(expected, nonce)) return std::nullopt;
  return b;
}

bool bundle_is_acceptable(const PrekeyBundle& bundle, const PublicIdentity& owner_key, std::uint64_t now) {
  // mlkem_public has its fixed 1184-byte size by construction.
  if (now >= bundle.expires_at) return false;
  return verify_signature(
      owner_key, prekey_signed_message(bundle.prekey_id, bundle.x25519_public, bundle.mlkem_public, bundle.expires_at),
      bundle.signature);
}

// The hybrid recipient key is the X25519 key followed directly by the ML-KEM key. The two shared
// secrets stay separate, as ss_x and ss_k, matching what decapsulate_prekey returns.
PrekeyEncapsulation encapsulate_to_bundle_from(const PrekeyBundle& bundle, ByteView e32, ByteView m32) {
  HybridPublicKey recipient{};
  std::memcpy(recipient.data(), bundle.x25519_public.data(), kX25519Size);
  std::memcpy(recipient.data() + kX25519Size, bundle.mlkem_public.data(), kMlKemPublicSize);
  HybridSplitEncapsulation s = hybrid_encapsulate_split_from(recipient, e32, m32);
  PrekeyEncapsulation out;
  out.header.prekey_id = bundle.prekey_id;
  out.header.ephemeral = s.ephemeral;
  out.header.ciphertext = s.mlkem_ciphertext;
  out.ss_x = std::move(s.x25519_shared);
  out.ss_k = std::move(s.mlkem_shared);
  return out;
}

PrekeyEncapsulation encapsulate_to_bundle(const PrekeyBundle& bundle) {
  SecretArray<32> e, m;
  random_fill(e.span());
  random_fill(m.span());
  return encapsulate_to_bundle_from(bundle, e.view(), m.view());
}

void put_prekey_header(Bytes& out, const PrekeyHeader& header) {
  append(out, header.prekey_id);
  append(out, header.ephemeral);
  append(out, header.ciphertext);
}

// Demands the exact size, 16 + 32 + 1088 = 1136, so that the dereferences below always have a
// value.
std::optional<PrekeyHeader> parse_prekey_header(ByteView bytes) {
  if (bytes.size() != kPrekeyHeaderSize) return std::nullopt;
  Reader r(bytes);
  PrekeyHeader h;
  h.prekey_id = *r.array<kPrekeyIdSize>();
  h.ephemeral = *r.value<X25519Public>();
  h.ciphertext = *r.array<kMlKemCiphertextSize>();
  return h;
}

// Gives nullopt when the id is not in the store, for instance after consume_prekey or
// purge_expired. The secret stays in the store afterwards; removing it is a separate step,
// consume_prekey.
std::optional<PrekeySharedSecrets> decapsulate_prekey(const PrekeyStore& store, const PrekeyHeader& header) {
  const PrekeySecret* s = store.find(header.prekey_id);
  if (s == nullptr) return std::nullopt;
  PrekeySharedSecrets out;
  out.ss_x = x25519(clamped(s->x25519_secret), header.ephemeral);
  out.ss_k = mlkem_decapsulate(s->mlkem_secret, header.ciphertext);
  return out;
}

void purge_expired(PrekeyStore& store, std::uint64_t now) {
  // Ids are gathered first and removed afterwards, because erasing during the loop would
  // invalidate its iterator.
  std::vector<PrekeyId> expired;
  for (const auto& [id, s] : store) {
    if (s.expires_at <= now) expired.push_back(id);
  }
  for (const auto& id : expired) store.remove(id);
}

void consume_prekey(PrekeyStore& store, const PrekeyId& id) { store.remove(id); }

// Matches the expiry exactly, whether or not it has passed, and returns how many secrets were
// removed. Prekeys from separate calls that were given the same expires_at count as one batch.
std::size_t retire_prekey_batch(PrekeyStore& store, std::uint64_t expires_at) {
  std::vector<PrekeyId> batch;
  for (const auto& [id, s] : store) {
    if (s.expires_at == expires_at) batch.push_back(id);
  }
  for (const auto& id : batch) store.remove(id);
  return batch.size();
}

// Writes no count or length: records have a fixed size and can follow one another, as
// read_stored_prekey expects.
void put_stored_prekey(Bytes& out, const PrekeySecret& secret) {
  append(out, secret.prekey_id);
  put_u64be(out, secret.expires_at);
  append(out, secret.x25519_secret.view());
  append(out, secret.mlkem_secret.view());
}

// Takes one whole record from the caller's reader and leaves it at the next. Once those bytes are
// there, the inner reads cannot fail: 16 + 8 + 32 + 2400 = 2456.
std::optional<PrekeySecret> read_stored_prekey(Reader& reader) {
  auto b = reader.bytes(kStoredPrekeySize);
  if (!b) return std::nullopt;
  Reader r(*b);
  PrekeySecret s;
  s.prekey_id = *r.array<kPrekeyIdSize>();
  s.expires_at = *r.u64be();
  s.x25519_secret = X25519Secret(*r.bytes(32));
  s.mlkem_secret = SecretArray<kMlKemSecretSize>(*r.bytes(kMlKemSecretSize));
  return s;
}

}  // namespace quorlan
