// Every domain-separation label of the protocol, spelled exactly, in one place.
// No label literal appears anywhere else in the code base.
#pragma once

#include <string_view>

namespace quorlan::labels {

// Key derivation and sealing
inline constexpr std::string_view kAtRestPrefix = "quorlan/v1/at-rest/";
inline constexpr std::string_view kHybridKem = "quorlan/v1/hybrid-kem";
// Unlike the labels around it, this one has neither the quorlan/ prefix nor a version; the exact
// bytes matter, so don't make it uniform.
inline constexpr std::string_view kSas = "sas";
inline constexpr std::string_view kIdentityCode = "quorlan/v1/identity-code";

// At-rest contexts
inline constexpr std::string_view kIdentityAtRest = "quorlan/identity-at-rest/v1";
inline constexpr std::string_view kContactsAtRest = "quorlan/contacts-at-rest/v1";
// The history plaintext has no leading version byte: its first byte is already a direction, 0 or
// 1.
inline constexpr std::string_view kMessageLogAtRest = "quorlan/message-log-at-rest/v1";
inline constexpr std::string_view kOfflineChannelAtRest = "quorlan/offline-channel-at-rest/v1";
inline constexpr std::string_view kInvitesAtRest = "quorlan/invites-at-rest/v1";
inline constexpr std::string_view kAwaitingAtRest = "quorlan/awaiting-at-rest/v1";
// The v1 here is separate from the first byte of the settings plaintext, which is 0x01 or 0x02
// depending on the form written.
inline constexpr std::string_view kSettingsAtRest = "quorlan/settings-at-rest/v1";
inline constexpr std::string_view kOnionKeyAtRest = "quorlan/onion-key-at-rest/v1";

// Live sessions
inline constexpr std::string_view kHandshakeAuth = "quorlan/handshake-auth/v1";
inline constexpr std::string_view kPairwiseRoot = "quorlan/v1/pairwise-root";
inline constexpr std::string_view kRatchetRk = "quorlan/v1/ratchet-rk";
inline constexpr std::string_view kMsg = "quorlan/v1/msg";
inline constexpr std::string_view kChat = "quorlan/chat";

// Relay
inline constexpr std::string_view kRelayCapability = "quorlan/v1/relay-capability";
inline constexpr std::string_view kRelayRequestId = "quorlan/v1/relay-request-id";
inline constexpr std::string_view kPow = "quorlan/v1/pow";

// Passphrase mailbox
inline constexpr std::string_view kPassboxKdf1 = "quorlan/v1/passbox-kdf1";
// Followed by the slot as 8 big-endian bytes, so the HMAC message is 14 + 8 = 22 bytes and each
// hour gives another token.
inline constexpr std::string_view kLoc = "quorlan/v1/loc";
// Keyed with the same queue secret as kLoc; the differing label keeps the box key unrelated to the
// location tokens.
inline constexpr std::string_view kBoxKey = "quorlan/v1/boxkey";
// Associated data, not key input: it adds no bytes to the blob, but a blob sealed under other
// bytes fails to authenticate.
inline constexpr std::string_view kMailbox = "quorlan/mailbox";

// Prekeys, envelopes and asynchronous chains
inline constexpr std::string_view kPrekeyBundle = "quorlan/v1/prekey-bundle";
inline constexpr std::string_view kPrekeyNonce = "quorlan/v1/prekey-nonce";
inline constexpr std::string_view kPrekeyLoc = "quorlan/v1/prekey/loc";
inline constexpr std::string_view kPrekeySeal = "quorlan/v1/prekey/seal";
inline constexpr std::string_view kMbxLoc = "quorlan/v1/mbx/loc";
inline constexpr std::string_view kMbxEnv = "quorlan/v1/mbx/env";
inline constexpr std::string_view kEnvNonce = "quorlan/v1/env-nonce";
inline constexpr std::string_view kAsyncChainInit = "quorlan/v1/async/chain-init";
inline constexpr std::string_view kAsyncPcsMixin = "quorlan/v1/async/pcs-mixin";
// A byte prefix of kAsyncChainInit, so this label followed by data starting with "-init" would
// equal that one.
inline constexpr std::string_view kAsyncChain = "quorlan/v1/async/chain";
inline constexpr std::string_view kAsyncMsg = "quorlan/v1/async/msg";
inline constexpr std::string_view kAsyncEnc = "quorlan/v1/async/enc";
inline constexpr std::string_view kAsyncNonce = "quorlan/v1/async/nonce";

// Invites
inline constexpr std::string_view kInviteSeal = "quorlan/v1/invite-seal";
inline constexpr std::string_view kInviteReqLoc = "quorlan/v1/invite-req-loc";
inline constexpr std::string_view kInviteAccLoc = "quorlan/v1/invite-acc-loc";
inline constexpr std::string_view kInvitePrekey = "quorlan/v1/invite-prekey";
inline constexpr std::string_view kInviteTranscript = "quorlan/v1/invite-transcript";
inline constexpr std::string_view kInviteBlob = "quorlan/invite-blob";

// Directory
inline constexpr std::string_view kDirLoc = "quorlan/v1/dir-loc";
inline constexpr std::string_view kDirKey = "quorlan/v1/dir-key";
inline constexpr std::string_view kDirNonce = "quorlan/v1/dir-nonce";
inline constexpr std::string_view kDirRecord = "quorlan/v1/dir-record";
// Differs from kDirRecord only by the absent v1/ segment; both have the same type, so the compiler
// won't catch a swap.
inline constexpr std::string_view kDirRecordAd = "quorlan/dir-record";

// Identity rotation
inline constexpr std::string_view kIdentityMigration = "quorlan/v1/identity-migration";
// Followed by the old key, the one a contact has pinned, so the token can be computed before the
// new key is known.
inline constexpr std::string_view kMigrateLoc = "quorlan/v1/migrate-loc";
// Root and old key are the same as for kMigrateLoc; without a distinct label the relay token would
// equal the sealing key.
inline constexpr std::string_view kMigrateKey = "quorlan/v1/migrate-key";
// Associated data of the migration blob, not stored in it: 12 + 192 + 16 = 220 bytes.
inline constexpr std::string_view kMigrationBlob = "quorlan/migration-blob";

}  // namespace quorlan::labels
