// Fuzz entry: chat message payloads on a live session pair (deterministic handshake, both sides
// able to send), driven by an operation stream.
//
// Input: ops until the end, each op(1) followed by its operands:
//   op % 8 == 0 / 1: the initiator / responder seals a text record (length u8, text)
//   op % 8 == 2 / 3: deliver a queued message (index u8) to the responder / initiator
//   op % 8 == 4 / 5: a hostile payload (length u16, bytes) to the responder / initiator
//   op % 8 == 6 / 7: a queued message with one byte changed (index u8, position u16, xor u8)
// Invariants: a hostile or altered payload never opens and leaves the state exactly as it was;
// a genuine message opens once, to what was sealed, and a second delivery fails without a
// change; while fewer than MAX_SKIP messages were sent, every first delivery opens, in any
// order; at the end both sides still carry a fresh message each way.
#include <vector>

#include "common/session.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

struct Sent {
  Bytes payload;
  Bytes plaintext;
  bool delivered = false;
};

struct Side {
  SessionRatchet state;
  std::vector<Sent> inbox;  // messages sealed by the other side, in sealing order
  std::uint8_t tag;         // keeps the two sides' ratchet keys apart
  std::uint32_t dh_draws = 0;

  // A fresh ratchet key for every decryption attempt, never repeated within a run (a repeated
  // key pair would be a broken random source, not a decoder fault).
  Bytes next_dh() {
    Bytes k = pattern(tag, 32);
    Bytes n;
    put_u32be(n, dh_draws++);
    std::copy(n.begin(), n.end(), k.begin());
    return k;
  }
};

const SessionPair& fixture() {
  static const SessionPair p = make_session_pair();
  return p;
}

void hostile(Side& to, ByteView payload) {
  Bytes before = ratchet_digest(to.state);
  OpenedChat o = open_chat_payload(to.state, payload);
  FUZZ_CHECK(o.status != OpenedChat::Status::Opened);
  FUZZ_CHECK(ratchet_digest(to.state) == before);
  if (payload.size() < kRatchetHeaderSize) FUZZ_CHECK(o.status == OpenedChat::Status::Ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  Side sides[2] = {{fixture().initiator.copy(), {}, 0xA0}, {fixture().responder.copy(), {}, 0xB0}};
  std::size_t sent_total = 0;

  while (!in.empty()) {
    const std::uint8_t op = in.u8() % 8;
    Side& from = sides[op & 1];
    Side& to = sides[(op & 1) ^ 1];
    switch (op) {
      case 0:
      case 1: {
        Bytes text = encode_text_record(to_string(in.bytes(in.u8())));
        to.inbox.push_back(Sent{seal_chat_payload(from.state, text), text, false});
        ++sent_total;
        break;
      }
      case 2:
      case 3: {
        // Delivery to the side at index (op & 1) ^ 1 of what the other sealed.
        std::uint8_t i = in.u8();
        if (to.inbox.empty()) break;
        Sent& m = to.inbox[i % to.inbox.size()];
        Bytes before = ratchet_digest(to.state);
        auto pt = open_chat_from(to.state, m.payload, to.next_dh());
        if (pt) {
          FUZZ_CHECK(!m.delivered && *pt == m.plaintext);
          FUZZ_CHECK(parse_chat_record(*pt).has_value());
          m.delivered = true;
        } else {
          FUZZ_CHECK(ratchet_digest(to.state) == before);
          FUZZ_CHECK(m.delivered || sent_total >= MAX_SKIP);
        }
        break;
      }
      case 4:
      case 5: hostile(to, in.bytes(in.u16())); break;
      case 6:
      case 7: {
        std::uint8_t i = in.u8();
        std::uint16_t pos = in.u16();
        std::uint8_t x = static_cast<std::uint8_t>(in.u8() | 1);
        if (to.inbox.empty()) break;
        Bytes altered = to.inbox[i % to.inbox.size()].payload;
        altered[pos % altered.size()] ^= x;
        hostile(to, altered);
        break;
      }
    }
  }

  if (sent_total + 1 < MAX_SKIP) {
    for (int s = 0; s < 2; ++s) {
      Side& from = sides[s];
      Side& to = sides[s ^ 1];
      Bytes text = encode_text_record("still here");
      Bytes payload = seal_chat_payload(from.state, text);
      auto pt = open_chat_from(to.state, payload, to.next_dh());
      FUZZ_CHECK(pt && *pt == text);
    }
  }
  return 0;
}
