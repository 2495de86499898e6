// Fuzz entry: the pending-invites file as read back (open_pending_invites under the fixture's
// device key, either layout), its plaintext parser and the pending record parser.
//
// Input: mode(1) then
//   mode % 3 == 0: the rest is the file content. It is also parsed as a plaintext directly, so
//                  the record parser sees fuzzed bytes without the AEAD in front.
//   mode % 3 == 1: salt(16) then a plaintext the entry writes in the current layout: it opens,
//                  not marked as the earlier layout.
//   mode % 3 == 2: a plaintext the entry encrypts in the earlier layout (zero nonce, no salt): it
//                  opens, marked as the earlier layout.
// Plaintext invariants: the records re-serialise to exactly the prefix an independent walk of the
// length fields accepts; parse(serialise(records)) gives the records back; every 3648-byte record
// parses as a pending invite and re-encodes to itself, other lengths never parse. Whatever opens
// is written back in the current layout and reads back the same.
#include "common/invite.h"
#include "quorlan/labels.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

bool same_records(const PendingInviteRecords& a, const PendingInviteRecords& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ByteView x = a[i].view(), y = b[i].view();
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  return true;
}

void check_plaintext(ByteView plain, const PendingInviteRecords& records) {
  std::size_t pos = 0, count = 0;
  while (plain.size() - pos >= 4) {
    const std::size_t n = get_u32be(plain.subspan(pos, 4));
    if (plain.size() - pos - 4 < n) break;
    pos += 4 + n;
    ++count;
  }
  FUZZ_CHECK(records.size() == count);
  SecretBytes again = serialize_pending_invites(records);
  FUZZ_CHECK(again.size() == pos && std::equal(plain.begin(), plain.begin() + pos, again.view().begin()));
  FUZZ_CHECK(same_records(parse_pending_invites(again.view()), records));
  for (const auto& r : records) {
    auto p = parse_pending_invite(r.view());
    FUZZ_CHECK(p.has_value() == (r.size() == kPendingInviteSize));
    if (p) {
      SecretBytes e = encode_pending_invite(*p);
      FUZZ_CHECK(std::equal(e.view().begin(), e.view().end(), r.view().begin(), r.view().end()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Key32& device = fuzz_device_key();
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  Bytes content;
  std::optional<SecretBytes> plain;
  switch (mode % 3) {
    case 0: {
      ByteView raw = in.rest();
      content.assign(raw.begin(), raw.end());
      check_plaintext(raw, parse_pending_invites(raw));
      break;
    }
    case 1: {
      ByteView salt = in.bytes(kSaltSize);
      Bytes s(kSaltSize, 0);
      std::copy(salt.begin(), salt.end(), s.begin());
      ByteView p = in.rest();
      plain.emplace(p);
      content = seal_at_rest_from(device.view(), labels::kInvitesAtRest, s, p);
      break;
    }
    default: {
      ByteView p = in.rest();
      plain.emplace(p);
      content = aead_encrypt(device.view(), Nonce{}, as_bytes(labels::kInvitesAtRest), p);
      break;
    }
  }

  auto opened = open_pending_invites(device, content);
  if (plain) {
    FUZZ_CHECK(opened.has_value());
    FUZZ_CHECK(opened->earlier_layout == (mode % 3 == 2));
    check_plaintext(plain->view(), opened->records);
  }
  if (!opened) return 0;
  Bytes written = seal_pending_invites_from(device, pattern(0x92, kSaltSize), opened->records);
  auto back = open_pending_invites(device, written);
  FUZZ_CHECK(back && !back->earlier_layout && same_records(back->records, opened->records));
  FUZZ_CHECK(!open_pending_invites(Key32(ByteView(pattern(0x93, 32))), written));
  return 0;
}
