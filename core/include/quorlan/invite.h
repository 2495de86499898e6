// Invites: the creator's signed one-off hybrid key and invite secret, handed over as hex text; the
// requester's signed FriendRequest and the creator's InviteAcceptance over one InviteTranscript;
// the seal key and relay tokens derived from the invite secret; the relay blob both travel in; and
// the creator's pending-invites records with their at-rest file content.
// Pure functions (randomness has explicit *_from forms); values, not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/hybrid.h"
#include "quorlan/identity.h"
#include "quorlan/profile_records.h"
#include "quorlan/relay_request.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"

namespace quorlan {

inline constexpr std::size_t kInviteSize = 1344;
inline constexpr std::size_t kInviteTextSize = 2 * kInviteSize;  // 2688 hex digits
inline constexpr std::size_t kInviteSignedMessageSize = 1272;
inline constexpr std::size_t kPendingInviteSize = 3648;
inline constexpr std::size_t kInviteTranscriptSize = 2400;
inline constexpr std::size_t kInviteStatementSize = 2429;  // label(28) ‖ role(1) ‖ transcript
inline constexpr std::size_t kFriendRequestSize = 1216;
inline constexpr std::size_t kInviteAcceptanceSize = 64;
inline constexpr std::size_t kInviteBlobOverhead = kNonceSize + kTagSize;                        // 28
inline constexpr std::size_t kRequestBlobSize = kFriendRequestSize + kInviteBlobOverhead;        // 1244
inline constexpr std::size_t kAcceptanceBlobSize = kInviteAcceptanceSize + kInviteBlobOverhead;  // 92
inline constexpr std::uint8_t kInviteRoleRequester = 0x01;
inline constexpr std::uint8_t kInviteRoleCreator = 0x02;

inline constexpr std::string_view kErrInviteNotHex = "invite is not valid hex";
inline constexpr std::string_view kErrMalformedInvite = "malformed invite";
inline constexpr std::string_view kErrForgedInvite = "invalid invite (bad prekey signature — wrong/forged invite)";

// The shared part, handed over out of band. Whoever holds it can send requests and read every
// request blob of the invite, so the invite secret is kept in wiping storage.
struct Invite {
  PublicIdentity creator_key{};
  X25519Public x25519_public{};
  MlKemPublic mlkem_public{};
  Signature signature{};  // by the creator over invite_signed_message
  Key32 invite_secret;
  Invite copy() const { return {creator_key, x25519_public, mlkem_public, signature, invite_secret.copy()}; }
  bool operator==(const Invite&) const = default;
};

// The creator's secret half of one invite.
struct PendingInvite {
  X25519Secret x25519_secret;  // as drawn; clamped whenever it is used
  SecretArray<kMlKemSecretSize> mlkem_secret;
  MlKemPublic mlkem_public{};
  Key32 invite_secret;
  bool operator==(const PendingInvite&) const = default;
};

// What both sides sign (with their role byte) and bind into the shared secret.
struct InviteTranscript {
  PublicIdentity creator_key{};
  PublicIdentity requester_key{};
  X25519Public invite_x25519{};
  X25519Public requester_ephemeral{};
  MlKemPublic invite_mlkem{};
  MlKemCiphertext ciphertext{};
};

struct FriendRequest {
  PublicIdentity requester_key{};
  X25519Public ephemeral{};
  MlKemCiphertext ciphertext{};
  Signature signature{};  // by the requester over the transcript statement with role 0x01
  bool operator==(const FriendRequest&) const = default;
};

struct InviteAcceptance {
  Signature signature{};  // by the creator over the transcript statement with role 0x02
  bool operator==(const InviteAcceptance&) const = default;
};

// "quorlan/v1/invite-prekey" ‖ creator key ‖ X25519 public key ‖ ML-KEM key (1272 bytes).
Bytes invite_signed_message(const PublicIdentity& creator_key, const X25519Public& x, const MlKemPublic& ek);
// creator ‖ requester ‖ invite X25519 ‖ ephemeral ‖ invite ML-KEM key ‖ ciphertext (2400 bytes).
Bytes encode_transcript(const InviteTranscript& transcript);
// "quorlan/v1/invite-transcript" ‖ role ‖ transcript (2429 bytes).
Bytes invite_statement(std::uint8_t role, const InviteTranscript& transcript);

// Invite bytes (1344) and text (2688 lowercase hex digits).
Bytes encode_invite(const Invite& invite);
std::optional<Invite> parse_invite(ByteView bytes);  // exactly 1344 bytes
std::string invite_text(const Invite& invite);
// Trims surrounding white space; "invite is not valid hex" for an odd length or a character that
// is not a hex digit (either case), "malformed invite" for a decoded length other than 1344.
// The signature is not checked here (request_with_invite does).
Result<Invite> parse_invite_text(std::string_view text);

// Pending record (3648 bytes): x25519 secret ‖ ML-KEM secret ‖ ML-KEM public ‖ invite secret.
SecretBytes encode_pending_invite(const PendingInvite& pending);
std::optional<PendingInvite> parse_pending_invite(ByteView record);  // exactly 3648 bytes

Bytes encode_friend_request(const FriendRequest& request);
std::optional<FriendRequest> parse_friend_request(ByteView bytes);  // exactly 1216 bytes
Bytes encode_invite_acceptance(const InviteAcceptance& acceptance);
std::optional<InviteAcceptance> parse_invite_acceptance(ByteView bytes);  // exactly 64 bytes

// The three values derived from the invite secret (labelled_mac, label only).
Key32 invite_seal_key(const Key32& invite_secret);
relay::Token invite_request_token(const Key32& invite_secret);
relay::Token invite_acceptance_token(const Key32& invite_secret);

struct CreatedInvite {
  Invite invite;
  PendingInvite pending;
};
// x32: the X25519 secret as drawn, seed64: the ML-KEM key-generation seed, secret32: the invite
// secret.
CreatedInvite create_invite_from(const Identity& creator, ByteView x32, ByteView seed64, ByteView secret32);
CreatedInvite create_invite(const Identity& creator);

struct InviteRequestOutcome {
  FriendRequest request;
  Key32 shared_secret;  // ss: the safety number's input
  PairwiseRoot pairwise_root;
};
// nullopt when the invite's signature does not verify under its creator key.
// e32: the ephemeral X25519 secret before clamping, m32: the ML-KEM encapsulation message.
std::optional<InviteRequestOutcome> request_with_invite_from(const Identity& requester, const Invite& invite,
                                                             ByteView e32, ByteView m32);
std::optional<InviteRequestOutcome> request_with_invite(const Identity& requester, const Invite& invite);

struct InviteAcceptOutcome {
  InviteAcceptance acceptance;
  PairwiseRoot pairwise_root;
  Key32 shared_secret;
  PublicIdentity requester_key{};
};
// nullopt when the request's signature does not verify over the transcript this creator and this
// invite give (a forged request, or one made for another invite).
std::optional<InviteAcceptOutcome> accept_request(const PendingInvite& pending, const Identity& creator,
                                                  const FriendRequest& request);

// The shared part of a pending invite, rebuilt from its secret half and the creator's identity.
// Signing is deterministic, so this is the very invite handed out when it was created.
Invite invite_of_pending(const Identity& creator, const PendingInvite& pending);

// The requester's check of an acceptance: true when `acceptance` is the invite creator's
// signature (role 0x02) over the transcript of `request`, made for `invite`.
bool verify_invite_acceptance(const Invite& invite, const FriendRequest& request, const InviteAcceptance& acceptance);

// Invite blob: nonce(12) ‖ AEAD(seal key, nonce, "quorlan/invite-blob", payload).
Bytes seal_invite_blob_from(const Key32& seal_key, const Nonce& nonce, ByteView payload);
Bytes seal_invite_blob(const Key32& seal_key, ByteView payload);
// nullopt when shorter than the nonce or not authentic.
std::optional<Bytes> open_invite_blob(const Key32& seal_key, ByteView blob);
// open_invite_blob, then a payload of exactly the request / acceptance size.
std::optional<FriendRequest> open_friend_request(const Key32& seal_key, ByteView blob);
std::optional<InviteAcceptance> open_invite_acceptance(const Key32& seal_key, ByteView blob);

// The pending-invites plaintext: records back to back, each u32be(length) ‖ record. Records of any
// length are kept (only 3648-byte ones are invites). Reading stops at a length that announces more
// bytes than remain; that tail is ignored, and so are fewer than 4 trailing bytes.
using PendingInviteRecords = std::vector<SecretBytes>;
SecretBytes serialize_pending_invites(const PendingInviteRecords& records);
PendingInviteRecords parse_pending_invites(ByteView plaintext);

// The pending-invites file content. Written as seal_at_rest(device key, "quorlan/invites-at-rest/v1",
// plaintext) with a fresh salt per write. Read in that layout or in the earlier one,
// ChaCha20-Poly1305(device key, zero nonce, ad = the same context, plaintext) without salt, which
// reused one key and nonce for every version of the file and is never written again.
Bytes seal_pending_invites_from(const Key32& device_key, ByteView salt16, const PendingInviteRecords& records);
Bytes seal_pending_invites(const Key32& device_key, const PendingInviteRecords& records);
struct OpenedPendingInvites {
  PendingInviteRecords records;
  bool earlier_layout = false;  // read from the salt-less layout
};
// nullopt when the content opens in neither layout.
std::optional<OpenedPendingInvites> open_pending_invites(const Key32& device_key, ByteView content);

}  // namespace quorlan
