// Cost of asynchronous messaging in the core: sealing and opening an envelope with and without a
// one-time prekey, opening a message 2000 numbers ahead, one replenishment batch (10 prekeys:
// ML-KEM key generations, signatures, sealed bundles), and the channel record round trip that every
// send and poll performs.
#include <benchmark/benchmark.h>

#include "quorlan/channel_record.h"
#include "quorlan/crypto.h"
#include "quorlan/envelope.h"
#include "quorlan/prekey.h"

namespace quorlan {
namespace {

// Times envelope messaging between two new identities that share one random root, each holding its
// own view of the channel. Every benchmark builds its own pair, so no chain position or prekey
// carries over from one to the next. In the envelope runs A seals on its sending side and B opens
// on its receiving side, which also holds the prekeys. Opening changes B's state, so those loops
// open on a copy made while the clock is paused.
struct Pair {
  Identity a = generate_identity();
  Identity b = generate_identity();
  Bytes root = random_bytes(32);
  ChannelSides at_a = init_sides(root, OwnKey(a.public_key), ContactKey(b.public_key));
  ChannelSides at_b = init_sides(root, OwnKey(b.public_key), ContactKey(a.public_key));
};

const Bytes kPlaintext(100, 'x');

void BM_SealEnvelope(benchmark::State& state) {
  const bool with_prekey = state.range(0) != 0;
  Pair p;
  // The store on B's receiving side is filled here and the bundle is what A seals to. It is made
  // even for the run without a prekey, but outside the timed loop.
  PrekeyBundle bundle = generate_prekeys(p.at_b.receiving.prekeys, p.b, 1, 1u << 31)[0];
  for (auto _ : state) {
    auto s = seal_envelope(p.at_a.sending, kPlaintext, with_prekey ? &bundle : nullptr);
    benchmark::DoNotOptimize(s);
  }
  // These sizes are fixed text, not measured from the envelope, so a change of its format must be
  // carried over here by hand.
  state.SetLabel(with_prekey ? "with prekey (1304 B)" : "no prekey (280 B)");
}
BENCHMARK(BM_SealEnvelope)->Arg(0)->Arg(1);

void BM_OpenEnvelope(benchmark::State& state) {
  const bool with_prekey = state.range(0) != 0;
  Pair p;
  PrekeyBundle bundle = generate_prekeys(p.at_b.receiving.prekeys, p.b, 1, 1u << 31)[0];
  Bytes envelope = seal_envelope(p.at_a.sending, kPlaintext, with_prekey ? &bundle : nullptr)->bytes;
  for (auto _ : state) {
    state.PauseTiming();
    ReceivingSide side = p.at_b.receiving.copy();  // opening advances the chain and consumes the prekey
    state.ResumeTiming();
    auto pt = open_envelope(side, envelope);
    if (!pt) state.SkipWithError("envelope did not open");
    benchmark::DoNotOptimize(pt);
  }
  state.SetLabel(with_prekey ? "with prekey" : "no prekey");
}
BENCHMARK(BM_OpenEnvelope)->Arg(0)->Arg(1);

void BM_OpenEnvelope2000Ahead(benchmark::State& state) {
  Pair p;
  // The 2000 discarded encryptions start from counter 0, so the envelope sealed next is that far
  // ahead of B's chain, which has received nothing.
  p.at_a.sending.chain.counter = 0;
  for (int i = 0; i < 2000; ++i) (void)chain_encrypt(p.at_a.sending.chain, kPlaintext);
  Bytes envelope = seal_envelope(p.at_a.sending, kPlaintext, nullptr)->bytes;
  for (auto _ : state) {
    state.PauseTiming();
    // Without a fresh copy only the first iteration would have to cross the gap.
    ReceivingSide side = p.at_b.receiving.copy();
    state.ResumeTiming();
    auto pt = open_envelope(side, envelope);
    if (!pt) state.SkipWithError("envelope did not open");
    benchmark::DoNotOptimize(pt);
  }
}
BENCHMARK(BM_OpenEnvelope2000Ahead);

void BM_ReplenishBatch(benchmark::State& state) {
  Pair p;
  Key32 seal_key = prekey_seal_key(p.root, p.b.public_key);
  for (auto _ : state) {
    // A new store for each iteration keeps earlier batches from piling up; building and destroying
    // it is part of the time.
    PrekeyStore store;
    auto bundles = generate_prekeys(store, p.b, kPrekeyBatchSize, 1u << 31);
    for (const auto& b : bundles) benchmark::DoNotOptimize(seal_bundle(seal_key, b));
  }
  state.SetLabel("10 keygens + 10 signatures + 10 sealed bundles");
}
BENCHMARK(BM_ReplenishBatch)->Unit(benchmark::kMillisecond);

void BM_ChannelRecordRoundTrip(benchmark::State& state) {
  Pair p;
  OfflineChannel c = fresh_channel(p.root, OwnKey(p.b.public_key), ContactKey(p.a.public_key));
  (void)generate_prekeys(c.receiving.prekeys, p.b, 13, 1u << 31);
  Bytes device_key = random_bytes(32);
  for (auto _ : state) {
    SecretBytes record = serialize_channel_record(c);
    Bytes blob = seal_at_rest(device_key, "bench", record.view());
    auto opened = open_at_rest(device_key, "bench", blob);
    auto back = parse_channel_record(opened->view(), p.root, OwnKey(p.b.public_key), ContactKey(p.a.public_key), 0);
    benchmark::DoNotOptimize(back);
  }
  // The 13 repeats the count given to generate_prekeys above; change both together.
  state.SetLabel("13 prekey secrets (32 KiB record): serialise, seal, open, parse");
}
BENCHMARK(BM_ChannelRecordRoundTrip);

}  // namespace
}  // namespace quorlan

BENCHMARK_MAIN();
