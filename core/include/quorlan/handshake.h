// The authenticated handshake as two pure state machines, one per role: frames in, frames out,
// and a HandshakeOutcome at the end. The responder speaks first (Hello), the initiator answers
// (AuthReply), the responder confirms (Confirm). No I/O; a machine is used by one task at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorlan/framing.h"
#include "quorlan/hybrid.h"
#include "quorlan/identity.h"
#include "quorlan/profile_records.h"
#include "quorlan/ratchet.h"
#include "quorlan/result.h"

namespace quorlan {

inline constexpr std::size_t kHelloSize = kHybridPublicSize;                    // 1216
inline constexpr std::size_t kAuthReplySize = kHybridCiphertextSize + 32 + 64;  // 1216
inline constexpr std::size_t kConfirmSize = 32 + 64;                            // 96
inline constexpr std::uint8_t kRoleInitiator = 0x00;
inline constexpr std::uint8_t kRoleResponder = 0x01;

inline constexpr std::string_view kErrExpectedHello = "expected a handshake hello";
inline constexpr std::string_view kErrMalformedHello = "malformed hello";
inline constexpr std::string_view kErrExpectedAuthReply = "expected an authenticated reply";
inline constexpr std::string_view kErrMalformedAuthReply = "malformed auth reply";
inline constexpr std::string_view kErrExpectedConfirm = "expected a responder confirm";
inline constexpr std::string_view kErrMalformedConfirm = "malformed confirm";
inline constexpr std::string_view kErrVerificationFailed =
    "peer identity verification FAILED — aborting (possible MITM)";

// What a successful handshake gives its caller. The session secret itself stays inside; the
// banner values derived from it are carried here.
struct HandshakeOutcome {
  SessionRatchet ratchet;
  PublicIdentity peer_identity{};
  PairwiseRoot pairwise_root{};
  std::string peer_fingerprint;  // fingerprint(peer_identity)
  std::string safety_number;     // the eight emoji of the session secret
};

// HMAC-SHA256(secret, "quorlan/v1/pairwise-root").
PairwiseRoot derive_pairwise_root(const Key32& secret);

// "quorlan/handshake-auth/v1" || role || transcript
Bytes handshake_statement(std::uint8_t role, ByteView transcript);

class HandshakeResponder {
 public:
  // x32: the X25519 scalar (before clamping), seed64: the ML-KEM key-generation seed.
  static HandshakeResponder create_from(ByteView x32, ByteView seed64);
  static HandshakeResponder create();

  // The Hello frame (kind 1) to send first.
  ChatFrame hello() const;

  struct Done {
    ChatFrame confirm;  // the Confirm frame (kind 6) to send before reporting success
    HandshakeOutcome outcome;
  };
  // Checks the initiator's AuthReply, decapsulates and signs. Fails with one of the texts above.
  // Single use: the KEM secret key is consumed either way.
  Result<Done> on_auth_reply(const ChatFrame& frame, const Identity& own);

 private:
  HybridSecretKey sk_;
  HybridPublicKey pk_{};
  X25519KeyPair ratchet_pair_;
};

class HandshakeInitiator {
 public:
  // Checks the responder's Hello, encapsulates and signs; returns the AuthReply frame (kind 5).
  // e32 / m32: the encapsulation randomness.
  Result<ChatFrame> on_hello_from(const ChatFrame& frame, const Identity& own, ByteView e32, ByteView m32);
  Result<ChatFrame> on_hello(const ChatFrame& frame, const Identity& own);

  // Checks the responder's Confirm. ratchet_x32: the scalar of the first ratchet key pair.
  Result<HandshakeOutcome> on_confirm_from(const ChatFrame& frame, ByteView ratchet_x32);
  Result<HandshakeOutcome> on_confirm(const ChatFrame& frame);

 private:
  Bytes transcript_;
  X25519Public responder_x_{};
  std::optional<Key32> ss_;
};

}  // namespace quorlan
