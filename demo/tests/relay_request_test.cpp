// What every relay back end answers and logs before its store is asked: one table of requests
// through the shared reading and checking, with the reply frames and log lines of each outcome.
#include "relay/request.h"

#include <gtest/gtest.h>

#include <functional>

#include "quorlan/framing.h"
#include "quorlan/relay_pow.h"

namespace quorlan::relay {
namespace {

using relay::Op;

// Serves both as the default stamp in the requests and as the clock handed to check, so the
// distance between them is exact and no case depends on real time.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr ByteArray<8> kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

// All 32 bytes are equal, so the shortened token in a log line is easy to predict: tok(0xab) shows
// as abababab….
relay::Token tok(std::uint8_t v) {
  ByteArray<32> t;
  t.fill(v);
  return relay::Token(t);
}

// The defaults give a request stamped as asked, with no capability, no work and a 6-byte blob. The
// result of build_request is dereferenced unchecked, so arguments must be ones it can build from.
Bytes request(Op op, std::uint64_t ts, unsigned difficulty = 0, const relay::RelayKey* key = nullptr,
              ByteView blob = as_bytes("sealed")) {
  return *relay::build_request(op, tok(0xab), blob, key, difficulty, ts, kNonce);
}

std::string text_of(const RelayReply& r) { return std::string(r.payload.begin(), r.payload.end()); }

TEST(RelayRequest, EveryRefusalWithItsReplyAndLogLine) {
  const relay::RelayKey key(tok(0x42).bytes()), other(tok(0x43).bytes());
  RelayServerConfig open_relay;
  open_relay.difficulty = 0;
  RelayServerConfig gated;
  gated.difficulty = 0;
  gated.key = key.copy();
  RelayServerConfig hard;
  hard.difficulty = 30;  // a counter solved for 0 bits practically never has 30

  struct Case {
    const char* name;
    std::uint8_t kind;
    // Called inside the loop. The lambdas that capture do so by reference, so both keys must
    // outlive the table.
    std::function<Bytes()> payload;
    const RelayServerConfig* config;
    std::string reply;  // empty: the request passes
    // Compared only for refusals, where empty means that nothing is logged.
    std::string log;
  };
  // The time window is pinned from both sides: a stamp 300 seconds old passes, while 301 seconds
  // old or 301 seconds ahead is Stale. The kinds that get through are 10 for deposit, 11 for pull
  // and 15 for peek.
  const Case cases[] = {
      {"unknown kind", 12, [] { return request(Op::Deposit, kNow); }, &open_relay, "unknown", ""},
      {"a watch through the request path", 16, [] { return request(Op::Watch, kNow); }, &open_relay, "unknown", ""},
      {"shorter than the header", 10, [] { return Bytes(87, 0); }, &open_relay, "malformed", ""},
      {"deposit", 10, [] { return request(Op::Deposit, kNow); }, &open_relay, "", ""},
      {"pull at the edge of the window", 11, [] { return request(Op::Pull, kNow - 300); }, &open_relay, "", ""},
      {"stale deposit", 10, [] { return request(Op::Deposit, kNow - 301); }, &open_relay, "Stale",
       "[relay] deposit rejected: Stale"},
      {"stale pull from the future", 11, [] { return request(Op::Pull, kNow + 301); }, &open_relay, "Stale",
       "[relay] pull rejected: Stale"},
      {"stale peek is not logged", 15, [] { return request(Op::Peek, kNow - 400); }, &open_relay, "Stale", ""},
      {"no capability on a gated relay", 10, [] { return request(Op::Deposit, kNow); }, &gated, "BadCapability",
       "[relay] deposit rejected: BadCapability"},
      {"another key's capability", 11, [&] { return request(Op::Pull, kNow, 0, &other); }, &gated, "BadCapability",
       "[relay] pull rejected: BadCapability"},
      {"the relay's key", 15, [&] { return request(Op::Peek, kNow, 0, &key); }, &gated, "", ""},
      {"too little work", 10, [] { return request(Op::Deposit, kNow); }, &hard, "BadPow",
       "[relay] deposit rejected: BadPow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a local because the parsed request looks into these bytes until the last check.
    const Bytes payload = c.payload();
    // A new cache for each case; a shared one would break the size check of 1 below.
    relay::ReplayCache cache;
    std::optional<RelayReply> refused;
    auto read = read_request(c.kind, payload);
    // Reading alone can refuse, as for an unknown kind or a malformed payload; check then never
    // runs and the cache stays untouched.
    if (auto* r = std::get_if<RelayReply>(&read)) {
      refused = *r;
    } else {
      const Request& req = std::get<Request>(read);
      EXPECT_EQ(relay::request_kind(req.op), c.kind);
      refused = check(req.op, req.parsed, *c.config, kNow, cache);
      if (!refused) {
        // Accepted once: the same request again is a replay.
        EXPECT_EQ(cache.size(), 1u);
        // Same request, clock and cache, so only the entry left by the first check can turn
        // acceptance into refusal.
        auto again = check(req.op, req.parsed, *c.config, kNow, cache);
        ASSERT_TRUE(again);
        EXPECT_EQ(text_of(*again), "Replay");
        EXPECT_EQ(again->log, rejected_log(req.op, "Replay"));
      }
    }
    // Accepted cases must leave the loop body here, since the assertion below demands a refusal
    // and would end the whole test.
    if (c.reply.empty()) {
      EXPECT_FALSE(refused) << (refused ? text_of(*refused) : "");
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, frame_kind::kRelayRejected);
    EXPECT_EQ(text_of(*refused), c.reply);
    EXPECT_EQ(refused->log, c.log);
  }
}

TEST(RelayRequest, WatchesAndTheAnswersOfRequestsThatWentThrough) {
  RelayServerConfig config;
  config.difficulty = 0;
  const relay::Token watched[] = {tok(1), tok(2)};
  const Bytes body = relay::encode_watch_body(30, watched);
  // The watch body travels in the place where a deposit carries its blob.
  const Bytes payload = request(Op::Watch, kNow, 0, nullptr, body);  // what the parsed request looks into
  auto read = read_watch(payload);
  ASSERT_TRUE(std::holds_alternative<WatchRequest>(read));
  const WatchRequest& w = std::get<WatchRequest>(read);
  EXPECT_EQ(w.body.wait, 30u);
  EXPECT_EQ(w.body.tokens, std::vector<relay::Token>(std::begin(watched), std::end(watched)));
  relay::ReplayCache cache;
  // No refusal means accepted, and this also records the request, which makes the identical call
  // after it a replay.
  EXPECT_FALSE(check(Op::Watch, w.parsed, config, kNow, cache));
  auto replay = check(Op::Watch, w.parsed, config, kNow, cache);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->log, "[relay] watch rejected: Replay");
  // The first has a sound header with 35 zero bytes as its body, the second is too short even for
  // the header. Both get the same answer.
  for (const Bytes& bad : {request(Op::Watch, kNow, 0, nullptr, Bytes(35, 0)), Bytes(20, 0)}) {
    auto refused = read_watch(bad);
    ASSERT_TRUE(std::holds_alternative<RelayReply>(refused));
    EXPECT_EQ(text_of(std::get<RelayReply>(refused)), "malformed");
  }

  EXPECT_EQ(rejected(Op::Deposit, kRejectFull).log, "[relay] deposit rejected: Full");
  EXPECT_EQ(rejected(Op::Watch, kRejectUnavailable).log, "[relay] watch rejected: Unavailable");
  // The 6 is the blob size, which appears only in the log line; the reply itself carries no
  // payload.
  const RelayReply ack = acknowledged(tok(0xab), 6);
  EXPECT_EQ(ack.kind, frame_kind::kRelayAck);
  EXPECT_TRUE(ack.payload.empty());
  EXPECT_EQ(ack.log, "[relay] deposit under abababab… (6 opaque bytes)");
  // The third argument is empty, yet the line reports 2, so the count logged comes from the last
  // argument. Only the pull line says burned.
  EXPECT_EQ(blobs(Op::Pull, tok(0xab), {}, 2).log, "[relay] pull abababab… → 2 message(s), burned");
  EXPECT_EQ(blobs(Op::Peek, tok(0xab), {}, 0).log, "[relay] peek abababab… → 0 record(s)");
}

}  // namespace
}  // namespace quorlan::relay
