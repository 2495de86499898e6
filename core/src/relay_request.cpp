// Relay request codecs.
//
// request payload = token(32) timestamp(u64be) nonce(8) counter(u64be) capability(32) blob(*)
// mac message     = label(27) op(1) token(32) timestamp(u64be) nonce(8) counter(u64be) blob_hash(32)
// blob list       = count(u32be) { length(u32be) bytes(length) }*count
#include "quorlan/relay_request.h"

#include "quorlan/labels.h"
#include "quorlan/reader.h"

namespace quorlan::relay {

// Converts requests, blob lists, watch bodies and token lists between structures and bytes, and
// derives the digests that bind a request together. The capability tag and the request id both
// come from mac_message under different labels, over a header whose counter is already set and a
// digest from blob_hash. Token lists travel as blob lists, so they inherit that format and its
// tolerance of truncated input. The functions keep no state.
std::uint8_t request_kind(Op op) {
  switch (op) {
    case Op::Deposit: return 10;
    case Op::Pull: return 11;
    case Op::Peek: return 15;
    case Op::Watch: return 16;
  }
  return 0;
}

// Must mirror request_kind; a number outside these four gives nullopt, including the 0 that
// request_kind returns when nothing matches.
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
  append(out, h.token.bytes());
  put_u64be(out, h.timestamp);
  append(out, h.nonce);
  put_u64be(out, h.counter);
  append(out, h.capability);
  append(out, blob);
  return out;
}

std::optional<ParsedRequest> parse_request(ByteView payload) {
  // Guards the unchecked dereferences below, which together consume 88 bytes; whatever follows
  // becomes the blob.
  if (payload.size() < kRelayHeaderSize) return std::nullopt;
  Reader r(payload);
  ParsedRequest p;
  p.header.token = Token(*r.array<32>());
  p.header.timestamp = *r.u64be();
  p.header.nonce = *r.array<8>();
  p.header.counter = *r.u64be();
  p.header.capability = *r.array<32>();
  p.blob = r.rest();
  return p;
}

Digest blob_hash(Op op, ByteView blob) { return carries_body(op) ? sha256(blob) : sha256({}); }

// The reserve matches the fields after the label: 1 + 32 + 8 + 8 + 8 + 32 = 89. Order and widths
// are part of the result, so a change here alters both tags and ids.
static Bytes mac_message(std::string_view label, Op op, const RelayHeader& h, const Digest& bh) {
  Bytes m;
  m.reserve(label.size() + 89);
  append(m, label);
  m.push_back(static_cast<std::uint8_t>(op));
  append(m, h.token.bytes());
  put_u64be(m, h.timestamp);
  append(m, h.nonce);
  put_u64be(m, h.counter);
  append(m, bh);
  return m;
}

Digest capability_tag(const RelayKey& key, Op op, const RelayHeader& h, const Digest& bh) {
  return hmac_sha256(key.view(), mac_message(labels::kRelayCapability, op, h, bh));
}

RequestId request_id(Op op, const RelayHeader& h, const Digest& bh) {
  return RequestId(sha256(mac_message(labels::kRelayRequestId, op, h, bh)));
}

// The count is the caller's and is not compared with blobs.size(), so a list can announce more
// entries than it carries.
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

// Keeps the complete entries before the first one cut short, and leaves the announced number in
// declared so that the gap is visible. A payload under 4 bytes returns before either is set.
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

Bytes encode_watch_body(std::uint32_t wait, std::span<const Token> tokens) {
  Bytes out;
  out.reserve(4 + 32 * tokens.size());
  put_u32be(out, wait);
  for (const Token& t : tokens) append(out, t.bytes());
  return out;
}

std::optional<WatchBody> parse_watch_body(ByteView body) {
  // The first test keeps size - 4 from wrapping and demands one token; the second ensures the loop
  // below ends exactly at the end of the body. For 100 bytes, 96 / 32 = 3 tokens.
  if (body.size() < 4 + 32 || (body.size() - 4) % 32 != 0 || (body.size() - 4) / 32 > kMaxWatchTokens)
    return std::nullopt;
  Reader r(body);
  WatchBody w;
  w.wait = *r.u32be();
  w.tokens.reserve((body.size() - 4) / 32);
  while (!r.at_end()) w.tokens.emplace_back(*r.array<32>());
  return w;
}

// The views refer to the caller's tokens, which stay alive for the call; each token takes 4 + 32 =
// 36 bytes in the result.
Bytes encode_token_list(std::span<const Token> tokens) {
  std::vector<ByteView> views;
  views.reserve(tokens.size());
  for (const Token& t : tokens) views.emplace_back(t.bytes());
  return encode_blob_list(views);
}

std::vector<Token> parse_token_list(ByteView payload) {
  std::vector<Token> out;
  for (const Bytes& b : parse_blob_list(payload)) {
    // Drops an entry of the wrong size without failing the list, so positions in the result may
    // not match those in the payload.
    if (b.size() != 32) continue;
    out.emplace_back(to_array<32>(b));
  }
  return out;
}

// Times before 1970 share slot 0 with the first hour; 7200 gives slot 2.
std::uint64_t hour_slot(std::int64_t unix_seconds) {
  return unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds) / 3600;
}

std::string token_prefix(const Token& token) { return to_hex(ByteView(token.bytes().data(), 4)); }

}  // namespace quorlan::relay
