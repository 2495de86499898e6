// Relay request handling with an explicit clock, over real snapshot files in a temporary directory.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "net/relay_client.h"
#include "quorlan/framing.h"
#include "relay/relay_server.h"
#include "relay/relay_store.h"
#include "store/files.h"

namespace quorlan {
namespace {

using relay::Op;
using relay_store::Queues;

relay::Token tok(std::uint8_t v) {
  ByteArray<32> t;
  t.fill(v);
  return relay::Token(t);
}

// Owns a fresh directory and removes it with all its contents on destruction. Do not copy an
// instance, since the first copy to die would delete the directory under the other.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/relay-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(HostPort, SplitsAtTheLastColonBeforeAPortNumber) {
  struct Case {
    std::string text;
    // An empty value means the text has to be refused as a whole.
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:9000", {{"127.0.0.1", "9000"}}},
      {"[::1]:0", {{"::1", "0"}}},
      {"::1:65535", {{"::1", "65535"}}},
      {"relay.example:00080", {{"relay.example", "00080"}}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:99999", std::nullopt},
      {"127.0.0.1:184467440737095516160", std::nullopt},
      {"127.0.0.1:http", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The host comes back without brackets, and the port stays text as written, so `00080` keeps
    // its zeros. The accepted range ends at 65535. The longest case is ten times 2^64, which a
    // 64-bit sum would wrap to 0 and so let through a range check made afterwards.
    auto hp = net::split_host_port(c.text);
    ASSERT_EQ(hp.has_value(), c.want.has_value()) << c.text;
    if (hp) {
      EXPECT_EQ(std::make_pair(hp->host, hp->port), *c.want) << c.text;
    }
  }
}

// A relay that takes the connection (the kernel's backlog does) but never answers: every request
// ends with a timeout instead of hanging the command.
TEST(RelayClientTimeout, SilentRelayTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port stays 0 from the zero initialisation, which lets the kernel pick a free one;
  // getsockname then reads it back for the client's address.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  net::RelaySettings settings;
  settings.difficulty = 0;
  // One second keeps the wait short and also appears as "1 s" in both expected messages.
  settings.step_timeout = std::chrono::seconds(1);
  net::RelayClient client("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), settings);
  auto pulled = client.pull_blocking(tok(1));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().full(), "timed out after 1 s");
  auto deposited = client.deposit_blocking(tok(1), as_bytes("x"));
  ASSERT_FALSE(deposited);
  // A deposit puts "no relay reply: " before the timeout, while a pull reports the bare timeout.
  EXPECT_EQ(deposited.error().full(), "no relay reply: timed out after 1 s");
  ::close(fd);
}

TEST(RelaySnapshot, CodecAndLenientParse) {
  Queues q;
  q[tok(1)] = {{{1, 2, 3}, 10}, {{}, 11}};
  q[tok(2)] = {{{9}, 12}};
  Bytes file = relay_store::encode_snapshot(q);
  auto back = relay_store::parse_snapshot(file);
  EXPECT_TRUE(back.complete);
  EXPECT_EQ(back.restored, 3u);
  ASSERT_EQ(back.queues[tok(1)].size(), 2u);
  EXPECT_EQ(back.queues[tok(1)][0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(back.queues[tok(1)][1].arrival, 11u);

  Bytes trailing = file;
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t restored;
    bool complete;
  } cases[] = {
      {"empty file", {}, 0, true},
      {"count only", {0, 0, 0, 0}, 0, true},
      {"short count", {0, 0, 1}, 0, false},
      {"count 0 with data", {0, 0, 0, 0, 1}, 0, false},
      {"last record cut", Bytes(file.begin(), file.end() - 1), 2, false},
      {"cut inside a header", Bytes(file.begin(), file.begin() + 4 + 47 + 20), 1, false},
      {"bytes after the records", trailing, 3, false},
  };
  for (const auto& c : cases) {
    auto p = relay_store::parse_snapshot(c.bytes);
    EXPECT_EQ(p.restored, c.restored) << c.name;
    EXPECT_EQ(p.complete, c.complete) << c.name;
  }

  EXPECT_EQ(relay::temp_path_for("relay-store.bin"), "relay-store.tmp");
  EXPECT_EQ(relay::temp_path_for("/a.b/store"), "/a.b/store.tmp");
  EXPECT_EQ(relay::temp_path_for("dir/.hidden"), "dir/.hidden.tmp");
  EXPECT_EQ(relay::temp_path_for("x.tar.gz"), "x.tar.tmp");
  EXPECT_EQ(relay::temp_path_for("x.tmp"), "x.tmp.tmp");
  EXPECT_EQ(relay::journal_path_for("x.journal"), "x.journal.journal");
}

class RelayServiceTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1700000000;
  TempDir dir;
  // Initialised from `dir`, so it has to be declared after it.
  std::string path = dir.path + "/relay-store.bin";

  std::unique_ptr<relay::RelayService> service(std::uint64_t ttl, std::string store_path = {}) {
    return service_on(relay::make_snapshot_store(store_path.empty() ? path : store_path), ttl);
  }
  std::unique_ptr<relay::RelayService> service_on(std::unique_ptr<relay::RelayStore> store, std::uint64_t ttl) {
    relay::RelayServerConfig cfg;
    cfg.ttl = ttl;
    cfg.difficulty = 0;
    auto loaded = store->load();
    EXPECT_TRUE(loaded);
    return std::make_unique<relay::RelayService>(std::move(cfg), std::move(store), std::move(loaded->queues));
  }

  std::uint8_t nonce_ = 0;
  // A request stamped `now` (or `stamp`) handled at relay time `now`.
  relay::RelayService::Reply call(relay::RelayService& s, Op op, const relay::Token& t, Bytes blob, std::uint64_t now,
                                  std::optional<std::uint64_t> stamp = {}) {
    ByteArray<8> n{};
    n[7] = ++nonce_;
    Bytes payload = *relay::build_request(op, t, blob, nullptr, 0, stamp.value_or(now), n);
    return s.handle(relay::request_kind(op), payload, now);
  }
  std::vector<Bytes> blobs(const relay::RelayService::Reply& r) {
    EXPECT_EQ(r.kind, frame_kind::kRelayBlobs);
    return relay::parse_blob_list(r.payload);
  }
  std::size_t on_disk() {
    auto f = store::read_file(path);
    return relay_store::parse_snapshot(f.data).restored;
  }
};

TEST_F(RelayServiceTest, DepositPeekPullAndLogLines) {
  auto s = service(100);
  auto r = call(*s, Op::Deposit, tok(0xab), {1, 2}, kNow);
  EXPECT_EQ(r.kind, frame_kind::kRelayAck);
  EXPECT_EQ(r.log, "[relay] deposit under abababab… (2 opaque bytes)");
  call(*s, Op::Deposit, tok(0xab), {3}, kNow + 1);
  // The deposits are already in the file when their replies return; no sweep or shutdown is
  // needed.
  EXPECT_EQ(on_disk(), 2u);

  r = call(*s, Op::Peek, tok(0xab), {}, kNow + 2);
  EXPECT_EQ(blobs(r), (std::vector<Bytes>{{1, 2}, {3}}));
  EXPECT_EQ(r.log, "[relay] peek abababab… → 2 record(s)");
  r = call(*s, Op::Pull, tok(0xab), {}, kNow + 2);
  EXPECT_EQ(blobs(r), (std::vector<Bytes>{{1, 2}, {3}}));
  EXPECT_EQ(r.log, "[relay] pull abababab… → 2 message(s), burned");
  EXPECT_EQ(on_disk(), 0u);
  EXPECT_TRUE(blobs(call(*s, Op::Pull, tok(0xab), {}, kNow + 2)).empty());

  // Requests outside the protocol are answered and not logged.
  r = s->handle(12, Bytes(88), kNow);
  EXPECT_EQ(to_string(r.payload), "unknown");
  r = s->handle(11, Bytes(87), kNow);
  EXPECT_EQ(to_string(r.payload), "malformed");
  EXPECT_EQ(r.log, "");
  // Stamped `kNow` but handled 400 seconds later, which is too old to be accepted.
  r = call(*s, Op::Peek, tok(1), {}, kNow + 400, kNow);
  EXPECT_EQ(to_string(r.payload), "Stale");
  EXPECT_EQ(r.log, "");
}

TEST_F(RelayServiceTest, TimeToLive) {
  // A blob expires when its age exceeds the time to live, so with 0 it lives through its own
  // second and is gone one second later.
  auto s = service(0);
  call(*s, Op::Deposit, tok(1), {7}, kNow);
  EXPECT_EQ(blobs(call(*s, Op::Peek, tok(1), {}, kNow)).size(), 1u);  // age 0 <= 0
  EXPECT_EQ(blobs(call(*s, Op::Pull, tok(1), {}, kNow)).size(), 1u);

  call(*s, Op::Deposit, tok(2), {8}, kNow);
  EXPECT_TRUE(blobs(call(*s, Op::Peek, tok(2), {}, kNow + 1)).empty());
  // A pull of only expired blobs removes the queue without persisting.
  EXPECT_TRUE(blobs(call(*s, Op::Pull, tok(2), {}, kNow + 1)).empty());
  // The expired record is still in the file: peek and pull hid it from the reply, and the sweep
  // below is what rewrites the snapshot.
  EXPECT_EQ(on_disk(), 1u);
  s->sweep(kNow + 1);
  EXPECT_EQ(on_disk(), 0u);

  // The sweeper drops expired blobs and keeps the rest; a blob from the future counts as new.
  auto s2 = service(10);
  call(*s2, Op::Deposit, tok(3), {1}, kNow);
  call(*s2, Op::Deposit, tok(3), {2}, kNow + 5);
  // The ages are now 12 and 7 against a limit of 10, so the first blob goes and the second stays.
  s2->sweep(kNow + 12);
  EXPECT_EQ(on_disk(), 1u);
  // The remaining blob arrived 105 seconds after this time. An unsigned subtraction would wrap to
  // a huge age and drop it.
  s2->sweep(kNow - 100);
  EXPECT_EQ(on_disk(), 1u);
}

// A queue whose blobs do not fit in one reply frame comes out across several pulls, in order and
// without loss; each reply is as long as a frame allows, and a restart between the pulls restores
// exactly what was left, also after an expired blob was dropped by a pull that recorded nothing.
TEST_F(RelayServiceTest, LargeQueueIsPulledAcrossReplies) {
  auto blob = [](std::size_t n, std::uint8_t v) { return Bytes(n, v); };
  const Bytes b1 = blob(30000, 1), b2 = blob(30000, 2), b3 = blob(relay::kMaxBlobSize, 3), b4 = blob(100, 4);
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal store" : "snapshot store");
    TempDir d;
    const std::string p = d.path + "/relay-store.bin";
    auto open = [&] { return service_on(journal ? relay::make_journal_store(p) : relay::make_snapshot_store(p), 100); };
    auto s = open();
    call(*s, Op::Deposit, tok(5), {9}, kNow);
    EXPECT_TRUE(blobs(call(*s, Op::Pull, tok(5), {}, kNow + 150)).empty());  // expired: nothing persisted
    for (const Bytes* b : {&b1, &b2, &b3, &b4}) call(*s, Op::Deposit, tok(5), *b, kNow + 150);

    auto r = call(*s, Op::Peek, tok(5), {}, kNow + 160);
    EXPECT_EQ(blobs(r), (std::vector<Bytes>{b1, b2}));
    EXPECT_EQ(r.log, "[relay] peek 05050505… → 2 record(s)");

    struct Step {
      std::vector<Bytes> want;
      bool restart_before;
      bool more_waiting;
    } steps[] = {{{b1, b2}, false, true}, {{b3}, true, true}, {{b4}, true, false}, {{}, true, false}};
    for (const auto& step : steps) {
      if (step.restart_before) {
        s.reset();
        s = open();
      }
      r = call(*s, Op::Pull, tok(5), {}, kNow + 161);
      EXPECT_LE(r.payload.size(), MAX_FRAME_PAYLOAD);
      auto got = blobs(r);
      EXPECT_EQ(got, step.want);
      EXPECT_EQ(r.log, "[relay] pull 05050505… → " + std::to_string(step.want.size()) + " message(s), burned");
      EXPECT_EQ(relay::parse_counted_blob_list(r.payload).more_waiting(), step.more_waiting);
    }
  }
}

TEST_F(RelayServiceTest, LoadAndPersistFailures) {
  // A snapshot that cannot be read refuses to load.
  ::mkdir((dir.path + "/as-dir").c_str(), 0700);
  EXPECT_FALSE(relay::make_snapshot_store(dir.path + "/as-dir")->load());

  // A store whose directory is missing refuses deposits, holds nothing it could not store, and
  // serves again once the directory exists.
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal store" : "snapshot store");
    TempDir d;
    const std::string p = d.path + "/missing/relay-store.bin";
    auto s = service_on(journal ? relay::make_journal_store(p) : relay::make_snapshot_store(p), 100);
    auto r = call(*s, Op::Deposit, tok(4), {1}, kNow);
    EXPECT_EQ(r.kind, frame_kind::kRelayRejected);
    EXPECT_EQ(to_string(r.payload), "Unavailable");
    EXPECT_EQ(r.log, "[relay] deposit rejected: Unavailable");
    EXPECT_TRUE(blobs(call(*s, Op::Peek, tok(4), {}, kNow)).empty());
    ::mkdir((d.path + "/missing").c_str(), 0700);
    EXPECT_EQ(call(*s, Op::Deposit, tok(4), {2}, kNow).kind, frame_kind::kRelayAck);
    EXPECT_EQ(blobs(call(*s, Op::Pull, tok(4), {}, kNow)), (std::vector<Bytes>{{2}}));
  }
  auto st = relay::make_snapshot_store(dir.path + "/missing/relay-store.bin")->swept({}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().causes().back(), "No such file or directory");
}

// Each storage limit: the deposit over it is refused with "Full" and changes nothing; a deposit
// that fits is accepted right after.
TEST_F(RelayServiceTest, StorageLimits) {
  struct Case {
    const char* name;
    relay::RelayLimits limits;
    std::size_t fill;         // blobs of 10 bytes deposited under token 1 first
    std::uint8_t over_token;  // the refused deposit of 10 bytes
    std::uint8_t fit_token;   // then an accepted one of `fit_size` bytes
    std::size_t fit_size;
  };
  auto lim = [](std::uint64_t token_bytes, std::uint64_t token_blobs, std::uint64_t total) {
    relay::RelayLimits l;
    l.token_bytes = token_bytes;
    l.token_blobs = token_blobs;
    l.total_bytes = total;
    return l;
  };
  const Case cases[] = {
      {"bytes per token", lim(35, 100, 1000), 3, 1, 1, 5},
      {"blobs per token", lim(1000, 3, 1000), 3, 1, 2, 10},
      {"bytes in all", lim(1000, 100, 45), 4, 2, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    relay::RelayServerConfig cfg;
    cfg.ttl = 100;
    cfg.difficulty = 0;
    cfg.limits = c.limits;
    const std::string p = d.path + "/relay-store.bin";
    auto store = relay::make_snapshot_store(p);
    auto loaded = store->load();
    relay::RelayService s(std::move(cfg), std::move(store), std::move(loaded->queues));
    for (std::size_t i = 0; i < c.fill; ++i)
      ASSERT_EQ(call(s, Op::Deposit, tok(1), Bytes(10, 1), kNow).kind, frame_kind::kRelayAck);
    const Bytes file = store::read_file(p).data;

    auto r = call(s, Op::Deposit, tok(c.over_token), Bytes(10, 2), kNow);
    EXPECT_EQ(r.kind, frame_kind::kRelayRejected);
    EXPECT_EQ(to_string(r.payload), "Full");
    EXPECT_EQ(r.log, "[relay] deposit rejected: Full");
    EXPECT_EQ(store::read_file(p).data, file);
    EXPECT_EQ(blobs(call(s, Op::Peek, tok(1), {}, kNow)).size(), c.fill);
    EXPECT_TRUE(c.over_token == 1 || blobs(call(s, Op::Peek, tok(c.over_token), {}, kNow)).empty());

    EXPECT_EQ(call(s, Op::Deposit, tok(c.fit_token), Bytes(c.fit_size, 3), kNow).kind, frame_kind::kRelayAck);
    // A pull frees what it takes.
    EXPECT_EQ(blobs(call(s, Op::Pull, tok(1), {}, kNow)).size(), c.fill + (c.fit_token == 1 ? 1 : 0));
    EXPECT_EQ(call(s, Op::Deposit, tok(1), Bytes(10, 4), kNow).kind, frame_kind::kRelayAck);
  }
}

// The per-token byte limit counts what a queue holds after a partial pull, a restart and a sweep
// that dropped part of it; what waits behind a reply is counted right also when the relay's clock
// stepped back between two deposits (a later blob expired before an earlier one).
TEST_F(RelayServiceTest, TokenSizesFollowPartialPullsRestartsAndSweeps) {
  auto config = [] {
    relay::RelayServerConfig cfg;
    cfg.ttl = 100;
    cfg.difficulty = 0;
    cfg.limits.token_bytes = 120000;
    return cfg;
  };
  auto open = [&] {
    auto store = relay::make_snapshot_store(path);
    auto loaded = store->load();
    return std::make_unique<relay::RelayService>(config(), std::move(store), std::move(loaded->queues));
  };
  const Bytes big(40000, 1);  // one per reply frame
  auto deposit = [&](relay::RelayService& s, std::uint8_t t, const Bytes& b, std::uint64_t now) {
    auto r = call(s, Op::Deposit, tok(t), b, now);
    return r.kind == frame_kind::kRelayAck ? std::string("ack") : to_string(r.payload);
  };
  auto s = open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(deposit(*s, 1, big, kNow), "ack");
  EXPECT_EQ(deposit(*s, 1, Bytes(1, 2), kNow), "Full");
  EXPECT_EQ(blobs(call(*s, Op::Pull, tok(1), {}, kNow)).size(), 1u);
  EXPECT_EQ(deposit(*s, 1, Bytes(39999, 3), kNow), "ack");
  EXPECT_EQ(deposit(*s, 1, Bytes(2, 3), kNow), "Full");
  s.reset();
  s = open();
  EXPECT_EQ(deposit(*s, 1, Bytes(2, 3), kNow), "Full");
  EXPECT_EQ(deposit(*s, 1, Bytes(1, 3), kNow), "ack");

  ASSERT_EQ(deposit(*s, 2, big, kNow), "ack");
  ASSERT_EQ(deposit(*s, 2, big, kNow + 60), "ack");
  ASSERT_EQ(deposit(*s, 2, big, kNow + 60), "ack");
  s->sweep(kNow + 120);  // drops the first
  EXPECT_EQ(deposit(*s, 2, big, kNow + 120), "ack");
  EXPECT_EQ(deposit(*s, 2, Bytes(1, 3), kNow + 120), "Full");

  ASSERT_EQ(deposit(*s, 3, big, kNow + 200), "ack");
  ASSERT_EQ(deposit(*s, 3, big, kNow), "ack");          // the clock stepped back
  auto r = call(*s, Op::Peek, tok(3), {}, kNow + 150);  // the second is expired, the first is not
  EXPECT_EQ(blobs(r).size(), 1u);
  EXPECT_FALSE(relay::parse_counted_blob_list(r.payload).more_waiting());
}

// A store that settles changes only when the test says so.
class HeldStore final : public relay::RelayStore {
 public:
  const std::string& path() const override { return path_; }
  Result<relay::Loaded> load() override { return relay::Loaded{}; }
  relay::Recorded deposited(const Queues&, const relay::Token&, const relay_store::StoredBlob&,
                            const relay_store::SeenEntry&) override {
    return {++seq, std::nullopt};
  }
  relay::Recorded pulled(const Queues&, const relay::Token&, const relay_store::SeenEntry&) override {
    return {++seq, std::nullopt};
  }
  void resume() override { ++resumed; }
  Status swept(const Queues&, bool) override { return {}; }
  void settle(std::uint64_t through, Status st) { listener_.settled(through, st); }

  std::uint64_t seq = 0;
  int resumed = 0;

 private:
  std::string path_ = "held";
};

// Replies wait for their change to be durable, in order; when the store drops what it had not
// made durable, every such change is undone, newest first, and refused with "Unavailable".
TEST_F(RelayServiceTest, RepliesWaitForTheStoreAndFailuresUndoEveryUnsettledChange) {
  auto owned = std::make_unique<HeldStore>();
  HeldStore& store = *owned;
  relay::RelayServerConfig cfg;
  cfg.ttl = 100;
  cfg.difficulty = 0;
  relay::RelayService s(std::move(cfg), std::move(owned), {});
  std::vector<std::optional<relay::RelayService::Reply>> replies(5);
  auto submit = [&](std::size_t i, Op op, std::uint8_t t, Bytes blob) {
    ByteArray<8> n{};
    n[7] = static_cast<std::uint8_t>(i + 100);
    Bytes payload = *relay::build_request(op, tok(t), blob, nullptr, 0, kNow, n);
    s.submit(relay::request_kind(op), payload, kNow, [&replies, i](relay::RelayService::Reply r) { replies[i] = r; });
  };
  submit(0, Op::Deposit, 1, {1});
  submit(1, Op::Deposit, 1, {2});
  EXPECT_FALSE(replies[0] || replies[1]);
  store.settle(1, {});
  ASSERT_TRUE(replies[0]);
  EXPECT_EQ(replies[0]->kind, frame_kind::kRelayAck);
  EXPECT_FALSE(replies[1]);

  submit(2, Op::Pull, 1, {});  // takes {1} and the unsettled {2}
  submit(3, Op::Deposit, 2, {3});
  EXPECT_EQ(blobs(call(s, Op::Peek, tok(1), {}, kNow)).size(), 0u);  // changes are visible at once
  store.settle(3, fail(Error("No space left on device")));
  for (std::size_t i : {1, 2, 3}) {
    ASSERT_TRUE(replies[i]) << i;
    EXPECT_EQ(replies[i]->kind, frame_kind::kRelayRejected) << i;
    EXPECT_EQ(to_string(replies[i]->payload), "Unavailable") << i;
  }
  EXPECT_EQ(replies[2]->log, "[relay] pull rejected: Unavailable");
  EXPECT_EQ(store.resumed, 1);
  EXPECT_EQ(blobs(call(s, Op::Peek, tok(1), {}, kNow)), (std::vector<Bytes>{{1}}));
  EXPECT_TRUE(blobs(call(s, Op::Peek, tok(2), {}, kNow)).empty());

  submit(4, Op::Pull, 1, {});
  store.settle(store.seq, {});
  ASSERT_TRUE(replies[4]);
  EXPECT_EQ(blobs(*replies[4]), (std::vector<Bytes>{{1}}));
}

}  // namespace
}  // namespace quorlan
