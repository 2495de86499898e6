// Fuzz entry: sealed directory records as peeked from a contact's location, opened with the
// fixture's root and publisher, and the sealing bounds.
//
// Input: mode(1) then
//   mode % 3 == 0: the rest is a blob as peeked.
//   mode % 3 == 1: the rest is a body; the entry signs it as the publisher and seals it with a
//                  derived nonce. It opens exactly when parse_directory_body accepts it and it
//                  names the publisher.
//   mode % 3 == 2: issued(8) count(1) then count × (kind(1) len(u16) text[len]) as the publisher's
//                  address list (kind 1 onion, anything else direct); seal_directory_record
//                  refuses it exactly when an independent check finds more than 8 addresses, a
//                  text above 256 bytes or one that is not UTF-8, and otherwise it opens to the
//                  same record.
// Whatever opens keeps every bound, names the publisher, re-encodes to the sealed body byte for
// byte and does not open for another publisher or under another root.
#include "common/invite.h"
#include "quorlan/labels.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

const PublicIdentity& publisher_key() { return dir_publisher().public_key; }

void check_opened(ByteView blob, const DirectoryRecord& rec) {
  FUZZ_CHECK(rec.identity == publisher_key());
  FUZZ_CHECK(rec.addresses.size() <= kDirectoryMaxAddresses);
  for (const auto& a : rec.addresses) {
    FUZZ_CHECK(a.kind == AddressKind::Onion || a.kind == AddressKind::Direct);
    FUZZ_CHECK(a.text.size() <= kDirectoryMaxAddressSize && is_valid_utf8(as_bytes(a.text)));
  }
  FUZZ_CHECK(blob.size() >= kSealedDirectoryMinSize);
  // The body inside re-encodes byte for byte (the format is canonical).
  Key32 key = directory_key(dir_root(), publisher_key());
  auto plain =
      aead_decrypt(key.view(), blob.first(kNonceSize), as_bytes(labels::kDirRecordAd), blob.subspan(kNonceSize));
  FUZZ_CHECK(plain && plain->size() >= 64);
  auto body = encode_directory_body(rec);
  FUZZ_CHECK(body && *body == Bytes(plain->begin(), plain->end() - 64));
  // Bound to the root and the publisher.
  FUZZ_CHECK(!open_directory_record(pattern(0x73, 32), publisher_key(), blob));
  FUZZ_CHECK(!open_directory_record(dir_root(), invite_creator().public_key, blob));
  std::vector<Bytes> one{Bytes(blob.begin(), blob.end())};
  auto newest = newest_directory_record(dir_root(), publisher_key(), one, kDiscoveryNow);
  FUZZ_CHECK(newest.has_value() == (rec.expires > kDiscoveryNow));
  if (newest) FUZZ_CHECK(*newest == rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  switch (mode % 3) {
    case 0: {
      ByteView blob = in.rest();
      auto rec = open_directory_record(dir_root(), publisher_key(), blob);
      if (rec) check_opened(blob, *rec);
      FUZZ_CHECK(!rec || blob.size() >= kDirectoryOpenMinSize);
      return 0;
    }
    case 1: {
      ByteView body = in.rest();
      Bytes plain(body.begin(), body.end());
      append(plain, sign_message(dir_publisher(), directory_signed_message(body)));
      Key32 key = directory_key(dir_root(), publisher_key());
      Nonce nonce = directory_nonce(key, kDiscoverySlot, body.size());
      Bytes blob(nonce.begin(), nonce.end());
      append(blob, aead_encrypt(key.view(), nonce, as_bytes(labels::kDirRecordAd), plain));
      auto rec = open_directory_record(dir_root(), publisher_key(), blob);
      auto parsed = parse_directory_body(body);
      FUZZ_CHECK(rec.has_value() == (parsed && parsed->identity == publisher_key()));
      if (rec) check_opened(blob, *rec);
      if (parsed) FUZZ_CHECK(encode_directory_body(*parsed) == Bytes(body.begin(), body.end()));
      return 0;
    }
    default: {
      const std::uint64_t issued = in.u64();
      const std::size_t count = in.u8();
      std::vector<DirectoryAddress> addresses;
      bool fits = true;  // over the addresses the input really holds (it may end early)
      bool utf8 = true;
      for (std::size_t i = 0; i < count && !in.empty(); ++i) {
        const AddressKind kind = in.u8() == 1 ? AddressKind::Onion : AddressKind::Direct;
        ByteView text = in.bytes(in.u16());
        addresses.push_back({kind, to_string(text)});
        fits = fits && text.size() <= kDirectoryMaxAddressSize;
        utf8 = utf8 && is_valid_utf8(text);
      }
      fits = fits && addresses.size() <= kDirectoryMaxAddresses;
      const std::uint64_t expires = issued + kDirectoryLifetimeSeconds;
      auto sealed = seal_directory_record(dir_root(), dir_publisher(), issued, expires, addresses, kDiscoverySlot);
      if (!fits) {
        FUZZ_CHECK(!sealed && sealed.error().message() == kErrRecordBounds);
        return 0;
      }
      if (!utf8) {
        FUZZ_CHECK(!sealed && sealed.error().message() == kErrAddressNotUtf8);
        return 0;
      }
      FUZZ_CHECK(sealed.has_value());
      FUZZ_CHECK(sealed->location == directory_location(dir_root(), publisher_key(), kDiscoverySlot));
      auto rec = open_directory_record(dir_root(), publisher_key(), sealed->blob);
      FUZZ_CHECK(rec && rec->issued == issued && rec->expires == expires && rec->addresses == addresses);
      check_opened(sealed->blob, *rec);
      return 0;
    }
  }
}
