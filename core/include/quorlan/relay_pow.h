// The relay's proof of work: the challenge a request is bound to, the search for a counter, and
// the building of a complete request with its solved counter. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorlan/bytes.h"
#include "quorlan/relay_request.h"
#include "quorlan/result.h"

namespace quorlan::relay {

// The error of build_request when no counter solves the challenge.
inline constexpr std::string_view kErrCouldNotSolve = "could not solve proof of work";

using WorkChallenge = ByteArray<81>;
// op(1) || token(32) || timestamp(8) || nonce(8) || blob hash(32).
WorkChallenge work_challenge(Op op, const Token& token, std::uint64_t timestamp, const ByteArray<8>& nonce,
                             const Digest& blob_hash);
// SHA-256("quorlan/v1/pow" || challenge || counter as 8 big-endian bytes).
Digest work_hash(const WorkChallenge& challenge, std::uint64_t counter);
// Leading zero bits of a hash read as a 256-bit big-endian number (256 for all zeros).
unsigned leading_zero_bits(const Digest& h);
// The first counter from 0 upwards whose work hash has at least `difficulty` leading zero bits;
// nullopt only when the whole 64-bit range fails. One SHA-256 compression per attempt.
std::optional<std::uint64_t> solve_pow(const WorkChallenge& challenge, unsigned difficulty);
// The same search over counters [first, first + count); for benchmarks. Returns the attempts made
// through `attempts` when not null.
std::optional<std::uint64_t> solve_pow_range(const WorkChallenge& challenge, unsigned difficulty, std::uint64_t first,
                                             std::uint64_t count, std::uint64_t* attempts = nullptr);

// The same first counter as solve_pow, found by `threads` threads (0: one per core) that take
// consecutive chunks of the counter range: a chunk is searched whole once begun, and no chunk is
// begun above the lowest counter found so far, so the lowest valid counter is the one returned.
// `worker_start`, when set, runs first on each thread the search starts (e.g. to lower its
// priority); the calling thread takes part in the search.
struct PowOptions {
  unsigned threads = 1;
  void (*worker_start)() = nullptr;
};
std::optional<std::uint64_t> solve_pow_parallel(const WorkChallenge& challenge, unsigned difficulty,
                                                PowOptions options);

// A complete request payload for `op`: header with a solved counter and, when a key is given,
// the capability tag, followed by the blob (deposit only). Explicit time and nonce.
// A watch carries its body (encode_watch_body) as `blob`; pull and peek send none.
Result<Bytes> build_request(Op op, const Token& token, ByteView blob, const RelayKey* key, unsigned difficulty,
                            std::uint64_t now, const ByteArray<8>& nonce, PowOptions pow = {});

}  // namespace quorlan::relay
