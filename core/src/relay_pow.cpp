// The relay's proof of work and the building of a request.
//
// work challenge  = op(1) token(32) timestamp(u64be) nonce(8) blob_hash(32)            ; 81 bytes
// work hash       = SHA-256("quorlan/v1/pow" || challenge || counter(u64be))
#include "quorlan/relay_pow.h"

#include <bit>
#include <cstring>

#include "quorlan/labels.h"

namespace quorlan::relay {

// Fixes a request's body hash, token, time and nonce in an 81-byte challenge, searches for a
// counter whose hash meets the difficulty, and encodes the finished request. The order in
// build_request matters: the challenge covers the body hash, so that comes first, and the
// capability tag covers the counter, so it is computed only after the search. The functions here
// keep no state between calls.
WorkChallenge work_challenge(Op op, const Token& token, std::uint64_t timestamp, const ByteArray<8>& nonce,
                             const Digest& bh) {
  WorkChallenge c{};
  std::uint8_t* p = c.data();
  *p++ = static_cast<std::uint8_t>(op);
  std::memcpy(p, token.bytes().data(), 32);
  p += 32;
  auto ts = u64be(timestamp);
  std::memcpy(p, ts.data(), 8);
  p += 8;
  std::memcpy(p, nonce.data(), 8);
  p += 8;
  std::memcpy(p, bh.data(), 32);
  return c;
}

Digest work_hash(const WorkChallenge& challenge, std::uint64_t counter) {
  Bytes m;
  m.reserve(labels::kPow.size() + challenge.size() + 8);
  append(m, labels::kPow);
  append(m, challenge);
  put_u64be(m, counter);
  return sha256(m);
}

// Counts from the top bit of the first byte: a digest starting 00 00 1F gives 8 + 8 + 3 = 19.
unsigned leading_zero_bits(const Digest& h) {
  unsigned bits = 0;
  for (std::uint8_t b : h) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    return bits + static_cast<unsigned>(std::countl_zero(b));
  }
  return bits;
}

std::optional<std::uint64_t> solve_pow(const WorkChallenge& challenge, unsigned difficulty) {
  // Counters [0, 2^64 - 1) first, then the last value on its own.
  auto found = solve_pow_range(challenge, difficulty, 0, ~std::uint64_t{0});
  if (found) return found;
  // There are 2^64 counters, one more than a 64-bit count can hold, so the last one needs its own
  // call.
  return solve_pow_range(challenge, difficulty, ~std::uint64_t{0}, 1);
}

Result<Bytes> build_request(Op op, const Token& token, ByteView blob, const RelayKey* key, unsigned difficulty,
                            std::uint64_t now, const ByteArray<8>& nonce, PowOptions pow) {
  // A blob passed with an op that carries no body is dropped here, so the hash and the encoded
  // payload agree.
  ByteView body = carries_body(op) ? blob : ByteView{};
  Digest bh = blob_hash(op, body);
  RelayHeader h;
  h.token = token;
  h.timestamp = now;
  h.nonce = nonce;
  const WorkChallenge challenge = work_challenge(op, token, now, nonce, bh);
  auto counter = pow.threads == 1 ? solve_pow(challenge, difficulty) : solve_pow_parallel(challenge, difficulty, pow);
  if (!counter) return fail(std::string(kErrCouldNotSolve));
  h.counter = *counter;
  if (key != nullptr) h.capability = capability_tag(*key, op, h, bh);
  return encode_request(h, body);
}

}  // namespace quorlan::relay
