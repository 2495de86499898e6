#include "quorlan/relay_pow.h"
#include "quorlan/relay_replay.h"
#include "quorlan/relay_request.h"
#include "quorlan/relay_settings.h"

#include <gtest/gtest.h>

#include <type_traits>

#include <map>
#include <random>

#include "quorlan/mailbox.h"

namespace quorlan::relay {
namespace {

Token fill_token(std::uint8_t v) {
  ByteArray<32> t;
  t.fill(v);
  return Token(t);
}

// Tokens and request ids are values of their own: neither converts into the other or from plain
// bytes, so swapping them in a call does not compile.
static_assert(!std::is_convertible_v<Token, RequestId> && !std::is_constructible_v<RequestId, Token>);
static_assert(!std::is_convertible_v<RequestId, Token> && !std::is_constructible_v<Token, RequestId>);
static_assert(!std::is_convertible_v<ByteArray<32>, Token> && std::is_constructible_v<Token, ByteArray<32>>);
static_assert(!std::is_convertible_v<Token, ByteView>);
static_assert(std::is_invocable_v<decltype(&ReplayCache::insert), ReplayCache&, const RequestId&, std::uint64_t>);
static_assert(!std::is_invocable_v<decltype(&ReplayCache::insert), ReplayCache&, const Token&, std::uint64_t>);
static_assert(std::is_invocable_v<decltype(&token_prefix), const Token&>);
static_assert(!std::is_invocable_v<decltype(&token_prefix), const RequestId&>);
static_assert(!std::is_invocable_v<decltype(&token_prefix), const ByteArray<32>&>);

constexpr ByteArray<8> kNonce = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::uint64_t kTs = 1700000000;

std::string hex(ByteView b) { return to_hex(b); }

// Known answers computed with an independent implementation of the layouts (Python hashlib/hmac).
TEST(RelayProto, DerivedValuesMatchKnownAnswers) {
  Bytes blob = {'h', 'e', 'l', 'l', 'o'};
  Digest bh = blob_hash(Op::Deposit, blob);
  WorkChallenge ch = work_challenge(Op::Deposit, fill_token(0x11), kTs, kNonce, bh);
  EXPECT_EQ(hex(work_hash(ch, 0)), "e0c3f972dad9364862b37428f027790bd2f69b6acd974b3375fe602fe828a767");

  auto counter = solve_pow(ch, 12);
  ASSERT_TRUE(counter);
  EXPECT_EQ(*counter, 3789u);
  EXPECT_EQ(hex(work_hash(ch, *counter)), "000e67c9558acc0b4dc156db3f56cbc39631cb667148eaf4585cb4e9efd943bb");

  RelayHeader h{fill_token(0x11), kTs, kNonce, *counter, {}};
  RelayKey key(fill_token(0x42).bytes());
  EXPECT_EQ(hex(capability_tag(key, Op::Deposit, h, bh)),
            "826c593e83380f741cb859d99e9adca05fd7de97e1f8073a348c13bf5749ce41");
  EXPECT_EQ(hex(request_id(Op::Deposit, h, bh).bytes()),
            "01b635eda528a4ff48a7ceef06e231abdbfe31e649872585d41e33ff40477e9a");

  Key32 qs = mailbox::queue_secret("correct horse");
  EXPECT_EQ(hex(mailbox::box_key(qs).view()), "c6c0b12c511d1a98051cba0a035525d0165396e22350a414ab460ca216b6c0b6");
  EXPECT_EQ(hex(mailbox::location_token(qs, 472222).bytes()),
            "fdb94f1b20cc35f68241d8bc6a21cb2cb27dd93b96a1506391b1f2cf40b06205");
}

// The midstate search must agree with the plain hash and take the first qualifying counter.
TEST(RelayProto, PowSearchTakesFirstQualifyingCounter) {
  for (unsigned d : {0u, 1u, 5u, 9u}) {
    WorkChallenge ch =
        work_challenge(Op::Pull, fill_token(static_cast<std::uint8_t>(d)), kTs, kNonce, blob_hash(Op::Pull, {}));
    auto c = solve_pow(ch, d);
    ASSERT_TRUE(c);
    EXPECT_GE(leading_zero_bits(work_hash(ch, *c)), d);
    for (std::uint64_t k = 0; k < *c; ++k) ASSERT_LT(leading_zero_bits(work_hash(ch, k)), d) << d << " " << k;
  }
  // A range without a solution reports every attempt.
  std::uint64_t attempts = 0;
  WorkChallenge ch = work_challenge(Op::Peek, fill_token(1), kTs, kNonce, blob_hash(Op::Peek, {}));
  EXPECT_FALSE(solve_pow_range(ch, 255, 0, 1000, &attempts));
  EXPECT_EQ(attempts, 1000u);
}

// The split search returns the first qualifying counter, as the one-thread search does, so a
// relay checks what either finds alike; the thread count and the difficulty vary the chunks
// the winner lies in.
TEST(RelayProto, SplitPowSearchFindsTheSameFirstCounter) {
  std::mt19937_64 rng(7);
  for (unsigned difficulty : {0u, 1u, 9u, 14u, 17u}) {
    for (unsigned threads : {2u, 3u, 8u}) {
      ByteArray<8> nonce;
      for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
      WorkChallenge ch = work_challenge(Op::Watch, fill_token(0x21), kTs, nonce, sha256({}));
      auto first = solve_pow(ch, difficulty);
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(solve_pow_parallel(ch, difficulty, PowOptions{threads}), first)
          << "difficulty " << difficulty << ", " << threads << " threads";
    }
  }
}

// A watch's body is bound into its proof of work and capability like a deposit's blob; its
// parser accepts only a whole token list of 1 to 1024 tokens.
TEST(RelayProto, WatchBodyAndTokenList) {
  std::vector<Token> tokens = {fill_token(1), fill_token(2)};
  Bytes body = encode_watch_body(120, tokens);
  ASSERT_EQ(body.size(), 4u + 64u);
  auto parsed = parse_watch_body(body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->wait, 120u);
  EXPECT_EQ(parsed->tokens, tokens);
  EXPECT_NE(blob_hash(Op::Watch, body), blob_hash(Op::Watch, {}));

  std::vector<Token> most(kMaxWatchTokens, fill_token(3));
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
  };
  Bytes cut = body;
  cut.pop_back();
  std::vector<Case> cases = {
      {"no token", encode_watch_body(5, {}), false},
      {"a cut token", cut, false},
      {"wait alone, short", Bytes{0, 0}, false},
      {"1024 tokens", encode_watch_body(5, most), true},
  };
  most.push_back(fill_token(4));
  cases.push_back({"1025 tokens", encode_watch_body(5, most), false});
  for (const auto& c : cases) EXPECT_EQ(parse_watch_body(c.body).has_value(), c.ok) << c.name;

  auto req = build_request(Op::Watch, Token{}, body, nullptr, 8, kTs, kNonce);
  ASSERT_TRUE(req.has_value());
  auto p = parse_request(*req);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(std::equal(p->blob.begin(), p->blob.end(), body.begin(), body.end()));
  ReplayCache cache;
  EXPECT_EQ(check_request(Op::Watch, *p, CheckPolicy{kTs, 8, nullptr}, cache), std::nullopt);

  // The reply: a blob list of 32-byte items; items of another size are skipped.
  Bytes reply = encode_token_list(tokens);
  EXPECT_EQ(parse_token_list(reply), tokens);
  std::vector<Bytes> odd = {Bytes(32, 9), Bytes(31, 1)};
  EXPECT_EQ(parse_token_list(encode_blob_list(odd)), std::vector<Token>{fill_token(9)});
}

TEST(RelayProto, LeadingZeroBits) {
  Digest h{};
  EXPECT_EQ(leading_zero_bits(h), 256u);
  h[0] = 0x80;
  EXPECT_EQ(leading_zero_bits(h), 0u);
  h[0] = 0;
  // Two zero bytes give 16 bits and 0x01 adds 7 more before its set bit, so 23.
  h[2] = 0x01;
  EXPECT_EQ(leading_zero_bits(h), 23u);
}

// A client and a relay that share a token. An accepted request stays in the cache for the
// fixture's lifetime, so its repeat is a replay; a test that needs an empty cache takes a new
// fixture.
struct Fixture {
  Token token = fill_token(7);
  ReplayCache cache;

  Bytes request(Op op, std::uint64_t ts, const RelayKey* key, unsigned d, std::uint8_t nonce_byte = 1,
                Bytes blob = {'x'}) {
    ByteArray<8> n{};
    n.fill(nonce_byte);
    return *build_request(op, token, blob, key, d, ts, n);
  }
  // An empty result means accepted. The clock, difficulty and key given here are the relay's and
  // may differ from those the request was built with.
  std::optional<RelayError> check(Op op, const Bytes& payload, std::uint64_t now, unsigned d, const RelayKey* key) {
    auto p = parse_request(payload);
    EXPECT_TRUE(p);
    return check_request(op, *p, CheckPolicy{now, d, key}, cache);
  }
};

TEST(RelayProto, CheckOrderAndWindow) {
  RelayKey key(fill_token(0x42).bytes()), other(fill_token(0x43).bytes());
  const std::uint64_t now = kTs;
  struct Case {
    const char* name;
    std::int64_t skew;  // request timestamp - relay clock
    const RelayKey* client_key;
    unsigned client_d;
    const RelayKey* relay_key;
    unsigned relay_d;
    std::optional<RelayError> want;
  } cases[] = {
      {"fresh +300", 300, nullptr, 4, nullptr, 4, std::nullopt},
      {"fresh -300", -300, nullptr, 4, nullptr, 4, std::nullopt},
      {"stale +301", 301, nullptr, 4, nullptr, 4, RelayError::Stale},
      {"stale -301", -301, nullptr, 4, nullptr, 4, RelayError::Stale},
      {"stale before capability", 301, nullptr, 0, &key, 30, RelayError::Stale},
      {"gated, no key", 0, nullptr, 4, &key, 4, RelayError::BadCapability},
      {"gated, other key", 0, &other, 4, &key, 4, RelayError::BadCapability},
      {"capability before work", 0, nullptr, 0, &key, 30, RelayError::BadCapability},
      {"gated, same key", 0, &key, 4, &key, 4, std::nullopt},
      {"open relay ignores tag", 0, &other, 4, nullptr, 4, std::nullopt},
      {"weaker work", 0, nullptr, 2, nullptr, 12, RelayError::BadPow},
      {"difficulty 0", 0, nullptr, 0, nullptr, 0, std::nullopt},
  };
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    Fixture f;
    Bytes req = f.request(Op::Deposit, now + c.skew, c.client_key, c.client_d, ++n);
    EXPECT_EQ(f.check(Op::Deposit, req, now, c.relay_d, c.relay_key), c.want) << c.name;
  }
}

TEST(RelayProto, ReplayIsRefusedAndCachePurged) {
  Fixture f;
  Bytes req = f.request(Op::Pull, kTs, nullptr, 4);
  EXPECT_EQ(f.check(Op::Pull, req, kTs, 4, nullptr), std::nullopt);
  EXPECT_EQ(f.check(Op::Pull, req, kTs + 10, 4, nullptr), RelayError::Replay);
  // The same header under another operation is a different request.
  EXPECT_NE(f.check(Op::Peek, req, kTs, 0, nullptr), RelayError::Replay);
  // A fresh nonce makes an otherwise identical request new.
  EXPECT_EQ(f.check(Op::Pull, f.request(Op::Pull, kTs, nullptr, 4, 9), kTs, 4, nullptr), std::nullopt);
  // The Pull, the same bytes as a Peek, and the Pull with nonce 9. The Peek was checked at
  // difficulty 0 because a counter solved for Pull need not qualify for another operation.
  EXPECT_EQ(f.cache.size(), 3u);
  // Entries 301 s away stay, 302 s away go (purge runs on the next accepted request).
  EXPECT_EQ(f.check(Op::Pull, f.request(Op::Pull, kTs + 301, nullptr, 0, 10), kTs + 301, 0, nullptr), std::nullopt);
  EXPECT_EQ(f.cache.size(), 4u);
  EXPECT_EQ(f.check(Op::Pull, f.request(Op::Pull, kTs + 302, nullptr, 0, 11), kTs + 302, 0, nullptr), std::nullopt);
  // The three entries at kTs are now 302 s away and gone, which leaves the one at kTs + 301 and
  // the one just accepted.
  EXPECT_EQ(f.cache.size(), 2u);
}

// The purge drops what is more than 301 s away on either side of the clock (a clock set back
// drops entries from its future), and only that.
TEST(RelayProto, ReplayCachePurgeKeepsTheWindowAroundTheClock) {
  ReplayCache cache;
  const std::uint64_t now = 100000;
  struct Case {
    std::int64_t offset;
    bool kept;
  };
  const Case cases[] = {{-302, false}, {-301, true}, {-1, true}, {0, true}, {1, true}, {301, true}, {302, false}};
  std::vector<RequestId> ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ByteArray<32> bytes{};
    bytes[0] = static_cast<std::uint8_t>(i + 1);
    const RequestId id(bytes);
    cache.insert(id, static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + cases[i].offset));
    ids.push_back(id);
  }
  cache.insert(ids[0], now);  // seen again later: the later time counts
  cache.purge(now);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cache.contains(ids[i]), i == 0 || cases[i].kept) << i;
  cache.purge(now + 302);
  EXPECT_EQ(cache.size(), 2u);  // those at now + 1 and now + 301
}

TEST(RelayProto, RequestCodec) {
  Bytes blob = {1, 2, 3};
  // Difficulty 0 is met by the first counter and no key means no tag, hence the zero counter and
  // capability expected below.
  Bytes req = *build_request(Op::Deposit, fill_token(5), blob, nullptr, 0, 42, kNonce);
  ASSERT_EQ(req.size(), kRelayHeaderSize + 3);
  auto p = parse_request(req);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.token, fill_token(5));
  EXPECT_EQ(p->header.timestamp, 42u);
  EXPECT_EQ(p->header.nonce, kNonce);
  EXPECT_EQ(p->header.counter, 0u);
  EXPECT_EQ(p->header.capability, Digest{});
  EXPECT_EQ(Bytes(p->blob.begin(), p->blob.end()), blob);
  // Pull and peek carry no blob.
  EXPECT_EQ(build_request(Op::Pull, fill_token(5), blob, nullptr, 0, 42, kNonce)->size(), kRelayHeaderSize);
  // Token, timestamp, nonce, counter and capability take 32 + 8 + 8 + 8 + 32 = 88 bytes, so 87 end
  // inside the header.
  EXPECT_FALSE(parse_request(ByteView(req).first(87)));
}

TEST(RelayProto, BlobListIsLenient) {
  std::vector<Bytes> blobs = {{}, {1}, Bytes(300, 9)};
  Bytes enc = encode_blob_list(blobs);
  EXPECT_EQ(parse_blob_list(enc), blobs);
  EXPECT_EQ(encode_blob_list(std::vector<Bytes>{}), (Bytes{0, 0, 0, 0}));

  struct Case {
    Bytes payload;
    std::size_t want;
  } cases[] = {
      {{}, 0},
      {{0, 0, 1}, 0},
      {{0, 0, 0, 0, 0, 0, 0, 1, 7}, 0},                 // count 0 ignores what follows
      {{0, 0, 0, 2, 0, 0, 0, 1, 7}, 1},                 // count larger than the entries
      {{0, 0, 0, 2, 0, 0, 0, 1, 7, 0, 0, 0, 5, 1}, 1},  // truncated second body
      {{0, 0, 0, 1, 0, 0, 0, 1, 7, 0, 0, 0, 1, 8}, 1},  // extra entries beyond count
  };
  for (const auto& c : cases) EXPECT_EQ(parse_blob_list(c.payload).size(), c.want);
}

TEST(RelayProto, CutShortReplyDeclaresTheWaitingBlobs) {
  std::vector<Bytes> sent = {{1, 2}, {3}};
  std::vector<ByteView> views(sent.begin(), sent.end());
  // A reply that leaves 3 more blobs queued reads as the 2 present ones to a lenient reader.
  Bytes cut = encode_blob_list(views, 5);
  EXPECT_EQ(parse_blob_list(cut), sent);
  // The count field says 5 but two bodies follow; the counted reader reports that difference,
  // which the plain one drops.
  BlobList list = parse_counted_blob_list(cut);
  EXPECT_EQ(list.blobs, sent);
  EXPECT_TRUE(list.more_waiting());
  EXPECT_FALSE(parse_counted_blob_list(encode_blob_list(views)).more_waiting());
  EXPECT_FALSE(parse_counted_blob_list(Bytes{0, 0}).more_waiting());
}

TEST(RelayProto, EnvironmentReaders) {
  const std::string hex64(64, 'a');
  struct KeyCase {
    std::optional<std::string> value;
    bool has_key;
    bool warn;
  } keys[] = {
      {std::nullopt, false, false},
      {hex64, true, false},
      {" \t" + std::string(64, 'F') + "\n", true, false},
      {std::string(63, 'a'), false, true},
      {std::string(65, 'a'), false, true},
      {"", false, true},
      {std::string(63, 'a') + "g", false, false},
      {std::string(62, 'a') + "\xc3\xa9", false, true},   // 63 characters, 64 bytes
      {std::string(63, 'a') + "\xc3\xa9", false, false},  // 64 characters, not hex
      {std::string(63, 'a') + "\xff", false, false},      // not valid UTF-8
  };
  for (const auto& k : keys) {
    auto s = read_relay_key(k.value ? std::optional<std::string_view>(*k.value) : std::nullopt);
    EXPECT_EQ(s.key.has_value(), k.has_key) << k.value.value_or("<unset>");
    EXPECT_EQ(s.warn_length, k.warn) << k.value.value_or("<unset>");
  }
  EXPECT_EQ(read_relay_key(hex64).key->array(), fill_token(0xaa).bytes());

  struct PowCase {
    std::optional<std::string_view> value;
    unsigned want;
  } pows[] = {{std::nullopt, 20}, {"", 20},    {"+", 20},   {"8", 8},   {"+8", 8},  {"0", 0},
              {"255", 255},       {"256", 20}, {"abc", 20}, {"-1", 20}, {" 8", 20}, {"0008", 8}};
  for (const auto& p : pows) EXPECT_EQ(read_relay_pow(p.value), p.want) << p.value.value_or("<unset>");

  EXPECT_EQ(read_relay_ttl(std::nullopt), kDefaultTtl);
  EXPECT_EQ(read_relay_ttl("+0"), 0u);
  EXPECT_EQ(read_relay_ttl("18446744073709551615"), ~std::uint64_t{0});
  EXPECT_EQ(read_relay_ttl("18446744073709551616"), kDefaultTtl);
  EXPECT_EQ(read_relay_ttl("1h"), kDefaultTtl);

  EXPECT_EQ(hour_slot(-1), 0u);
  EXPECT_EQ(hour_slot(3599), 0u);
  EXPECT_EQ(hour_slot(3600), 1u);
}

// The map spread over many tables behaves as one map: random inserts, lookups and erasures (by
// key and while iterating) agree with std::map, with keys that differ in a few bytes only.
TEST(DigestMap, AgreesWithAnOrderedMap) {
  std::mt19937 rng(7);
  auto key = [&] {
    ByteArray<32> k{};
    k[0] = static_cast<std::uint8_t>(rng() % 3);
    k[30] = static_cast<std::uint8_t>(rng() % 2);
    k[31] = static_cast<std::uint8_t>(rng() % 3);
    k[15] = static_cast<std::uint8_t>(rng() % 64);
    return k;
  };
  DigestMap<int> m;
  std::map<ByteArray<32>, int> model;
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_EQ(m.erase(key()), 0u);
  for (int round = 0; round < 4000; ++round) {
    const ByteArray<32> k = key();
    switch (rng() % 4) {
      case 0:
      case 1:
        m[k] = round;
        model[k] = round;
        break;
      case 2: EXPECT_EQ(m.erase(k), model.erase(k)); break;
      default: {
        auto it = m.find(k);
        ASSERT_EQ(it != m.end(), model.contains(k));
        if (it != m.end()) {
          EXPECT_EQ(it->second, model[k]);
        }
        EXPECT_EQ(m.contains(k), model.contains(k));
      }
    }
    ASSERT_EQ(m.size(), model.size());
  }
  // Erasing while iterating visits every entry once.
  std::map<ByteArray<32>, int> seen;
  for (auto it = m.begin(); it != m.end();) {
    EXPECT_TRUE(seen.emplace(it->first, it->second).second);
    it = it->second % 2 ? m.erase(it) : std::next(it);
  }
  EXPECT_EQ(seen, model);
  std::erase_if(model, [](const auto& e) { return e.second % 2 != 0; });
  const DigestMap<int> copy = m;
  DigestMap<int> moved = std::move(m);
  std::map<ByteArray<32>, int> left(copy.begin(), copy.end());
  EXPECT_EQ(left, model);
  const std::map<ByteArray<32>, int> kept(moved.begin(), moved.end());
  EXPECT_EQ(kept, model);
  EXPECT_TRUE(m.empty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty and usable
  m[key()] = 1;
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(copy.size(), model.size());
}

TEST(Mailbox, SealOpenAndSeparation) {
  Key32 qs = mailbox::queue_secret("Pass");
  Key32 box = mailbox::box_key(qs);
  Nonce n{};
  Bytes text = {'h', 'i'};
  Bytes blob = mailbox::seal_message(box, n, text);
  // The blob is 28 bytes longer than the text. open_message is given no nonce, so it has to get it
  // from the blob.
  ASSERT_EQ(blob.size(), 12u + 2u + 16u);
  auto pt = mailbox::open_message(box, blob);
  ASSERT_TRUE(pt);
  EXPECT_EQ(Bytes(pt->view().begin(), pt->view().end()), text);
  EXPECT_EQ(mailbox::seal_message(box, n, {}).size(), 28u);

  // The phrases differ only in the case of one letter, which must be enough to give another key
  // and another location.
  Key32 other = mailbox::box_key(mailbox::queue_secret("pass"));
  EXPECT_FALSE(mailbox::open_message(other, blob));
  EXPECT_NE(mailbox::location_token(qs, 1), mailbox::location_token(mailbox::queue_secret("pass"), 1));
  EXPECT_NE(mailbox::location_token(qs, 1), mailbox::location_token(qs, 2));
}

}  // namespace
}  // namespace quorlan::relay
