/*
 * Turns a shared passphrase into a relay mailbox. One secret is derived from the passphrase, and
 * from it come the key that seals messages and a location token for a given slot number. Two ends
 * with the same passphrase thus reach the same values. A sealed blob carries its nonce in front.
 */
#include "quorlan/mailbox.h"

#include "quorlan/labels.h"

namespace quorlan::mailbox {

Key32 queue_secret(std::string_view passphrase) {
  Digest d = hmac_sha256(as_bytes(labels::kPassboxKdf1), as_bytes(passphrase));
  return take_key(d);
}

Key32 box_key(const Key32& queue_secret) { return labelled_key(queue_secret.view(), labels::kBoxKey); }

relay::Token location_token(const Key32& queue_secret, std::uint64_t slot) {
  auto s = u64be(slot);
  return relay::Token(labelled_mac(queue_secret.view(), labels::kLoc, {ByteView(s)}));
}

Bytes seal_message(const Key32& box_key, const Nonce& nonce, ByteView text) {
  Bytes blob(nonce.begin(), nonce.end());
  append(blob, aead_encrypt(box_key.view(), nonce, as_bytes(labels::kMailbox), text));
  return blob;
}

std::optional<SecretBytes> open_message(const Key32& box_key, ByteView blob) {
  if (blob.size() < kNonceSize) return std::nullopt;
  auto pt = aead_decrypt(box_key.view(), blob.first(kNonceSize), as_bytes(labels::kMailbox), blob.subspan(kNonceSize));
  if (!pt) return std::nullopt;
  SecretBytes out{ByteView(*pt)};
  // Must follow the copy into out; it clears the ordinary buffer before that is freed.
  secure_wipe(pt->data(), pt->size());
  return out;
}

}  // namespace quorlan::mailbox
