// Fuzz entry: the invite text a requester pastes (parse_invite_text), and what request_with_invite
// does with a parsed invite.
//
// Input: mode(1) then
//   mode even: the rest is the text as pasted. It parses exactly when, trimmed, it is 2688 hex
//              digits (either case), and then re-encodes to the trimmed text in lower case;
//              otherwise the error is "invite is not valid hex" (odd length or a non-hex
//              character) or "malformed invite" (hex of another length), checked by an
//              independent scan.
//   mode odd:  x25519(32) mlkem(1184) secret(32), zero-padded; the entry signs them as the
//              creator and pastes the text between white space chosen by the mode bits. It must
//              parse to that invite, a request to it must be made, and its signature must verify
//              over the transcript the creator rebuilds.
// A parsed invite that carries the fixture's keys gives a request the fixture's creator accepts,
// with the same root on both sides.
#include <algorithm>
#include <cctype>

#include "common/invite.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void check_request(const Invite& invite, bool must_verify) {
  auto req = request_with_invite_from(invite_requester(), invite, pattern(0x10, 32), pattern(0x11, 32));
  if (must_verify) FUZZ_CHECK(req.has_value());
  if (!req) return;
  FUZZ_CHECK(req->request.requester_key == invite_requester().public_key);
  InviteTranscript t{invite.creator_key,     invite_requester().public_key, invite.x25519_public,
                     req->request.ephemeral, invite.mlkem_public,           req->request.ciphertext};
  FUZZ_CHECK(verify_signature(invite_requester().public_key, invite_statement(kInviteRoleRequester, t),
                              req->request.signature));
  const InviteFixture& f = invite_fixture();
  if (invite.creator_key == f.created.invite.creator_key && invite.x25519_public == f.created.invite.x25519_public &&
      invite.mlkem_public == f.created.invite.mlkem_public) {
    auto acc = accept_request(f.created.pending, invite_creator(), req->request);
    FUZZ_CHECK(acc && acc->pairwise_root == req->pairwise_root && acc->shared_secret == req->shared_secret);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  if (mode % 2 == 0) {
    ByteView raw = in.rest();
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    auto parsed = parse_invite_text(text);
    std::string_view trimmed = trim_white_space(text);
    const bool hex = trimmed.size() % 2 == 0 && std::all_of(trimmed.begin(), trimmed.end(), is_hex_digit);
    if (!hex) {
      FUZZ_CHECK(!parsed && parsed.error().message() == kErrInviteNotHex);
      return 0;
    }
    if (trimmed.size() != kInviteTextSize) {
      FUZZ_CHECK(!parsed && parsed.error().message() == kErrMalformedInvite);
      return 0;
    }
    FUZZ_CHECK(parsed.has_value());
    std::string lower(trimmed);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(invite_text(*parsed) == lower);
    check_request(*parsed, false);
    return 0;
  }

  Invite inv;
  inv.creator_key = invite_creator().public_key;
  ByteView x = in.bytes(32), ek = in.bytes(kMlKemPublicSize), s = in.bytes(32);
  std::copy(x.begin(), x.end(), inv.x25519_public.data());
  std::copy(ek.begin(), ek.end(), inv.mlkem_public.data());
  std::copy(s.begin(), s.end(), inv.invite_secret.data());
  inv.signature =
      sign_message(invite_creator(), invite_signed_message(inv.creator_key, inv.x25519_public, inv.mlkem_public));
  static constexpr std::string_view kSpace[] = {"", " ", "\n", "\r\n", "\t ", "\xC2\xA0", "\xE3\x80\x80"};
  std::string text(kSpace[(mode >> 1) % 7]);
  text += invite_text(inv);
  text += kSpace[(mode >> 4) % 7];
  auto parsed = parse_invite_text(text);
  FUZZ_CHECK(parsed && *parsed == inv);
  check_request(*parsed, true);
  return 0;
}
