// The proof-of-work search over libsodium's SHA-256, for builds without OpenSSL; it finds the
// same counters as pow.cpp. The hashed message is label(14) || challenge(81) || counter(8) = 103
// bytes: the state after the constant first 64-byte block (the midstate) is computed once, and
// each attempt adds the last 39 bytes and finishes, one compression.
#include <sodium.h>

#include <bit>
#include <cstring>

#include "quorlan/labels.h"
#include "quorlan/relay_pow.h"

namespace quorlan::relay {

namespace {
constexpr std::size_t kMessageSize = 14 + 81 + 8;
constexpr std::size_t kTail = kMessageSize - 8 - 64;  // constant bytes after the first block: 31
static_assert(kMessageSize - 64 + 1 + 8 <= 64, "the tail must fit one block");

unsigned leading_zeros(const std::uint8_t (&digest)[crypto_hash_sha256_BYTES]) {
  unsigned bits = 0;
  for (std::uint8_t b : digest) {
    if (b != 0) return bits + static_cast<unsigned>(std::countl_zero(b));
    bits += 8;
  }
  return bits;
}
}  // namespace

std::optional<std::uint64_t> solve_pow_range(const WorkChallenge& challenge, unsigned difficulty, std::uint64_t first,
                                             std::uint64_t count, std::uint64_t* attempts) {
  if (attempts != nullptr) *attempts = 0;
  if (count == 0) return std::nullopt;
  std::uint8_t message[kMessageSize];
  std::memcpy(message, labels::kPow.data(), labels::kPow.size());
  std::memcpy(message + labels::kPow.size(), challenge.data(), challenge.size());

  crypto_hash_sha256_state mid;
  crypto_hash_sha256_init(&mid);
  crypto_hash_sha256_update(&mid, message, 64);
  std::uint8_t* tail = message + 64;  // the 31 constant bytes, then the counter

  std::uint64_t n = 0;
  for (std::uint64_t counter = first; n < count; ++counter) {
    ++n;
    for (int i = 0; i < 8; ++i) tail[kTail + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    crypto_hash_sha256_state c = mid;
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_update(&c, tail, kTail + 8);
    crypto_hash_sha256_final(&c, digest);
    if (leading_zeros(digest) >= difficulty) {
      if (attempts != nullptr) *attempts = n;
      return counter;
    }
  }
  if (attempts != nullptr) *attempts = n;
  return std::nullopt;
}

}  // namespace quorlan::relay
