// Cost of the cryptographic core's hot operations: the hybrid KEM (one handshake does one keygen,
// one encapsulation and one decapsulation), Ed25519 signatures, and at-rest sealing of a small
// secret and of a 4 KiB record.
#include <benchmark/benchmark.h>

#include "quorlan/crypto.h"
#include "quorlan/hybrid.h"
#include "quorlan/identity.h"
#include "quorlan/labels.h"

namespace quorlan {
namespace {

// Times the core's primitives one by one: hybrid key generation, encapsulation and decapsulation,
// signing and verifying, and sealing and opening at rest. Keys, messages and the ciphertexts,
// signatures or blobs that the reverse operations need are made before the loop, so their cost
// stays out of the figures. The signing and at-rest benchmarks take their input size in bytes from
// the registered arguments.
void BM_HybridKeygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = hybrid_keygen();
    benchmark::DoNotOptimize(kp.second);
  }
}
BENCHMARK(BM_HybridKeygen);

void BM_HybridEncapsulate(benchmark::State& state) {
  auto [sk, pk] = hybrid_keygen();
  for (auto _ : state) {
    HybridEncapsulation enc = hybrid_encapsulate(pk);
    benchmark::DoNotOptimize(enc.ciphertext);
  }
}
BENCHMARK(BM_HybridEncapsulate);

void BM_HybridDecapsulate(benchmark::State& state) {
  auto [sk, pk] = hybrid_keygen();
  HybridEncapsulation enc = hybrid_encapsulate(pk);
  for (auto _ : state) {
    state.PauseTiming();
    HybridSecretKey copy = sk.copy();  // decapsulation consumes its key
    state.ResumeTiming();
    // Moving the copy, not sk, leaves the original key for the next iteration.
    Key32 ss = hybrid_decapsulate(std::move(copy), enc.ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_HybridDecapsulate);

void BM_Ed25519Sign(benchmark::State& state) {
  Identity id = generate_identity();
  Bytes msg(static_cast<std::size_t>(state.range(0)), 0x61);
  for (auto _ : state) {
    Signature sig = sign_message(id, msg);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign)->Arg(64)->Arg(1024);

void BM_Ed25519Verify(benchmark::State& state) {
  Identity id = generate_identity();
  Bytes msg(static_cast<std::size_t>(state.range(0)), 0x61);
  // Signed once over the same msg with the matching key, so the loop times a signature that
  // verifies, not a rejection.
  Signature sig = sign_message(id, msg);
  for (auto _ : state) {
    bool ok = verify_signature(id.public_key, msg, sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify)->Arg(64)->Arg(1024);

void BM_SealAtRest(benchmark::State& state) {
  Bytes key = random_bytes(32);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    Bytes blob = seal_at_rest(key, labels::kContactsAtRest, pt);
    benchmark::DoNotOptimize(blob);
  }
  // Counts plaintext only, not what sealing adds: 1000 iterations at 4096 give 4,096,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealAtRest)->Arg(32)->Arg(4096);

void BM_OpenAtRest(benchmark::State& state) {
  Bytes key = random_bytes(32);
  Bytes pt(static_cast<std::size_t>(state.range(0)), 0x42);
  // One blob serves every iteration, sealed under the same key and label that open_at_rest is
  // given.
  Bytes blob = seal_at_rest(key, labels::kContactsAtRest, pt);
  for (auto _ : state) {
    auto opened = open_at_rest(key, labels::kContactsAtRest, blob);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenAtRest)->Arg(32)->Arg(4096);

}  // namespace
}  // namespace quorlan

// Defines main, so this file must be linked as a program of its own, apart from the other
// benchmarks that define one.
BENCHMARK_MAIN();
