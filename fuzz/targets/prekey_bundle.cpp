// Fuzz entry: opening a sealed prekey bundle taken from the relay, and what the sender does with
// an opened one (acceptance check, encapsulation).
//
// Input: mode(1) then
//   mode % 3 == 0: the rest is a blob as pulled.
//   mode % 3 == 1: the rest is a bundle plaintext; the target seals it under the fixed seal key
//                  with the nonce derived from its identifier. It opens exactly when it is 1304
//                  bytes long, and then seals back to the same blob.
//   mode % 3 == 2: nonce(12) then a plaintext sealed with that nonce; it opens only when the
//                  nonce is the derived one.
// mode bit 0x80: the target signs the opened bundle with the owner's identity; it is then
// acceptable exactly while unexpired. An acceptable bundle is encapsulated to; when it is one of
// the owner's real bundles, the owner's decapsulation gives the same secrets.
#include "common/async.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

struct Fixture {
  AsyncPair pair = make_async_pair();
  Key32 seal_key = prekey_seal_key(pairwise_root(), receiver_identity().public_key);
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

Bytes seal_with(const Key32& key, const Nonce& nonce, ByteView plaintext) {
  Bytes blob(nonce.begin(), nonce.end());
  append(blob, aead_encrypt(key.view(), nonce, {}, plaintext));
  return blob;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  Bytes blob;
  std::optional<bool> should_open;  // unknown for a raw blob (a seed may be a real one)
  switch (mode % 3) {
    case 0: {
      ByteView raw = in.rest();
      blob.assign(raw.begin(), raw.end());
      break;
    }
    case 1: {
      ByteView plain = in.rest();
      Bytes id = plain.size() >= kPrekeyIdSize ? Bytes(plain.begin(), plain.begin() + kPrekeyIdSize) : Bytes{};
      Nonce nonce = labelled_nonce(f.seal_key.view(), labels::kPrekeyNonce, {id});
      blob = seal_with(f.seal_key, nonce, plain);
      should_open = plain.size() == kBundlePlaintextSize;
      break;
    }
    default: {
      ByteView n = in.bytes(kNonceSize);
      Nonce nonce{};
      std::copy(n.begin(), n.end(), nonce.begin());
      ByteView plain = in.rest();
      blob = seal_with(f.seal_key, nonce, plain);
      should_open = false;
      if (plain.size() == kBundlePlaintextSize) {
        should_open = labelled_nonce(f.seal_key.view(), labels::kPrekeyNonce, {plain.first(kPrekeyIdSize)}) == nonce;
      }
      break;
    }
  }

  auto bundle = open_bundle(f.seal_key, blob);
  if (should_open) FUZZ_CHECK(bundle.has_value() == *should_open);
  if (!bundle) return 0;
  FUZZ_CHECK(seal_bundle(f.seal_key, *bundle) == blob);

  if (mode & 0x80) {
    bundle->signature = sign_message(
        receiver_identity(),
        prekey_signed_message(bundle->prekey_id, bundle->x25519_public, bundle->mlkem_public, bundle->expires_at));
    FUZZ_CHECK(bundle_is_acceptable(*bundle, receiver_identity().public_key, kNow) == (kNow < bundle->expires_at));
  }
  if (!bundle_is_acceptable(*bundle, receiver_identity().public_key, kNow)) return 0;
  FUZZ_CHECK(!bundle_is_acceptable(*bundle, sender_identity().public_key, kNow));
  PrekeyEncapsulation enc = encapsulate_to_bundle_from(*bundle, pattern(0x61, 32), pattern(0x62, 32));
  FUZZ_CHECK(enc.header.prekey_id == bundle->prekey_id);
  for (const PrekeyBundle& real : f.pair.bundles) {
    if (real == *bundle) {
      auto secrets = decapsulate_prekey(f.pair.receiving.prekeys, enc.header);
      FUZZ_CHECK(secrets && secrets->ss_x == enc.ss_x && secrets->ss_k == enc.ss_k);
    }
  }
  return 0;
}
