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
#include <cstring>

#include "quorlan/labels.h"
#include "quorlan/relay_pow.h"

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

std::optional<std::uint64_t> solve_pow_range(const WorkChallenge& challenge, unsigned difficulty, std::uint64_t first,
                                             std::uint64_t count, std::uint64_t* attempts) {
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
    const __m128i w1 =
        _mm_set_epi64x(static_cast<long long>(hi1 | ((counter >> 56) << 56)), static_cast<long long>(lo1));
    const __m128i w2 =
        _mm_set_epi64x(static_cast<long long>(hi2), static_cast<long long>(std::byteswap(counter << 8) | pad));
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

}  // namespace quorlan::relay
