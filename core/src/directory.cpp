// Directory records.
//
// body        = version(1) identity(32) issued(u64be) expires(u64be) count(1, 0..8)
//               count × entry, and nothing after the last entry
// entry       = kind(1: 1 onion, 2 direct) u16be(n, 0..256) text[n] (UTF-8)
// signature   = Ed25519 by the publisher over "quorlan/v1/dir-record" ‖ body
// key         = HMAC-SHA256(root, "quorlan/v1/dir-key" ‖ publisher)
// location    = HMAC-SHA256(root, "quorlan/v1/dir-loc" ‖ publisher ‖ u64be(slot))
// nonce       = 12 random bytes when publishing; seal_directory_record derives it instead as
//               HMAC-SHA256(key, "quorlan/v1/dir-nonce" ‖ u64be(slot) ‖ u64be(issued))[0..12]
// sealed blob = nonce(12) AEAD(key, nonce, ad = "quorlan/dir-record", body ‖ signature(64))
// The reader takes the nonce from the blob as it is; it does not recompute it.
#include "quorlan/directory.h"

#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan {

// Encodes, signs, encrypts and reads back the address records that a publisher places in a
// directory. Sealing runs from the body through the signature to the AEAD, with the key, location
// and default nonce all derived from a shared root; opening undoes this and checks every layer
// before it returns a record. The last functions open a batch of blobs, drop those that fail or
// have expired, and choose by issue time. No state is kept between calls, so the current time and
// slot come from the caller.
Result<Bytes> encode_directory_body(const DirectoryRecord& record) {
  if (record.addresses.size() > kDirectoryMaxAddresses) return fail(std::string(kErrRecordBounds));
  for (const auto& a : record.addresses) {
    if (a.text.size() > kDirectoryMaxAddressSize) return fail(std::string(kErrRecordBounds));
  }
  // Runs after the size checks on all addresses, so a bounds error is reported ahead of a UTF-8
  // error even when the badly encoded address comes first.
  for (const auto& a : record.addresses) {
    if (!is_valid_utf8(as_bytes(a.text))) return fail(std::string(kErrAddressNotUtf8));
  }
  Bytes body;
  body.push_back(kDirectoryVersion);
  append(body, record.identity);
  put_u64be(body, record.issued);
  put_u64be(body, record.expires);
  // The count and length casts cannot lose bits, because the limits were checked at the top.
  body.push_back(static_cast<std::uint8_t>(record.addresses.size()));
  for (const auto& a : record.addresses) {
    body.push_back(static_cast<std::uint8_t>(a.kind));
    put_u16be(body, static_cast<std::uint16_t>(a.text.size()));
    append(body, a.text);
  }
  return body;
}

// Accepts only what the encoder could have written: the fixed part takes 1 + 32 + 8 + 8 + 1 = 50
// bytes, and then come exactly count entries. Any violation rejects the whole record; no partial
// address list is returned.
std::optional<DirectoryRecord> parse_directory_body(ByteView body) {
  Reader r(body);
  auto version = r.u8();
  auto identity = r.value<PublicIdentity>();
  auto issued = r.u64be();
  auto expires = r.u64be();
  auto count = r.u8();
  if (!version || !identity || !issued || !expires || !count) return std::nullopt;
  if (*version != kDirectoryVersion || *count > kDirectoryMaxAddresses) return std::nullopt;
  DirectoryRecord rec;
  rec.identity = *identity;
  rec.issued = *issued;
  rec.expires = *expires;
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto kind = r.u8();
    auto n = r.u16be();
    // The kind is checked before the cast below, so AddressKind never receives a value other than
    // 1 or 2 here.
    if (!kind || !n || (*kind != 1 && *kind != 2) || *n > kDirectoryMaxAddressSize) return std::nullopt;
    auto text = r.bytes(*n);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    rec.addresses.push_back({static_cast<AddressKind>(*kind), to_string(*text)});
  }
  if (!r.at_end()) return std::nullopt;
  return rec;
}

// Signing and verifying both go through this function. The label in front keeps a directory
// signature from matching a message signed under a different prefix.
Bytes directory_signed_message(ByteView body) {
  Bytes m;
  m.reserve(labels::kDirRecord.size() + body.size());
  append(m, labels::kDirRecord);
  append(m, body);
  return m;
}

// Does not depend on the slot: one publisher has one key under a given root, while
// directory_location changes with each slot.
Key32 directory_key(ByteView root, const PublicIdentity& publisher) {
  return labelled_key(root, labels::kDirKey, {publisher});
}

relay::Token directory_location(ByteView root, const PublicIdentity& publisher, std::uint64_t slot) {
  ByteArray<8> s = u64be(slot);
  return relay::Token(labelled_mac(root, labels::kDirLoc, {publisher, s}));
}

// Deterministic: the same key, slot and issue time give the same nonce. Two records with different
// contents must therefore differ in slot or issued, or the nonce repeats under one key.
Nonce directory_nonce(const Key32& directory_key, std::uint64_t slot, std::uint64_t issued) {
  ByteArray<8> s = u64be(slot);
  ByteArray<8> i = u64be(issued);
  return labelled_nonce(directory_key.view(), labels::kDirNonce, {s, i});
}

// The slot goes only into the location and is neither signed nor stored in the blob. A reader can
// judge the slot only from issued, as directory_record_of_slot does.
Result<SealedDirectoryRecord> seal_directory_record_from(ByteView root, const Identity& publisher, std::uint64_t issued,
                                                         std::uint64_t expires,
                                                         const std::vector<DirectoryAddress>& addresses,
                                                         std::uint64_t slot, const Nonce& nonce) {
  DirectoryRecord rec{publisher.public_key, issued, expires, addresses};
  auto body = encode_directory_body(rec);
  if (!body) return fail(body.error());
  Signature sig = sign_message(publisher, directory_signed_message(*body));
  // Moved only after signing, since the signature is computed over *body.
  Bytes plain = std::move(*body);
  append(plain, sig);

  Key32 key = directory_key(root, publisher.public_key);
  SealedDirectoryRecord out;
  out.location = directory_location(root, publisher.public_key, slot);
  out.blob.assign(nonce.begin(), nonce.end());
  append(out.blob, aead_encrypt(key.view(), nonce, as_bytes(labels::kDirRecordAd), plain));
  return out;
}

Result<SealedDirectoryRecord> seal_directory_record(ByteView root, const Identity& publisher, std::uint64_t issued,
                                                    std::uint64_t expires,
                                                    const std::vector<DirectoryAddress>& addresses,
                                                    std::uint64_t slot) {
  Nonce nonce = directory_nonce(directory_key(root, publisher.public_key), slot, issued);
  return seal_directory_record_from(root, publisher, issued, expires, addresses, slot, nonce);
}

// Whoever holds root can derive the key, so decryption alone does not prove who wrote the record;
// the signature does. Each failure gives the same nullopt.
std::optional<DirectoryRecord> open_directory_record(ByteView root, const PublicIdentity& publisher, ByteView blob) {
  if (blob.size() < kDirectoryOpenMinSize) return std::nullopt;
  Key32 key = directory_key(root, publisher);
  auto plain =
      aead_decrypt(key.view(), blob.first(kNonceSize), as_bytes(labels::kDirRecordAd), blob.subspan(kNonceSize));
  if (!plain || plain->size() < 64) return std::nullopt;
  ByteView pt(*plain);
  ByteView body = pt.first(pt.size() - 64);
  ByteView sig = pt.last(64);
  if (!verify_signature(publisher, directory_signed_message(body), sig)) return std::nullopt;
  auto rec = parse_directory_body(body);
  // The identity inside the body must also be the publisher that was asked for, even though the
  // signature has already verified under that key.
  if (!rec || rec->identity != publisher) return std::nullopt;
  return rec;
}

// A record whose expiry equals now already counts as expired.
bool directory_record_current(const DirectoryRecord& record, std::uint64_t now) { return record.expires > now; }

std::optional<DirectoryRecord> newest_directory_record(ByteView root, const PublicIdentity& publisher,
                                                       std::span<const Bytes> blobs, std::uint64_t now) {
  std::optional<DirectoryRecord> best;
  for (const Bytes& blob : blobs) {
    auto rec = open_directory_record(root, publisher, blob);
    if (!rec || !directory_record_current(*rec, now)) continue;
    // The strict comparison keeps the earlier blob in the list when two records have the same
    // issue time.
    if (!best || rec->issued > best->issued) best = std::move(rec);
  }
  return best;
}

// Slots are hours counted from time zero: slot 10 runs from 36000 up to but not including 39600,
// and the skew widens both ends. Adding the skew to issued, rather than subtracting it from start,
// avoids unsigned underflow for slot 0.
bool directory_record_of_slot(const DirectoryRecord& record, std::uint64_t slot) {
  const std::uint64_t start = slot * 3600;
  const std::uint64_t end = start + 3600;
  return record.issued + kDirectorySlotSkewSeconds >= start && record.issued < end + kDirectorySlotSkewSeconds;
}

// Sorts the valid, unexpired records into the newest one of the slot and those issued outside it.
// An older record that belongs to the slot is dropped and does not appear in stale, which keeps
// the order of blobs.
DirectorySlotRecords directory_records_of_slot(ByteView root, const PublicIdentity& publisher,
                                               std::span<const Bytes> blobs, std::uint64_t now, std::uint64_t slot) {
  DirectorySlotRecords out;
  for (const Bytes& blob : blobs) {
    auto rec = open_directory_record(root, publisher, blob);
    if (!rec || !directory_record_current(*rec, now)) continue;
    if (!directory_record_of_slot(*rec, slot)) {
      out.stale.push_back(std::move(*rec));
    } else if (!out.newest || rec->issued > out.newest->issued) {
      out.newest = std::move(rec);
    }
  }
  return out;
}

}  // namespace quorlan
