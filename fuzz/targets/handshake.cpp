// Fuzz entry: both handshake machines fed arbitrary frames.
//
// Input: mode(1) then frames, each op(1) length(u16be) payload(length).
//   mode % 3 == 0: responder; every frame goes to on_auth_reply (the machine is single use, so
//                  only the first frame is handed over; the rest are ignored).
//   mode % 3 == 1: initiator; op bit 0x40 chooses on_confirm, otherwise on_hello, in any order.
//   mode % 3 == 2: a genuine run whose initiator randomness comes from the input; both sides
//                  must agree and the session must carry a message.
// op & 0x0F picks the frame kind; op bit 0x80 makes the target sign the frame properly (AuthReply
// with the initiator's identity, Confirm with the responder's) over the transcript of the fuzzed
// values, so that the code behind the signature check runs on them too.
#include <string>

#include "common/session.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

constexpr std::uint8_t kKinds[16] = {1, 5, 6, 4, 0, 2, 3, 7, 10, 11, 12, 13, 14, 15, 255, 9};

struct FrameOp {
  ChatFrame frame;
  bool sign = false;
  bool confirm_call = false;
};

FrameOp next_frame(Input& in) {
  std::uint8_t op = in.u8();
  FrameOp f;
  f.frame.kind = kKinds[op & 0x0F];
  f.sign = (op & 0x80) != 0;
  f.confirm_call = (op & 0x40) != 0;
  ByteView p = in.bytes(in.u16());
  f.frame.payload.assign(p.begin(), p.end());
  return f;
}

bool one_of(const Error& e, std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (e.full() == t) return true;
  return false;
}

// AuthReply payload E || ct || identity || sig with identity and sig made by `id` over the
// transcript of `hello_payload` and the fuzzed E and ct.
X25519Public x_of(ByteView b) { return *X25519Public::from(b.first(32)); }
MlKemPublic ek_of(ByteView b) { return *MlKemPublic::from(b.first(kMlKemPublicSize)); }
PublicIdentity id_of(ByteView b) { return *PublicIdentity::from(b.first(32)); }

void sign_auth_reply(Bytes& payload, ByteView hello_payload, const Identity& id) {
  payload.resize(kAuthReplySize);
  ByteView p(payload);
  Bytes T = hybrid_context(x_of(hello_payload), x_of(p), ek_of(hello_payload.subspan(32)), p.subspan(32, 1088));
  Signature sig = sign_message(id, handshake_statement(kRoleInitiator, T));
  std::copy(id.public_key.begin(), id.public_key.end(), payload.begin() + 1120);
  std::copy(sig.begin(), sig.end(), payload.begin() + 1152);
}

Bytes transcript_of(ByteView hello_payload, ByteView reply_payload) {
  return hybrid_context(x_of(hello_payload), x_of(reply_payload), ek_of(hello_payload.subspan(32)),
                        reply_payload.subspan(32, 1088));
}

void run_responder(Input& in) {
  HandshakeResponder r = fixed_responder();
  const Bytes hello = r.hello().payload;
  if (in.empty()) return;
  FrameOp f = next_frame(in);
  if (f.sign && f.frame.kind == frame_kind::kAuthReply) sign_auth_reply(f.frame.payload, hello, initiator_identity());
  auto res = r.on_auth_reply(f.frame, responder_identity());
  const bool well_formed = f.frame.kind == frame_kind::kAuthReply && f.frame.payload.size() == kAuthReplySize;
  if (!res) {
    FUZZ_CHECK(one_of(res.error(), {kErrExpectedAuthReply, kErrMalformedAuthReply, kErrVerificationFailed}));
    FUZZ_CHECK(!(f.sign && well_formed));  // a properly signed reply is always accepted
    return;
  }
  FUZZ_CHECK(well_formed);
  ByteView p(f.frame.payload);
  Bytes T = transcript_of(hello, p);
  FUZZ_CHECK(res->outcome.peer_identity == id_of(p.subspan(1120, 32)));
  FUZZ_CHECK(res->outcome.peer_fingerprint == fingerprint(res->outcome.peer_identity));
  FUZZ_CHECK(res->confirm.kind == frame_kind::kConfirm && res->confirm.payload.size() == kConfirmSize);
  ByteView c(res->confirm.payload);
  FUZZ_CHECK(id_of(c) == responder_identity().public_key);
  FUZZ_CHECK(verify_signature(id_of(c), handshake_statement(kRoleResponder, T), c.subspan(32)));
  FUZZ_CHECK(!ratchet_can_send(res->outcome.ratchet));
}

void run_initiator(Input& in) {
  HandshakeInitiator ini;
  Bytes hello, reply;  // payloads of the last accepted Hello and of our answer
  bool armed = false;  // on_hello succeeded and on_confirm has not run since
  while (!in.empty()) {
    FrameOp f = next_frame(in);
    if (!f.confirm_call) {
      auto res = ini.on_hello_from(f.frame, initiator_identity(), kInitiatorE, kInitiatorM);
      if (!res) {
        FUZZ_CHECK(one_of(res.error(), {kErrExpectedHello, kErrMalformedHello}));
        continue;  // a failed Hello leaves an earlier exchange in place
      }
      FUZZ_CHECK(f.frame.kind == frame_kind::kHello && f.frame.payload.size() == kHelloSize);
      FUZZ_CHECK(res->kind == frame_kind::kAuthReply && res->payload.size() == kAuthReplySize);
      hello = f.frame.payload;
      reply = res->payload;
      ByteView rp(reply);
      FUZZ_CHECK(id_of(rp.subspan(1120, 32)) == initiator_identity().public_key);
      FUZZ_CHECK(verify_signature(id_of(rp.subspan(1120, 32)),
                                  handshake_statement(kRoleInitiator, transcript_of(hello, rp)), rp.subspan(1152)));
      armed = true;
      continue;
    }
    bool signed_confirm = false;
    if (f.sign && f.frame.kind == frame_kind::kConfirm && armed) {
      Signature sig =
          sign_message(responder_identity(), handshake_statement(kRoleResponder, transcript_of(hello, reply)));
      f.frame.payload.assign(responder_identity().public_key.begin(), responder_identity().public_key.end());
      append(f.frame.payload, sig);
      signed_confirm = true;
    }
    auto res = ini.on_confirm_from(f.frame, kInitiatorRatchet);
    const bool was_armed = armed;
    armed = false;
    if (!res) {
      FUZZ_CHECK(
          one_of(res.error(), {kErrExpectedHello, kErrExpectedConfirm, kErrMalformedConfirm, kErrVerificationFailed}));
      if (!was_armed) FUZZ_CHECK(res.error().full() == kErrExpectedHello);
      FUZZ_CHECK(!signed_confirm);
      continue;
    }
    FUZZ_CHECK(was_armed && f.frame.kind == frame_kind::kConfirm && f.frame.payload.size() == kConfirmSize);
    FUZZ_CHECK(res->peer_identity == id_of(f.frame.payload));
    FUZZ_CHECK(ratchet_can_send(res->ratchet));
  }
}

void run_genuine(Input& in) {
  ByteView e = in.bytes(32), m = in.bytes(32), x = in.bytes(32);
  if (e.size() != 32 || m.size() != 32 || x.size() != 32) return;
  HandshakeResponder r = fixed_responder();
  HandshakeInitiator ini;
  auto reply = ini.on_hello_from(r.hello(), initiator_identity(), e, m);
  FUZZ_CHECK(reply);
  auto done = r.on_auth_reply(*reply, responder_identity());
  FUZZ_CHECK(done);
  auto out = ini.on_confirm_from(done->confirm, x);
  FUZZ_CHECK(out);
  FUZZ_CHECK(out->safety_number == done->outcome.safety_number);
  FUZZ_CHECK(out->pairwise_root == done->outcome.pairwise_root);
  FUZZ_CHECK(out->peer_identity == responder_identity().public_key);
  FUZZ_CHECK(done->outcome.peer_identity == initiator_identity().public_key);
  Bytes text = encode_text_record(to_string(in.rest()));
  Bytes payload = seal_chat_payload(out->ratchet, text);
  auto opened = open_chat_from(done->outcome.ratchet, payload, pattern(0x99, 32));
  FUZZ_CHECK(opened && *opened == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.u8() % 3) {
    case 0: run_responder(in); break;
    case 1: run_initiator(in); break;
    default: run_genuine(in); break;
  }
  return 0;
}
