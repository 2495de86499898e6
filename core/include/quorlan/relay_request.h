// The relay's request codec: the request header and its operations, the capability tag and the
// request id bound to a request, the watch body, blob lists and token lists. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan/bytes.h"
#include "quorlan/crypto.h"
#include "quorlan/secret.h"

namespace quorlan::relay {

inline constexpr std::size_t kRelayHeaderSize = 88;
inline constexpr std::size_t kMaxBlobSize = 65536 - kRelayHeaderSize;  // 65448
inline constexpr std::uint64_t kFreshnessWindow = 300;

// Reply texts of a request the relay cannot read (also recognised by the client).
inline constexpr std::string_view kRejectMalformed = "malformed";
inline constexpr std::string_view kRejectUnknown = "unknown";

// A public 32-byte value with a role: values of two roles do not convert into each other, and
// bytes become one only by explicit construction.
template <class Role>
class Public32 {
 public:
  Public32() = default;  // all zero
  explicit Public32(const ByteArray<32>& bytes) : bytes_(bytes) {}
  const ByteArray<32>& bytes() const { return bytes_; }
  friend bool operator==(const Public32&, const Public32&) = default;
  friend auto operator<=>(const Public32&, const Public32&) = default;

 private:
  ByteArray<32> bytes_{};
};

// The queue a request names.
using Token = Public32<struct TokenRole>;
// What the replay cache remembers of an accepted request.
using RequestId = Public32<struct RequestIdRole>;
using RelayKey = RoleKey<struct RelayKeyRole>;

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

// Deposits and watches carry a body that the proof of work and the tags are bound to.
inline bool carries_body(Op op) { return op == Op::Deposit || op == Op::Watch; }
// SHA-256 of the blob for a deposit and a watch, of the empty string for pull and peek.
Digest blob_hash(Op op, ByteView blob);

// HMAC-SHA256(key, "quorlan/v1/relay-capability" || op || token || ts || nonce || counter || blob hash).
Digest capability_tag(const RelayKey& key, Op op, const RelayHeader& h, const Digest& blob_hash);
// SHA-256("quorlan/v1/relay-request-id" || op || token || ts || nonce || counter || blob hash).
RequestId request_id(Op op, const RelayHeader& h, const Digest& blob_hash);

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

// Unix seconds / 3600, 0 before 1970.
std::uint64_t hour_slot(std::int64_t unix_seconds);

// The first 4 bytes of a token in lowercase hex (8 characters), as shown in logs and output.
std::string token_prefix(const Token& token);

}  // namespace quorlan::relay
