// Live-session costs: one whole handshake (both roles, in memory, no network) and ratchet
// messages per second, in one direction and alternating (a DH ratchet step per message).
#include <benchmark/benchmark.h>

#include "quorlan/chat_records.h"
#include "quorlan/crypto.h"
#include "quorlan/handshake.h"
#include "quorlan/identity.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

void BM_HandshakeBothRoles(benchmark::State& state) {
  Identity responder_id = generate_identity(), initiator_id = generate_identity();
  for (auto _ : state) {
    auto responder = HandshakeResponder::create();
    HandshakeInitiator initiator;
    auto reply = initiator.on_hello(responder.hello(), initiator_id);
    auto done = responder.on_auth_reply(*reply, responder_id);
    auto out = initiator.on_confirm(done->confirm);
    benchmark::DoNotOptimize(out->pairwise_root);
  }
}
BENCHMARK(BM_HandshakeBothRoles)->Unit(benchmark::kMicrosecond);

struct Sessions {
  SessionRatchet initiator, responder;
};
Sessions sessions() {
  Identity a = generate_identity(), b = generate_identity();
  auto responder = HandshakeResponder::create();
  HandshakeInitiator initiator;
  auto reply = initiator.on_hello(responder.hello(), a);
  auto done = responder.on_auth_reply(*reply, b);
  auto out = initiator.on_confirm(done->confirm);
  Sessions s{std::move(out->ratchet), std::move(done->outcome.ratchet)};
  Bytes unlock = seal_chat_payload(s.initiator, {});
  (void)open_chat_payload(s.responder, unlock);
  return s;
}

// One message sealed by one side and opened by the other, always the same direction.
void BM_RatchetSameDirection(benchmark::State& state) {
  Sessions s = sessions();
  Bytes record = encode_text_record(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    Bytes payload = seal_chat_payload(s.initiator, record);
    auto opened = open_chat_payload(s.responder, payload);
    benchmark::DoNotOptimize(opened.plaintext.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_RatchetSameDirection)->Arg(64)->Arg(8193)->Unit(benchmark::kMicrosecond);

// The sides take turns, so every message carries a new ratchet key and costs a DH step.
void BM_RatchetAlternating(benchmark::State& state) {
  Sessions s = sessions();
  Bytes record = encode_text_record(std::string(64, 'x'));
  bool turn = false;
  for (auto _ : state) {
    SessionRatchet& from = turn ? s.initiator : s.responder;
    SessionRatchet& to = turn ? s.responder : s.initiator;
    Bytes payload = seal_chat_payload(from, record);
    auto opened = open_chat_payload(to, payload);
    benchmark::DoNotOptimize(opened.plaintext.data());
    turn = !turn;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RatchetAlternating)->Unit(benchmark::kMicrosecond);

// A receive that has to skip MAX_SKIP keys, measured together with the sends it skips.
void BM_RatchetSkipMax(benchmark::State& state) {
  Sessions s = sessions();
  Bytes record = encode_text_record("x");
  for (auto _ : state) {
    state.PauseTiming();
    Bytes last;
    for (std::uint32_t i = 0; i <= MAX_SKIP; ++i) last = seal_chat_payload(s.initiator, record);
    s.responder.skipped = SkippedKeys{};
    state.ResumeTiming();
    auto opened = open_chat_payload(s.responder, last);
    benchmark::DoNotOptimize(opened.plaintext.data());
  }
}
BENCHMARK(BM_RatchetSkipMax)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorlan

BENCHMARK_MAIN();
