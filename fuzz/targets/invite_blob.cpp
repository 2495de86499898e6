// Fuzz entry: the invite blobs a creator peeks from its request token (and the acceptance blobs of
// the acceptance token), opened under the fixture invite's seal key, and accept_request on every
// request that opens.
//
// Input: mode(1) then
//   mode % 3 == 0: the rest is a blob as peeked.
//   mode % 3 == 1: nonce(12) then a payload the entry seals: it opens, as a request exactly when it
//                  is 1216 bytes and as an acceptance exactly when it is 64, and re-encodes to the
//                  payload; the blob seals back to itself.
//   mode % 3 == 2: ephemeral(32) ciphertext(1088), zero-padded: the entry builds a request from
//                  them signed by the requester over the fixture's transcript and seals it; the
//                  creator must accept it.
// A request is accepted exactly when its signature verifies over the transcript of the fixture's
// invite; an accepted one is accepted again with the same root, and the acceptance verifies under
// the creator's key. The genuine request gives the requester's root.
#include "common/invite.h"

using namespace quorlan;
using namespace quorlan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InviteFixture& f = invite_fixture();
  Input in(data, size);
  const std::uint8_t mode = in.u8();
  Bytes blob;
  std::optional<std::size_t> payload_size;
  bool must_accept = false;
  switch (mode % 3) {
    case 0: {
      ByteView raw = in.rest();
      blob.assign(raw.begin(), raw.end());
      break;
    }
    case 1: {
      ByteView n = in.bytes(kNonceSize);
      Nonce nonce{};
      std::copy(n.begin(), n.end(), nonce.begin());
      ByteView payload = in.rest();
      blob = seal_invite_blob_from(f.seal_key, nonce, payload);
      payload_size = payload.size();
      auto opened = open_invite_blob(f.seal_key, blob);
      FUZZ_CHECK(opened && *opened == Bytes(payload.begin(), payload.end()));
      FUZZ_CHECK(seal_invite_blob_from(f.seal_key, nonce, *opened) == blob);
      break;
    }
    default: {
      FriendRequest r;
      r.requester_key = invite_requester().public_key;
      ByteView e = in.bytes(32), ct = in.bytes(kMlKemCiphertextSize);
      std::copy(e.begin(), e.end(), r.ephemeral.data());
      std::copy(ct.begin(), ct.end(), r.ciphertext.begin());
      r.signature = sign_message(invite_requester(), invite_statement(kInviteRoleRequester, fixture_transcript(r)));
      blob = seal_invite_blob_from(f.seal_key, Nonce{}, encode_friend_request(r));
      must_accept = true;
      break;
    }
  }

  auto acceptance = open_invite_acceptance(f.seal_key, blob);
  if (payload_size) FUZZ_CHECK(acceptance.has_value() == (*payload_size == kInviteAcceptanceSize));
  if (acceptance) FUZZ_CHECK(encode_invite_acceptance(*acceptance) == *open_invite_blob(f.seal_key, blob));

  auto request = open_friend_request(f.seal_key, blob);
  if (payload_size) FUZZ_CHECK(request.has_value() == (*payload_size == kFriendRequestSize));
  if (must_accept) FUZZ_CHECK(request.has_value());
  if (!request) return 0;
  FUZZ_CHECK(encode_friend_request(*request) == *open_invite_blob(f.seal_key, blob));

  auto acc = accept_request(f.created.pending, invite_creator(), *request);
  const bool signed_ok = verify_signature(
      request->requester_key, invite_statement(kInviteRoleRequester, fixture_transcript(*request)), request->signature);
  FUZZ_CHECK(acc.has_value() == signed_ok);
  if (must_accept) FUZZ_CHECK(acc.has_value());
  if (!acc) return 0;
  FUZZ_CHECK(acc->requester_key == request->requester_key);
  FUZZ_CHECK(verify_signature(invite_creator().public_key,
                              invite_statement(kInviteRoleCreator, fixture_transcript(*request)),
                              acc->acceptance.signature));
  auto again = accept_request(f.created.pending, invite_creator(), *request);
  FUZZ_CHECK(again && again->pairwise_root == acc->pairwise_root && again->acceptance == acc->acceptance);
  if (*request == f.genuine.request) FUZZ_CHECK(acc->pairwise_root == f.genuine.pairwise_root);
  return 0;
}
