// Fuzz entry: the relay's request parse and check, with a fixed clock and a fresh replay cache.
//
// Input: kind(1) flags(1) then
//   flags bit 0x20 clear: the rest is the request payload as received.
//     bit 0x01: the relay is gated by a fixed key; bit 0x02: the target writes the correct
//     capability tag into the header (so the later steps run); bits 2..4: difficulty 0..7.
//   flags bit 0x20 set: delta(1, signed seconds * 3) token(32) nonce(8) then the blob; the target
//     builds a request with build_request (difficulty from bits 2..4); the relay must accept it
//     whenever the timestamp is inside the window. A watch (kind 16) carries its blob as a
//     deposit does; its body parses exactly when it is a whole token list.
// Invariants: the header parse succeeds exactly from 88 bytes on and re-encodes to the payload;
// Stale exactly outside the 300-second window; an accepted request is refused as Replay the
// second time, and nothing else is recorded.
#include "quorlan/relay_request.h"
#include "common/input.h"
#include "quorlan/relay_pow.h"
#include "quorlan/relay_replay.h"
#include "quorlan/relay_settings.h"

using namespace quorlan;
using namespace quorlan::fuzz;

namespace {

constexpr std::uint64_t kRelayNow = 1'800'000'000;

const relay::RelayKey& relay_key() {
  static const relay::RelayKey k{ByteView(pattern(0x5A, 32))};
  return k;
}

void check_twice(relay::Op op, const relay::ParsedRequest& req, const relay::CheckPolicy& policy, bool must_accept) {
  relay::ReplayCache cache;
  auto first = relay::check_request(op, req, policy, cache);
  const std::uint64_t ts = req.header.timestamp;
  const bool stale = (ts > kRelayNow ? ts - kRelayNow : kRelayNow - ts) > relay::kFreshnessWindow;
  FUZZ_CHECK(stale == (first == relay::RelayError::Stale));
  if (must_accept) FUZZ_CHECK(!first);
  if (first) {
    FUZZ_CHECK(cache.size() == 0);
    if (*first == relay::RelayError::BadCapability) FUZZ_CHECK(policy.key != nullptr);
    FUZZ_CHECK(*first != relay::RelayError::Replay);
    return;
  }
  FUZZ_CHECK(cache.size() == 1);
  FUZZ_CHECK(relay::check_request(op, req, policy, cache) == relay::RelayError::Replay);
  FUZZ_CHECK(cache.size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t kind = in.u8();
  const std::uint8_t flags = in.u8();
  const unsigned difficulty = (flags >> 2) & 7;
  auto op = relay::op_for_kind(kind);
  if (op) FUZZ_CHECK(relay::request_kind(*op) == kind);
  const relay::Op use = op.value_or(relay::Op::Deposit);
  const bool keyed = (flags & 0x01) != 0;
  relay::CheckPolicy policy{kRelayNow, difficulty, keyed ? &relay_key() : nullptr};

  if (flags & 0x20) {
    const auto delta = static_cast<std::int64_t>(static_cast<std::int8_t>(in.u8())) * 3;
    ByteView t = in.bytes(32), n = in.bytes(8);
    ByteArray<32> token_bytes{};
    ByteArray<8> nonce{};
    std::copy(t.begin(), t.end(), token_bytes.begin());
    const relay::Token token(token_bytes);
    std::copy(n.begin(), n.end(), nonce.begin());
    ByteView blob = in.rest();
    auto payload = relay::build_request(use, token, blob, policy.key, difficulty, kRelayNow + delta, nonce);
    FUZZ_CHECK(payload);
    auto req = relay::parse_request(*payload);
    FUZZ_CHECK(req);
    FUZZ_CHECK(req->header.token == token && req->header.nonce == nonce);
    const bool carries = use == relay::Op::Deposit || use == relay::Op::Watch;
    FUZZ_CHECK(req->blob.size() == (carries ? blob.size() : 0));
    check_twice(use, *req, policy, /*must_accept=*/delta >= -300 && delta <= 300);
    return 0;
  }

  ByteView payload = in.rest();
  auto req = relay::parse_request(payload);
  FUZZ_CHECK(req.has_value() == (payload.size() >= relay::kRelayHeaderSize));
  if (!req) return 0;
  if (use == relay::Op::Watch) {
    // A watch body is a wait and a whole list of 1 to 1024 tokens, and re-encodes to itself.
    const std::size_t n = req->blob.size();
    auto body = relay::parse_watch_body(req->blob);
    FUZZ_CHECK(body.has_value() == (n >= 36 && (n - 4) % 32 == 0 && (n - 4) / 32 <= relay::kMaxWatchTokens));
    if (body) {
      Bytes again = relay::encode_watch_body(body->wait, body->tokens);
      FUZZ_CHECK(std::equal(again.begin(), again.end(), req->blob.begin(), req->blob.end()));
    }
  }
  FUZZ_CHECK(relay::encode_request(req->header, req->blob) == Bytes(payload.begin(), payload.end()));
  if (keyed && (flags & 0x02)) {
    req->header.capability = relay::capability_tag(relay_key(), use, req->header, relay::blob_hash(use, req->blob));
  }
  check_twice(use, *req, policy, /*must_accept=*/false);
  (void)relay::token_prefix(req->header.token);
  return 0;
}
