// Seeds for the contact-discovery entries: invite texts, request and acceptance blobs, directory
// records, migration blobs and pending-invites files, all made from the fixtures in
// common/invite.h.
#include <cctype>

#include "common/invite.h"
#include "make_seeds.h"
#include "quorlan/labels.h"

namespace quorlan::fuzz {
namespace {

// Writes well-formed inputs beside variants that bend a single rule, such as a limit, a signer or
// a length. Every input opens with a selector byte that tells the entry how to treat the rest, so
// the same content can appear both sealed and as plaintext. The four seed functions share only the
// fixtures and the writer and do not depend on each other's results. Nonces and filler come from
// fixed patterns.
void invite_seeds(SeedWriter& w) {
  const InviteFixture& f = invite_fixture();
  const std::string text = invite_text(f.created.invite);
  w.write("invite_text", Builder{}.u8(0).text(text).out);
  w.write("invite_text", Builder{}.u8(0).text("  " + text + "\r\n").out);
  std::string upper = text;
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  w.write("invite_text", Builder{}.u8(0).text(upper).out);
  // Puts a space inside the text after 100 characters; substr would throw if the text were shorter
  // than that.
  w.write("invite_text", Builder{}.u8(0).text(text.substr(0, 100) + " " + text.substr(100)).out);
  w.write("invite_text", Builder{}.u8(0).text(text.substr(2)).out);
  Bytes invite = encode_invite(f.created.invite);
  // Leaves out the first 32 bytes of the encoded invite, then joins the part from offset 32 to its
  // last 32 bytes.
  w.write(
      "invite_text",
      Builder{}.u8(1).bytes(ByteView(invite).subspan(32, 32 + kMlKemPublicSize)).bytes(ByteView(invite).last(32)).out);
  w.write("invite_text", Builder{}.u8(0x13).bytes(pattern(1, 1248)).out);

  const Bytes request = encode_friend_request(f.genuine.request);
  const Nonce nonce = to_array<kNonceSize>(pattern(0x66, kNonceSize));
  w.write("invite_blob", Builder{}.u8(0).bytes(seal_invite_blob_from(f.seal_key, nonce, request)).out);
  // The result is dereferenced unchecked below, so the fixture's genuine request must be one that
  // this pending invite accepts.
  auto acc = accept_request(f.created.pending, invite_creator(), f.genuine.request);
  const Bytes acceptance = encode_invite_acceptance(acc->acceptance);
  w.write("invite_blob", Builder{}.u8(0).bytes(seal_invite_blob_from(f.seal_key, nonce, acceptance)).out);
  w.write("invite_blob", Builder{}.u8(1).bytes(nonce).bytes(request).out);
  w.write("invite_blob", Builder{}.u8(1).bytes(nonce).bytes(acceptance).out);
  Bytes forged = request;
  // Works on a copy because the intact request is used again below. The request must be longer
  // than 1200 bytes for this index to exist.
  forged[1200] ^= 1;
  w.write("invite_blob", Builder{}.u8(1).bytes(nonce).bytes(forged).out);
  w.write("invite_blob", Builder{}.u8(2).bytes(ByteView(request).subspan(32, 32 + kMlKemCiphertextSize)).out);
  // Eleven bytes cannot hold a sealed request, whose plaintext alone is over 1200 bytes.
  w.write("invite_blob", Builder{}.u8(0).bytes(pattern(2, 11)).out);
}

void directory_seeds(SeedWriter& w) {
  const std::vector<DirectoryAddress> addresses{{AddressKind::Onion, "exampleonionaddress.onion"},
                                                {AddressKind::Direct, "127.0.0.1:7000"}};
  auto sealed = seal_directory_record(dir_root(), dir_publisher(), kDiscoveryNow,
                                      kDiscoveryNow + kDirectoryLifetimeSeconds, addresses, kDiscoverySlot);
  w.write("directory_record", Builder{}.u8(0).bytes(sealed->blob).out);
  // Opening a record takes no clock, so the past expiry of 200 matters only when the entry picks
  // the newest record at kDiscoveryNow.
  auto expired = seal_directory_record(dir_root(), dir_publisher(), 100, 200, {}, kDiscoverySlot);
  w.write("directory_record", Builder{}.u8(0).bytes(expired->blob).out);
  // Selector 1 carries a bare body, which the entry signs and seals itself.
  Bytes body = *encode_directory_body({dir_publisher().public_key, kDiscoveryNow, kDiscoveryNow + 1, addresses});
  w.write("directory_record", Builder{}.u8(1).bytes(body).out);
  // Sits on both limits at once: eight addresses of 256 bytes each.
  std::vector<DirectoryAddress> eight(8, {AddressKind::Direct, std::string(256, 'a')});
  w.write("directory_record",
          Builder{}.u8(1).bytes(*encode_directory_body({dir_publisher().public_key, 1, 2, eight})).out);
  // The body names another identity than the publisher, so the entry expects the record it seals
  // from it not to open.
  Bytes other = *encode_directory_body({invite_creator().public_key, 1, 2, {}});
  w.write("directory_record", Builder{}.u8(1).bytes(other).out);
  Builder list;
  // Selector 2, issue time, count, then kind, length and text for each address. The lengths 25 and
  // 14 are written by hand and must follow any change to the texts.
  list.u8(2)
      .u64(kDiscoveryNow)
      .u8(2)
      .u8(1)
      .u16(25)
      .text("exampleonionaddress.onion")
      .u8(2)
      .u16(14)
      .text("127.0.0.1:7000");
  w.write("directory_record", list.out);
  Builder nine;
  // Nine addresses are one over the limit; their one-byte texts leave the count as the only bound
  // broken.
  nine.u8(2).u64(kDiscoveryNow).u8(9);
  for (int i = 0; i < 9; ++i) nine.u8(2).u16(1).text("x");
  w.write("directory_record", nine.out);
  Builder long_text;
  // A text of 257 bytes is one over the limit. The entry tests bounds before UTF-8, so it expects
  // the bounds error whatever the bytes are.
  long_text.u8(2).u64(kDiscoveryNow).u8(1).u8(1).u16(257).bytes(pattern(0x41, 257));
  w.write("directory_record", long_text.out);
}

void migration_seeds(SeedWriter& w) {
  Key32 key = migration_key(migration_root(), migration_old().public_key);
  MigrationRecord rec = make_migration_record(migration_old(), migration_new());
  const Nonce nonce = to_array<kNonceSize>(pattern(0x84, kNonceSize));
  w.write("migration_blob", Builder{}.u8(0).bytes(seal_migration_blob_from(key, nonce, rec)).out);
  w.write("migration_blob", Builder{}.u8(1).bytes(nonce).bytes(encode_migration_record(rec)).out);
  MigrationRecord third = rec;
  // A third identity signs the correct message, so the signature is well formed but does not come
  // from the new key.
  third.new_signature = sign_message(invite_creator(), migration_signed_message(rec.old_key, rec.new_key));
  w.write("migration_blob", Builder{}.u8(1).bytes(nonce).bytes(encode_migration_record(third)).out);
  w.write("migration_blob", Builder{}.u8(2).bytes(pattern(0x82, 32)).bytes(rec.new_signature).out);
  w.write("migration_blob", Builder{}.u8(0x82).bytes(pattern(0x85, 32)).out);
}

void pending_seeds(SeedWriter& w) {
  const Key32& device = fuzz_device_key();
  PendingInviteRecords records;
  records.push_back(encode_pending_invite(invite_fixture().created.pending));
  // A five-byte record gives the list an entry that is no encoded invite.
  records.emplace_back(ByteView(pattern(0x94, 5)));
  SecretBytes plain = serialize_pending_invites(records);
  w.write("pending_invites", Builder{}.u8(0).bytes(seal_pending_invites_from(device, pattern(0x95, 16), records)).out);
  // Encrypts the same plaintext directly with a zero nonce, bypassing seal_pending_invites_from
  // and its 16-byte pattern.
  w.write(
      "pending_invites",
      Builder{}.u8(0).bytes(aead_encrypt(device.view(), Nonce{}, as_bytes(labels::kInvitesAtRest), plain.view())).out);
  w.write("pending_invites", Builder{}.u8(1).bytes(pattern(0x95, 16)).bytes(plain.view()).out);
  // Keeps the four-byte prefix and the first record, then declares a record of 100 bytes and
  // supplies only 20, so the list ends inside it.
  Bytes torn(plain.view().begin(), plain.view().begin() + 4 + kPendingInviteSize);
  put_u32be(torn, 100);
  append(torn, pattern(0x96, 20));
  w.write("pending_invites", Builder{}.u8(2).bytes(torn).out);
  // The same torn plaintext goes in where the entry otherwise gets sealed bytes.
  w.write("pending_invites", Builder{}.u8(0).bytes(torn).out);
}

}  // namespace

void write_invite_seeds(SeedWriter& w) {
  invite_seeds(w);
  directory_seeds(w);
  migration_seeds(w);
  pending_seeds(w);
}

}  // namespace quorlan::fuzz
