// Relay protocol codecs and the relay-side request check.
//
// request payload = token(32) timestamp(u64be) nonce(8) counter(u64be) capability(32) blob(*)
// work challenge  = op(1) token(32) timestamp(u64be) nonce(8) blob_hash(32)            ; 81 bytes
// work hash       = SHA-256("quorlan/v1/pow" || challenge || counter(u64be))
// mac message     = label(27) op(1) token(32) timestamp(u64be) nonce(8) counter(u64be) blob_hash(32)
// blob list       = count(u32be) { length(u32be) bytes(length) }*count
#include "quorlan/relay_proto.h"

#include <bit>
#include <cstring>

#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan::relay {

// Encodes and parses relay requests, blob lists and watch bodies, and decides on the relay side
// whether a request is accepted. A sender uses build_request, which hashes the body, finds a
// counter and then tags the header; the relay runs parse_request and then check_request, which
// recomputes the same values. Both directions go through blob_hash, work_challenge and
// mac_message, so a change to one of these changes what both sides compute. ReplayCache carries
// state from one check to the next in two maps that must stay in step. The remaining functions
// read textual settings and format small values.
std::uint8_t request_kind(Op op) {
  switch (op) {
    case Op::Deposit: return 10;
    case Op::Pull: return 11;
    case Op::Peek: return 15;
    case Op::Watch: return 16;
  }
  // Reached when op matches no case above; op_for_kind maps 0 to nothing, so this value cannot be
  // read back as an op.
  return 0;
}

// Inverse of request_kind: a new op needs a line in both switches with the same number.
std::optional<Op> op_for_kind(std::uint8_t kind) {
  switch (kind) {
    case 10: return Op::Deposit;
    case 11: return Op::Pull;
    case 15: return Op::Peek;
    case 16: return Op::Watch;
    default: return std::nullopt;
  }
}

std::string_view relay_error_name(RelayError e) {
  switch (e) {
    case RelayError::Stale: return "Stale";
    case RelayError::BadCapability: return "BadCapability";
    case RelayError::BadPow: return "BadPow";
    case RelayError::Replay: return "Replay";
  }
  return "";
}

Bytes encode_request(const RelayHeader& h, ByteView blob) {
  Bytes out;
  out.reserve(kRelayHeaderSize + blob.size());
  append(out, h.token);
  put_u64be(out, h.timestamp);
  append(out, h.nonce);
  put_u64be(out, h.counter);
  append(out, h.capability);
  append(out, blob);
  return out;
}

std::optional<ParsedRequest> parse_request(ByteView payload) {
  // This one test covers the fixed fields, 32 + 8 + 8 + 8 + 32 = 88 bytes, which is why the reads
  // below dereference their results unchecked. A payload of just the header is accepted and has an
  // empty blob.
  if (payload.size() < kRelayHeaderSize) return std::nullopt;
  Reader r(payload);
  ParsedRequest p;
  p.header.token = *r.array<32>();
  p.header.timestamp = *r.u64be();
  p.header.nonce = *r.array<8>();
  p.header.counter = *r.u64be();
  p.header.capability = *r.array<32>();
  p.blob = r.rest();
  return p;
}

static bool carries_body(Op op) { return op == Op::Deposit || op == Op::Watch; }

// Ops without a body hash empty input whatever blob is passed, so both sides get the same digest
// for them.
Digest blob_hash(Op op, ByteView blob) { return carries_body(op) ? sha256(blob) : sha256({}); }

WorkChallenge work_challenge(Op op, const Token& token, std::uint64_t timestamp, const ByteArray<8>& nonce,
                             const Digest& bh) {
  // Each field has a fixed width, so no separators are needed: 1 + 32 + 8 + 8 + 32 = 81 bytes.
  // Since the op and the body hash are included, changing either one calls for a new counter
  // search.
  WorkChallenge c{};
  std::uint8_t* p = c.data();
  *p++ = static_cast<std::uint8_t>(op);
  std::memcpy(p, token.data(), 32);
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

// Stops at the first nonzero byte and adds its own leading zeros: 00 1F gives 8 + 3 = 11. A digest
// of zeros falls out of the loop with its full bit length.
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
  // The start value is the highest counter and the count is 1; a single call for the whole space
  // would need a count of 2^64, which does not fit in 64 bits.
  return solve_pow_range(challenge, difficulty, ~std::uint64_t{0}, 1);
}

// Shared by the capability tag and the request id; the label alone keeps the two inputs apart. The
// 89 reserved bytes are 1 + 32 + 8 + 8 + 8 + 32. The header's capability is left out because the
// tag is computed from this message, and the counter must be final before the call.
static Bytes mac_message(std::string_view label, Op op, const RelayHeader& h, const Digest& bh) {
  Bytes m;
  m.reserve(label.size() + 89);
  append(m, label);
  m.push_back(static_cast<std::uint8_t>(op));
  append(m, h.token);
  put_u64be(m, h.timestamp);
  append(m, h.nonce);
  put_u64be(m, h.counter);
  append(m, bh);
  return m;
}

Digest capability_tag(const RelayKey& key, Op op, const RelayHeader& h, const Digest& bh) {
  return hmac_sha256(key.view(), mac_message(labels::kRelayCapability, op, h, bh));
}

// The capability field does not enter the id, so requests that differ only there share one id.
RequestId request_id(Op op, const RelayHeader& h, const Digest& bh) {
  return sha256(mac_message(labels::kRelayRequestId, op, h, bh));
}

Result<Bytes> build_request(Op op, const Token& token, ByteView blob, const RelayKey* key, unsigned difficulty,
                            std::uint64_t now, const ByteArray<8>& nonce, PowOptions pow) {
  ByteView body = carries_body(op) ? blob : ByteView{};
  Digest bh = blob_hash(op, body);
  RelayHeader h;
  h.token = token;
  h.timestamp = now;
  h.nonce = nonce;
  const WorkChallenge challenge = work_challenge(op, token, now, nonce, bh);
  // Exactly one thread takes the sequential search; any other setting, 0 included, goes to the
  // parallel one.
  auto counter = pow.threads == 1 ? solve_pow(challenge, difficulty) : solve_pow_parallel(challenge, difficulty, pow);
  if (!counter) return fail(std::string(kErrCouldNotSolve));
  h.counter = *counter;
  if (key != nullptr) h.capability = capability_tag(*key, op, h, bh);
  return encode_request(h, body);
}

// Subtracts the smaller from the larger, since an unsigned difference taken the other way would
// wrap to a huge value.
static std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Trims both ends of by_time_, so entries far in the future go as well as old ones, for instance
// after the clock steps back. With a retention of 100 and now at 1000, buckets 850 and 1150 are
// dropped while 900 and 1100 stay, as the limit itself is kept.
void ReplayCache::purge(std::uint64_t now) {
  // Which entries are dropped depends only on `now`, so one pass per distinct clock value is enough.
  if (last_purge_ == now) return;
  last_purge_ = now;
  auto drop = [&](auto bucket) {
    for (const RequestId& id : bucket->second) {
      // An id inserted again under another timestamp is listed in two buckets, while entries_
      // holds just the latest time. The comparison stops the outdated bucket from erasing the
      // newer entry.
      if (auto it = entries_.find(id); it != entries_.end() && it->second == bucket->first) entries_.erase(it);
    }
    by_time_.erase(bucket);
  };
  while (!by_time_.empty() && distance(by_time_.begin()->first, now) > kReplayRetention &&
         by_time_.begin()->first < now)
    drop(by_time_.begin());
  while (!by_time_.empty() && distance(std::prev(by_time_.end())->first, now) > kReplayRetention &&
         std::prev(by_time_.end())->first > now)
    drop(std::prev(by_time_.end()));
}

// Both maps are written here: entries_ answers lookups by id, and by_time_ lets purge find expired
// ids without scanning them all.
void ReplayCache::insert(const RequestId& id, std::uint64_t timestamp) {
  entries_[id] = timestamp;
  by_time_[timestamp].push_back(id);
}

// Returns nullopt for an accepted request, otherwise the first check that failed. The cache is
// touched only after the time, capability and work checks pass, so a request refused by those
// leaves no entry behind.
std::optional<RelayError> check_request(Op op, const ParsedRequest& req, const CheckPolicy& policy,
                                        ReplayCache& cache) {
  const RelayHeader& h = req.header;
  // Applies to clocks that run ahead as well as behind; a difference of exactly kFreshnessWindow
  // still passes.
  if (distance(h.timestamp, policy.now) > kFreshnessWindow) return RelayError::Stale;
  Digest bh = blob_hash(op, req.blob);
  if (policy.key != nullptr) {
    Digest expected = capability_tag(*policy.key, op, h, bh);
    if (!ct_equal(expected, h.capability)) return RelayError::BadCapability;
  }
  // The work is recomputed from the header fields and the body hash. A difficulty of 0 accepts any
  // hash, because no bit count is below it.
  if (leading_zero_bits(work_hash(work_challenge(op, h.token, h.timestamp, h.nonce, bh), h.counter)) <
      policy.difficulty)
    return RelayError::BadPow;
  cache.purge(policy.now);
  RequestId id = request_id(op, h, bh);
  // The lookup has to come before the insert, or each request would find its own id and be
  // refused.
  if (cache.contains(id)) return RelayError::Replay;
  cache.insert(id, h.timestamp);
  return std::nullopt;
}

// The first pass sizes the buffer: blobs of 3 and 5 bytes need 4 + (4 + 3) + (4 + 5) = 20 bytes.
// declared_count is written as given and may differ from the number of blobs that follow.
template <typename Blob>
static Bytes encode_list(std::span<const Blob> blobs, std::uint32_t declared_count) {
  std::size_t total = 4;
  for (const auto& b : blobs) total += 4 + b.size();
  Bytes out;
  out.reserve(total);
  put_u32be(out, declared_count);
  for (const auto& b : blobs) {
    put_u32be(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Bytes encode_blob_list(std::span<const Bytes> blobs) {
  return encode_list(blobs, static_cast<std::uint32_t>(blobs.size()));
}
Bytes encode_blob_list(std::span<const ByteView> blobs) {
  return encode_list(blobs, static_cast<std::uint32_t>(blobs.size()));
}
Bytes encode_blob_list(std::span<const ByteView> blobs, std::uint32_t declared_count) {
  return encode_list(blobs, declared_count);
}

// Truncated input is not an error: parsing stops at the first incomplete entry and keeps the whole
// ones before it. A payload that declares 3 but holds two complete blobs yields declared 3 and two
// blobs, so callers can compare them. No space is reserved from the declared count.
BlobList parse_counted_blob_list(ByteView payload) {
  BlobList out;
  Reader r(payload);
  auto count = r.u32be();
  if (!count) return out;
  out.declared = *count;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto len = r.u32be();
    if (!len) break;
    auto body = r.bytes(*len);
    if (!body) break;
    out.blobs.emplace_back(body->begin(), body->end());
  }
  return out;
}

std::vector<Bytes> parse_blob_list(ByteView payload) { return parse_counted_blob_list(payload).blobs; }

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
static char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and no bounds are checked, so the text must be validated first.
  // C3 A9 has length 2 and decodes to (3 << 6) | 29 hex = E9 hex.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// A wrong character count is the one failure that sets warn_length; an absent value, invalid UTF-8
// or 64 characters that are not hexadecimal return without a key and without setting it.
RelayKeySetting read_relay_key(std::optional<std::string_view> value) {
  RelayKeySetting out;
  if (!value || !is_valid_utf8(as_bytes(*value))) return out;
  std::string_view s = trim_white_space(*value);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_code_point(s, i);
    ++chars;
  }
  if (chars != 64) {
    out.warn_length = true;
    return out;
  }
  if (s.size() != 64) return out;  // some character is not ASCII, so not hexadecimal
  auto bytes = from_hex(s);
  if (!bytes) return out;
  out.key.emplace(ByteView(*bytes));
  // Must follow the emplace, which reads these bytes to build the key.
  secure_wipe(bytes->data(), bytes->size());
  return out;
}

static std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow. With max 255, "256" reaches v = 25 and d =
    // 6, and 25 > (255 - 6) / 10 = 24 refuses it; "255" passes because 25 is not above 25.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Text that does not parse or exceeds 255 falls back to the default, while an explicit 0 is kept.
unsigned read_relay_pow(std::optional<std::string_view> value) {
  if (!value) return kDefaultDifficulty;
  auto v = parse_unsigned(*value, 255);
  return v ? static_cast<unsigned>(*v) : kDefaultDifficulty;
}

std::uint64_t read_relay_ttl(std::optional<std::string_view> value) {
  if (!value) return kDefaultTtl;
  return parse_unsigned(*value, ~std::uint64_t{0}).value_or(kDefaultTtl);
}

// Negative times go to slot 0, since the cast would turn them into huge slots; 3599 is in slot 0
// and 3600 in slot 1.
std::uint64_t hour_slot(std::int64_t unix_seconds) {
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / 3600;
}

std::string token_prefix(const Token& token) { return to_hex(ByteView(token.data(), 4)); }

}  // namespace quorlan::relay

namespace quorlan::relay {

// No token count is written; parse_watch_body derives it from the length.
Bytes encode_watch_body(std::uint32_t wait, std::span<const Token> tokens) {
  Bytes out;
  out.reserve(4 + 32 * tokens.size());
  put_u32be(out, wait);
  for (const Token& t : tokens) append(out, t);
  return out;
}

std::optional<WatchBody> parse_watch_body(ByteView body) {
  // The minimum is tested first so that size - 4 cannot wrap. At least one token is required: 68
  // bytes hold two, 70 are refused.
  if (body.size() < 4 + 32 || (body.size() - 4) % 32 != 0 || (body.size() - 4) / 32 > kMaxWatchTokens)
    return std::nullopt;
  Reader r(body);
  WatchBody w;
  w.wait = *r.u32be();
  w.tokens.reserve((body.size() - 4) / 32);
  while (!r.at_end()) w.tokens.push_back(*r.array<32>());
  return w;
}

Bytes encode_token_list(std::span<const Token> tokens) {
  std::vector<ByteView> views(tokens.begin(), tokens.end());
  return encode_blob_list(views);
}

std::vector<Token> parse_token_list(ByteView payload) {
  std::vector<Token> out;
  for (const Bytes& b : parse_blob_list(payload)) {
    // Entries of another length are skipped, so the result can be shorter than the list.
    if (b.size() != 32) continue;
    Token t;
    std::copy(b.begin(), b.end(), t.begin());
    out.push_back(t);
  }
  return out;
}

}  // namespace quorlan::relay
