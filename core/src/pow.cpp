// The proof-of-work search. The hashed message is label(14) || challenge(81) || counter(8) = 103
// bytes: the first 64-byte block never changes, so its SHA-256 state (the midstate) is computed
// once and each attempt is a single compression of the second block, which holds the last 31
// constant bytes, the counter and the SHA-256 padding for a 103-byte message.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Init/SHA256_Transform: the low-level block interface
#include <openssl/sha.h>

#include <bit>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "quorlan/labels.h"
#include "quorlan/relay_proto.h"

namespace quorlan::relay {

namespace {
constexpr std::size_t kMessageSize = 14 + 81 + 8;
static_assert(kMessageSize - 64 + 1 + 8 <= 64, "the tail must fit one block");

unsigned state_leading_zeros(const SHA256_CTX& c) {
  unsigned bits = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t w = static_cast<std::uint32_t>(c.h[i]);
    if (w != 0) return bits + static_cast<unsigned>(std::countl_zero(w));
    bits += 32;
  }
  return bits;
}
}  // namespace

std::optional<std::uint64_t> solve_pow_range(const WorkChallenge& challenge, unsigned difficulty,
                                             std::uint64_t first, std::uint64_t count, std::uint64_t* attempts) {
  if (attempts != nullptr) *attempts = 0;
  if (count == 0) return std::nullopt;
  std::uint8_t message[kMessageSize - 8];
  std::memcpy(message, labels::kPow.data(), labels::kPow.size());
  std::memcpy(message + labels::kPow.size(), challenge.data(), challenge.size());

  SHA256_CTX mid;
  SHA256_Init(&mid);
  SHA256_Transform(&mid, message);

  // Second block: bytes 64..95 of the message, the counter at 31..39, 0x80, zeros, bit length.
  alignas(16) std::uint8_t block[64] = {};
  constexpr std::size_t kTail = kMessageSize - 8 - 64;  // 31
  std::memcpy(block, message + 64, kTail);
  block[kTail + 8] = 0x80;
  constexpr std::uint64_t kBits = kMessageSize * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(kBits >> (56 - 8 * i));

  // Difficulties up to 32 bits are decided by the first state word alone.
  const std::uint32_t mask = difficulty == 0 ? 0 : difficulty >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> difficulty);
#if defined(__SSE2__)
  // The counter straddles the 16-byte words at 16 and 32 that the compression loads. Writing
  // those two words whole (rather than the 8 counter bytes) lets each load be forwarded from its
  // store, so successive attempts overlap instead of waiting on a failed store forward.
  std::uint64_t lo1, hi1, hi2;
  std::memcpy(&lo1, block + 16, 8);
  std::memcpy(&hi1, block + 24, 8);
  std::memcpy(&hi2, block + 40, 8);
  hi1 &= 0x00FFFFFFFFFFFFFFull;  // byte 31 is the counter's top byte
  const std::uint64_t pad = std::uint64_t{block[39]} << 56;
#endif
  SHA256_CTX c = mid;
  std::uint64_t n = 0;
  for (std::uint64_t counter = first; n < count; ++counter) {
    ++n;
#if defined(__SSE2__)
    const __m128i w1 = _mm_set_epi64x(static_cast<long long>(hi1 | ((counter >> 56) << 56)), static_cast<long long>(lo1));
    const __m128i w2 = _mm_set_epi64x(static_cast<long long>(hi2), static_cast<long long>(std::byteswap(counter << 8) | pad));
    _mm_store_si128(reinterpret_cast<__m128i*>(block + 16), w1);
    _mm_store_si128(reinterpret_cast<__m128i*>(block + 32), w2);
#else
    for (int i = 0; i < 8; ++i) block[kTail + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
#endif
    std::memcpy(c.h, mid.h, sizeof c.h);
    SHA256_Transform(&c, block);
    if ((static_cast<std::uint32_t>(c.h[0]) & mask) != 0) continue;
    if (difficulty <= 32 || state_leading_zeros(c) >= difficulty) {
      if (attempts != nullptr) *attempts = n;
      return counter;
    }
  }
  if (attempts != nullptr) *attempts = n;
  return std::nullopt;
}

std::optional<std::uint64_t> solve_pow_parallel(const WorkChallenge& challenge, unsigned difficulty,
                                                PowOptions options) {
  unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  if (threads == 1) return solve_pow(challenge, difficulty);
  // Small enough that a search at 20 bits (about 2^20 attempts) spreads over many chunks, large
  // enough that taking a chunk costs nothing next to searching it.
  constexpr std::uint64_t kChunk = 1u << 13;
  constexpr std::uint64_t kChunks = (~std::uint64_t{0}) / kChunk;  // the last partial chunk is left to solve_pow
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> best{kNone};
  auto search = [&] {
    for (;;) {
      const std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= kChunks) return;
      const std::uint64_t first = k * kChunk;
      if (first >= best.load(std::memory_order_relaxed)) return;
      if (auto found = solve_pow_range(challenge, difficulty, first, kChunk)) {
        std::uint64_t seen = best.load(std::memory_order_relaxed);
        while (*found < seen && !best.compare_exchange_weak(seen, *found, std::memory_order_relaxed)) {
        }
        return;  // every later chunk of this thread would start above what it found
      }
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&] {
      if (options.worker_start != nullptr) options.worker_start();
      search();
    });
  }
  search();
  for (auto& t : workers) t.join();
  const std::uint64_t found = best.load();
  if (found != kNone) return found;
  // Every full chunk failed: what is left is the tail of the range past the last full chunk.
  return solve_pow_range(challenge, difficulty, kChunks * kChunk, kNone - kChunks * kChunk + 1);
}

}  // namespace quorlan::relay
