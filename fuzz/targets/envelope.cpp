// Fuzz entry: opening offline envelopes on a receiving side (fixed root and identities, three
// prekeys), driven by an operation stream.
//
// Input: ops until the end, each op(1) followed by its operands:
//   op % 5 == 0: the sender seals (length u8, plaintext, prekey choice u8: 0..2 use that bundle,
//                anything else none; at most two per input) and queues the envelope
//   op % 5 == 1: deliver a queued envelope (index u8)
//   op % 5 == 2: a hostile envelope (length u16, bytes)
//   op % 5 == 3: a queued envelope with one byte changed (index u8, position u16, xor u8)
//   op % 5 == 4: n(u8) and a padded plaintext (length u16, bytes) that the target encrypts under
//                the envelope key, so that the inner layout (length, flag, prekey header, chain
//                message) is parsed from fuzzed bytes
// Invariants: only genuine envelopes open, once, to what was sealed; a failure leaves the side
// (chain, skipped keys, prekeys) exactly as it was; without prekey envelopes in the stream (and
// within the skip bound) every first delivery opens in any order, and a fresh envelope opens at
// the end.
#include <vector>

#include "common/async.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

struct Queued {
  Bytes envelope;
  Bytes plaintext;
  bool delivered = false;
};

const AsyncPair& fixture() {
  static const AsyncPair p = make_async_pair();
  return p;
}

void expect_failure(ReceivingSide& side, ByteView envelope) {
  Bytes before = receiving_digest(side);
  auto r = open_envelope(side, envelope);
  FUZZ_CHECK(!r);
  FUZZ_CHECK(receiving_digest(side) == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const AsyncPair& f = fixture();
  SendingSide sending = f.sending.copy();
  ReceivingSide receiving = f.receiving.copy();
  std::vector<Queued> queue;
  bool unpredictable = false;
  int prekey_seals = 0;
  std::uint8_t draws = 0;

  Input in(data, size);
  while (!in.empty()) {
    switch (in.u8() % 5) {
      case 0: {
        ByteView text = in.bytes(in.u8());
        std::uint8_t choice = in.u8();
        // Two prekey envelopes per input reach every path; more would only slow the run.
        const PrekeyBundle* bundle = choice < f.bundles.size() && prekey_seals < 2 ? &f.bundles[choice] : nullptr;
        prekey_seals += bundle != nullptr;
        auto sealed = seal_envelope_from(sending, text, bundle, pattern(draws, 32), pattern(draws + 1, 32));
        draws = static_cast<std::uint8_t>(draws + 2);
        FUZZ_CHECK(sealed && sealed->bytes.size() == envelope_size(text.size(), bundle != nullptr));
        unpredictable |= bundle != nullptr;  // later order now matters
        queue.push_back(Queued{std::move(sealed->bytes), Bytes(text.begin(), text.end()), false});
        break;
      }
      case 1: {
        std::uint8_t i = in.u8();
        if (queue.empty()) break;
        Queued& q = queue[i % queue.size()];
        Bytes before = receiving_digest(receiving);
        auto r = open_envelope(receiving, q.envelope);
        if (r) {
          FUZZ_CHECK(!q.delivered && Bytes(r->view().begin(), r->view().end()) == q.plaintext);
          q.delivered = true;
        } else {
          FUZZ_CHECK(receiving_digest(receiving) == before);
          FUZZ_CHECK(q.delivered || unpredictable || queue.size() > kMaxAsyncSkip);
        }
        break;
      }
      case 2: {
        ByteView raw = in.bytes(in.u16());
        Bytes before = receiving_digest(receiving);
        auto r = open_envelope(receiving, raw);
        if (!r) {
          FUZZ_CHECK(receiving_digest(receiving) == before);
          break;
        }
        // Only a copy of an envelope the sender made can open.
        bool genuine = false;
        for (Queued& q : queue) {
          if (!q.delivered && q.envelope == Bytes(raw.begin(), raw.end())) {
            FUZZ_CHECK(Bytes(r->view().begin(), r->view().end()) == q.plaintext);
            q.delivered = genuine = true;
            break;
          }
        }
        FUZZ_CHECK(genuine);
        break;
      }
      case 3: {
        std::uint8_t i = in.u8();
        std::uint16_t pos = in.u16();
        auto x = static_cast<std::uint8_t>(in.u8() | 1);
        if (queue.empty()) break;
        Bytes altered = queue[i % queue.size()].envelope;
        altered[pos % altered.size()] ^= x;
        expect_failure(receiving, altered);
        break;
      }
      default: {
        ByteArray<8> n8 = u64be(in.u8());
        ByteView padded = in.bytes(in.u16());
        Nonce nonce = labelled_nonce(receiving.envelope_key.view(), labels::kEnvNonce, {n8});
        Bytes env(n8.begin(), n8.end());
        append(env, aead_encrypt(receiving.envelope_key.view(), nonce, n8, padded));
        Bytes before = receiving_digest(receiving);
        // Opens only around a real chain message (a seed may carry one); the stream's later
        // deliveries are then no longer predictable.
        if (open_envelope(receiving, env)) {
          unpredictable = true;
        } else {
          FUZZ_CHECK(receiving_digest(receiving) == before);
        }
        break;
      }
    }
  }

  if (!unpredictable && queue.size() < kMaxAsyncSkip) {
    auto sealed = seal_envelope_from(sending, as_bytes("still here"), nullptr, {}, {});
    FUZZ_CHECK(sealed);
    auto r = open_envelope(receiving, sealed->bytes);
    FUZZ_CHECK(r && to_string(r->view()) == "still here");
  }
  return 0;
}
