// Deterministic live-session fixtures: fixed identities and responder keys, the handshake run
// between them, a session pair in which both sides can send, and a digest of a ratchet state for
// "unchanged after a failure" checks. Shared by the fuzz entry points and the seed generator.
#pragma once

#include <optional>

#include "common/input.h"
#include "quorlan/chat_records.h"
#include "quorlan/handshake.h"
#include "quorlan/labels.h"
#include "quorlan/ratchet.h"

namespace quorlan::fuzz {

inline const Identity& initiator_identity() {
  static const Identity id = identity_from_seed(pattern(0x11, 32));
  return id;
}
inline const Identity& responder_identity() {
  static const Identity id = identity_from_seed(pattern(0x22, 32));
  return id;
}
inline HandshakeResponder fixed_responder() {
  return HandshakeResponder::create_from(pattern(0x33, 32), pattern(0x44, 64));
}
inline const Bytes kInitiatorE = pattern(0x55, 32);
inline const Bytes kInitiatorM = pattern(0x66, 32);
inline const Bytes kInitiatorRatchet = pattern(0x77, 32);

// What open_chat_payload does, with the next ratchet key pair taken from `next_dh32` so that a
// run is reproducible.
inline std::optional<Bytes> open_chat_from(SessionRatchet& s, ByteView payload, ByteView next_dh32) {
  if (payload.size() < kRatchetHeaderSize) return std::nullopt;
  RatchetHeader h = *parse_ratchet_header(payload.first(kRatchetHeaderSize));
  return ratchet_decrypt_from(s, h, as_bytes(labels::kChat), payload.subspan(kRatchetHeaderSize), next_dh32);
}

struct SessionPair {
  SessionRatchet initiator;
  SessionRatchet responder;
};

// A completed handshake between the fixed identities, followed by one initiator message so that
// the responder can send as well.
inline SessionPair make_session_pair() {
  HandshakeResponder responder = fixed_responder();
  HandshakeInitiator initiator;
  auto reply = initiator.on_hello_from(responder.hello(), initiator_identity(), kInitiatorE, kInitiatorM);
  FUZZ_CHECK(reply);
  auto done = responder.on_auth_reply(*reply, responder_identity());
  FUZZ_CHECK(done);
  auto out = initiator.on_confirm_from(done->confirm, kInitiatorRatchet);
  FUZZ_CHECK(out);
  SessionPair p{std::move(out->ratchet), std::move(done->outcome.ratchet)};
  Bytes first = seal_chat_payload(p.initiator, encode_text_record("hello"));
  FUZZ_CHECK(open_chat_from(p.responder, first, pattern(0x88, 32)));
  return p;
}

// Every field of a ratchet state, skipped keys and their ages included.
inline Bytes ratchet_digest(const SessionRatchet& s) {
  Bytes d;
  append(d, s.dh_self.secret.view());
  append(d, s.dh_self.public_key);
  append(d, s.root_key.view());
  put_u32be(d, s.send_count);
  put_u32be(d, s.recv_count);
  put_u32be(d, s.prev_send_count);
  d.push_back(s.dh_remote.has_value());
  if (s.dh_remote) append(d, *s.dh_remote);
  d.push_back(s.send_chain.has_value());
  if (s.send_chain) append(d, s.send_chain->view());
  d.push_back(s.recv_chain.has_value());
  if (s.recv_chain) append(d, s.recv_chain->view());
  put_u64be(d, s.skipped.next_seq);
  for (const auto& [id, slot] : s.skipped.by_id) {
    append(d, id.dh);
    put_u32be(d, id.n);
    append(d, slot.key.view());
    put_u64be(d, slot.seq);
  }
  for (const auto& [seq, id] : s.skipped.by_age) {
    put_u64be(d, seq);
    append(d, id.dh);
    put_u32be(d, id.n);
  }
  return d;
}

}  // namespace quorlan::fuzz
