// The relay wire protocol: request header, work challenge and proof of work, capability tag,
// request id, the relay-side request check with its replay cache, blob lists, the readers of the
// relay environment variables and the hour slot. Pure functions; a ReplayCache is not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/digest_map.h"
#include "quorlan/result.h"
#include "quorlan/secret.h"

namespace quorlan::relay {

inline constexpr std::size_t kRelayHeaderSize = 88;
inline constexpr std::size_t kMaxBlobSize = 65536 - kRelayHeaderSize;  // 65448
inline constexpr std::uint64_t kFreshnessWindow = 300;
inline constexpr std::uint64_t kReplayRetention = kFreshnessWindow + 1;
inline constexpr unsigned kDefaultDifficulty = 20;
inline constexpr std::uint64_t kDefaultTtl = 1209600;  // 14 days

inline constexpr std::string_view kRelayKeyWarning = "relay key must be 64 hex chars (32 bytes); ignoring.";
inline constexpr std::string_view kErrCouldNotSolve = "could not solve proof of work";
inline constexpr std::string_view kRejectMalformed = "malformed";
inline constexpr std::string_view kRejectUnknown = "unknown";

using Token = ByteArray<32>;
using RelayKey = RoleKey<struct RelayKeyRole>;
using RequestId = ByteArray<32>;

// Watch: waits on a connection until one of the listed tokens holds a blob (see
// docs/relay-watch.md). Its body is bound into the proof of work as a deposit's blob is.
enum class Op : std::uint8_t { Deposit = 1, Pull = 2, Peek = 3, Watch = 4 };

// The request frame kind of an operation (10, 11, 15, 16), and back (nullopt for any other kind).
std::uint8_t request_kind(Op op);
std::optional<Op> op_for_kind(std::uint8_t kind);

enum class RelayError { Stale, BadCapability, BadPow, Replay };
std::string_view relay_error_name(RelayError e);

// Request payload: token(32) || timestamp(8) || nonce(8) || counter(8) || capability(32) || blob.
struct RelayHeader {
  Token token{};
  std::uint64_t timestamp = 0;
  ByteArray<8> nonce{};
  std::uint64_t counter = 0;
  Digest capability{};
};

Bytes encode_request(const RelayHeader& h, ByteView blob);

struct ParsedRequest {
  RelayHeader header;
  ByteView blob;  // points into the parsed payload
};
// nullopt when the payload is shorter than the 88-byte header.
std::optional<ParsedRequest> parse_request(ByteView payload);

// SHA-256 of the blob for a deposit and a watch, of the empty string for pull and peek.
Digest blob_hash(Op op, ByteView blob);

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
std::optional<std::uint64_t> solve_pow_range(const WorkChallenge& challenge, unsigned difficulty,
                                             std::uint64_t first, std::uint64_t count,
                                             std::uint64_t* attempts = nullptr);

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

// HMAC-SHA256(key, "quorlan/v1/relay-capability" || op || token || ts || nonce || counter || blob hash).
Digest capability_tag(const RelayKey& key, Op op, const RelayHeader& h, const Digest& blob_hash);
// SHA-256("quorlan/v1/relay-request-id" || op || token || ts || nonce || counter || blob hash).
RequestId request_id(Op op, const RelayHeader& h, const Digest& blob_hash);

// A complete request payload for `op`: header with a solved counter and, when a key is given,
// the capability tag, followed by the blob (deposit only). Explicit time and nonce.
// A watch carries its body (encode_watch_body) as `blob`; pull and peek send none.
Result<Bytes> build_request(Op op, const Token& token, ByteView blob, const RelayKey* key, unsigned difficulty,
                            std::uint64_t now, const ByteArray<8>& nonce, PowOptions pow = {});

// The watch body after the header: wait in seconds (u32be) || 1 to kMaxWatchTokens tokens.
// The relay waits at most kMaxWatchSeconds whatever the request asks.
inline constexpr std::size_t kMaxWatchTokens = 1024;
inline constexpr std::uint32_t kMaxWatchSeconds = 300;
struct WatchBody {
  std::uint32_t wait = 0;  // as sent
  std::vector<Token> tokens;
};
Bytes encode_watch_body(std::uint32_t wait, std::span<const Token> tokens);
// nullopt unless the body is exactly 4 + 32·n bytes with 1 <= n <= kMaxWatchTokens.
std::optional<WatchBody> parse_watch_body(ByteView body);
// The watch reply: a blob list whose items are 32-byte tokens; items of another size are skipped.
Bytes encode_token_list(std::span<const Token> tokens);
std::vector<Token> parse_token_list(ByteView payload);

// Recently accepted request ids with their request timestamps.
class ReplayCache {
 public:
  // Drops entries whose timestamp is more than 301 seconds away from `now`.
  void purge(std::uint64_t now);
  bool contains(const RequestId& id) const { return entries_.contains(id); }
  void insert(const RequestId& id, std::uint64_t timestamp);
  std::size_t size() const { return entries_.size(); }

 private:
  DigestMap<std::uint64_t> entries_;
  // The ids by timestamp, so that a purge visits only what it drops.
  std::map<std::uint64_t, std::vector<RequestId>> by_time_;
  std::optional<std::uint64_t> last_purge_;
};

struct CheckPolicy {
  std::uint64_t now = 0;
  unsigned difficulty = kDefaultDifficulty;
  const RelayKey* key = nullptr;  // null on an open relay
};

// The relay's check: Stale, BadCapability (gated relay only), BadPow, Replay, first failure wins.
// An accepted request's id is recorded in `cache`; the cache purge runs only for requests that
// pass the first three steps.
std::optional<RelayError> check_request(Op op, const ParsedRequest& req, const CheckPolicy& policy,
                                        ReplayCache& cache);

// Blob list: u32be count, then per blob u32be length || bytes.
Bytes encode_blob_list(std::span<const Bytes> blobs);
Bytes encode_blob_list(std::span<const ByteView> blobs);
// Lenient: short payload or count 0 is empty; complete entries are taken in order up to count;
// a truncated tail ends the list.
std::vector<Bytes> parse_blob_list(ByteView payload);

// A reply holds what fits in one frame. When the relay has to leave blobs queued, it declares
// as the count every blob still waiting, returned ones included: a lenient reader takes the
// entries present and stops at the end of the payload, and this client learns that more wait.
Bytes encode_blob_list(std::span<const ByteView> blobs, std::uint32_t declared_count);
struct BlobList {
  std::vector<Bytes> blobs;
  std::uint32_t declared = 0;  // the count field (0 for a payload shorter than 4 bytes)
  bool more_waiting() const { return declared > blobs.size(); }
};
BlobList parse_counted_blob_list(ByteView payload);

// QUORLAN_RELAY_KEY, from the variable's raw value (nullopt when unset).
struct RelayKeySetting {
  std::optional<RelayKey> key;
  bool warn_length = false;  // print kRelayKeyWarning
};
RelayKeySetting read_relay_key(std::optional<std::string_view> value);
// QUORLAN_RELAY_POW: 0..255 with an optional '+'; anything else gives 20.
unsigned read_relay_pow(std::optional<std::string_view> value);
// QUORLAN_RELAY_TTL: unsigned 64-bit decimal with an optional '+'; anything else gives 1209600.
std::uint64_t read_relay_ttl(std::optional<std::string_view> value);

// Unix seconds / 3600, 0 before 1970.
std::uint64_t hour_slot(std::int64_t unix_seconds);

// The first 4 bytes of a token in lowercase hex (8 characters), as shown in logs and output.
std::string token_prefix(const Token& token);

}  // namespace quorlan::relay
