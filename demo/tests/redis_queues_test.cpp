// The relay's Redis queues against real redis-server processes, with two clients standing for two
// relay processes.
#include "relay/redis_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quorlan/framing.h"
#include "redis_servers.h"
#include "relay/queue_prefix.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs
namespace {

namespace asio = boost::asio;

// One relay process: its own runtime thread, Redis client and queues.
class Process {
 public:
  // The thread is declared last and so starts last, when the context, the client and the queues it
  // serves are all built. The queues are constructed with the client, which is why client_ is
  // declared before them.
  Process(const std::vector<relay::redis::NodeAddress>& seeds, std::uint64_t ttl, TokenLimits limits = {})
      : guard_(asio::make_work_guard(io_)),
        client_(io_.get_executor(), {seeds, std::chrono::milliseconds(5000)}),
        queues_(client_, ttl, limits),
        thread_([this] { io_.run(); }) {}
  ~Process() {
    // Open connections keep readiness waits armed: stop the runtime rather than wait for it.
    io_.stop();
    // The thread must have left run() before the members are destroyed, since it works on the
    // context.
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> step) {
    // Blocks the calling thread until the coroutine finishes. Several test threads may call it at
    // once, as check_exactly_once does, but the runtime thread must not, since it would wait for
    // itself.
    return asio::co_spawn(io_, std::move(step), asio::use_future).get();
  }
  RedisQueues& queues() { return queues_; }
  relay::redis::Client& client() { return client_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  relay::redis::Client client_;
  RedisQueues queues_;
  std::thread thread_;
};

// The low 16 bits of n go into the first two bytes, so tokens differ for n from 0 to 65535. For
// example 300, which is 0x012C, gives 0x2C and then 0x01.
relay::Token token_of(int n) {
  ByteArray<32> t{};
  t[0] = static_cast<std::uint8_t>(n);
  t[1] = static_cast<std::uint8_t>(n >> 8);
  t[31] = 0x5a;
  return relay::Token(t);
}

// An atomic counter written low byte first, so ids never repeat within a run, even across threads.
// They start at 1 again in the next run, so a server that kept its data would take them for
// replays.
relay::RequestId fresh_id() {
  static std::atomic<std::uint64_t> next{1};
  ByteArray<32> id{};
  std::uint64_t n = next++;
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return relay::RequestId(id);
}

// The size pads and never cuts: blob_of("old", 16000) is 16000 bytes long, while blob_of("blob 0",
// 3) keeps its 6.
Bytes blob_of(const std::string& text, std::size_t size = 0) {
  Bytes b(text.begin(), text.end());
  if (size > b.size()) b.resize(size, 0x42);
  return b;
}

// Deletes what an earlier run may have left at this path, so the server does not start with old
// queues or request ids.
std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("quorlan-rq-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// Time is passed into each call, so the expiry cases use this fixed second and do not depend on
// the clock or on how long the test takes.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr auto kStored = RedisQueues::Deposited::stored;

void check_semantics(const std::vector<relay::redis::NodeAddress>& seeds) {
  Process a(seeds, 100), b(seeds, 100);
  const auto t = token_of(1);

  // Deposited through one process, pulled through the other, burned once.
  ASSERT_EQ(*a.run(a.queues().deposit(t, fresh_id(), blob_of("one"), kNow)), kStored);
  ASSERT_EQ(*a.run(a.queues().deposit(t, fresh_id(), blob_of("two"), kNow)), kStored);
  // The third argument says whether the blobs are burned; false is a peek. The outer result is
  // empty when the call failed, the inner one when the request id was a replay.
  auto peeked = b.run(b.queues().take(t, fresh_id(), false, kNow));
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ((*peeked)->blobs.size(), 2u);
  auto pulled = b.run(b.queues().take(t, fresh_id(), true, kNow));
  ASSERT_TRUE(pulled && *pulled);
  ASSERT_EQ((*pulled)->blobs.size(), 2u);
  EXPECT_EQ((*pulled)->blobs[0], blob_of("one"));
  // The count is taken before the burn and includes the blobs handed out, so it is 2 although
  // nothing is left afterwards.
  EXPECT_EQ((*pulled)->waiting, 2u);
  auto again = a.run(a.queues().take(t, fresh_id(), true, kNow));
  ASSERT_TRUE(again && *again);
  // An empty queue gives a reply without blobs, which differs from the missing reply of a replay.
  EXPECT_TRUE((*again)->blobs.empty());

  // A request id accepted by one process is a replay at the other, for every kind of request.
  const auto id = fresh_id();
  ASSERT_EQ(*a.run(a.queues().deposit(t, id, blob_of("x"), kNow)), kStored);
  EXPECT_EQ(*b.run(b.queues().deposit(t, id, blob_of("x"), kNow)), RedisQueues::Deposited::replay);
  const auto pull_id = fresh_id();
  ASSERT_TRUE(*b.run(b.queues().take(t, pull_id, true, kNow)));
  auto replayed = a.run(a.queues().take(t, pull_id, true, kNow));
  ASSERT_TRUE(replayed);
  // The queue is empty by now, so a fresh id would have brought an empty reply. No reply at all
  // shows that the id was recognised.
  EXPECT_FALSE(*replayed);

  // Expired blobs are skipped and dropped by a pull; unexpired ones behind them come out.
  const auto te = token_of(2);
  ASSERT_EQ(*a.run(a.queues().deposit(te, fresh_id(), blob_of("old"), kNow)), kStored);
  ASSERT_EQ(*a.run(a.queues().deposit(te, fresh_id(), blob_of("new"), kNow + 50)), kStored);
  // With a ttl of 100, the first blob is 120 old and expired, while the second is 70 old and still
  // good.
  auto later = b.run(b.queues().take(te, fresh_id(), true, kNow + 120));
  ASSERT_TRUE(later && *later);
  ASSERT_EQ((*later)->blobs.size(), 1u);
  EXPECT_EQ((*later)->blobs[0], blob_of("new"));
  EXPECT_EQ((*later)->waiting, 1u);

  // A reply holds what fits one frame; the rest waits for the next pull.
  const auto tb = token_of(3);
  // A reply takes 4 bytes plus 4 more for each blob, as check_big_queue counts it. Two of these
  // blobs come to 60012 bytes and three to 90016, and the limit lies between.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(*a.run(a.queues().deposit(tb, fresh_id(), blob_of(std::to_string(i), 30000), kNow)), kStored);
  auto first = b.run(b.queues().take(tb, fresh_id(), true, kNow));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->blobs.size(), 2u);
  // The count covers the blob that did not fit, which tells the caller to pull again.
  EXPECT_EQ((*first)->waiting, 3u);
  auto second = b.run(b.queues().take(tb, fresh_id(), true, kNow));
  ASSERT_TRUE(second && *second);
  ASSERT_EQ((*second)->blobs.size(), 1u);
  EXPECT_EQ((*second)->blobs[0], blob_of("2", 30000));
}

// A queue many replies long, behind more expired blobs than one request reads: peeks get past
// the expired front, and repeated pulls hand out every blob once, in order, each reply one frame.
void check_big_queue(const std::vector<relay::redis::NodeAddress>& seeds) {
  Process p(seeds, 100);
  const auto t = token_of(9);
  for (int i = 0; i < 20; ++i) {
    // The deposit is made with its own earlier time, so the blob is accepted as fresh then. At
    // kNow it is 200 old, twice the ttl.
    ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("old", 16000), kNow - 200)), kStored);
  }
  std::vector<Bytes> sent;
  for (int i = 0; i < 400; ++i) {
    // Sizes vary from 100 to at most 6099 bytes without randomness; blob 1 has 100 + 7919 % 6000 =
    // 2019. The number in the text keeps the blobs distinct, so a swap or a repeat shows in the
    // final comparison.
    sent.push_back(blob_of("b" + std::to_string(i) + "-", 100 + (i * 7919) % 6000));
    ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), sent.back(), kNow)), kStored);
  }

  std::vector<Bytes> peeked;
  // A peek may spend its whole read on expired blobs and come back empty while the count is still
  // above zero. Five tries are allowed to reach the first good blob.
  for (int tries = 0; tries < 5 && peeked.empty(); ++tries) {
    auto r = p.run(p.queues().take(t, fresh_id(), false, kNow));
    ASSERT_TRUE(r && *r);
    EXPECT_GT((*r)->waiting, 0u);
    peeked = (*r)->blobs;
  }
  ASSERT_FALSE(peeked.empty());
  EXPECT_EQ(peeked.front(), sent.front());

  std::vector<Bytes> got;
  int replies = 0;
  for (;;) {
    auto r = p.run(p.queues().take(t, fresh_id(), true, kNow));
    ASSERT_TRUE(r && *r);
    const auto& blobs = (*r)->blobs;
    // An empty reply does not end the loop by itself, since a pull may have done no more than drop
    // expired blobs. The queue is finished when the count is zero too.
    if (blobs.empty() && (*r)->waiting == 0) break;
    // The size of the encoded reply: a 4-byte count, then a 4-byte length before each blob.
    std::size_t size = 4;
    for (const auto& b : blobs) size += 4 + b.size();
    EXPECT_LE(size, MAX_FRAME_PAYLOAD);
    // This has to be compared before the new blobs join got, because the reply counts them as
    // still waiting.
    EXPECT_EQ((*r)->waiting, sent.size() - got.size());
    got.insert(got.end(), blobs.begin(), blobs.end());
    // Stops the test if the pulls make no progress, where the loop would otherwise run forever.
    ASSERT_LT(++replies, 1000);
  }
  EXPECT_EQ(got, sent);
  EXPECT_GT(replies, 10);
}

// The per-token limits refuse a deposit, change nothing, and make room again after a pull.
void check_limits(const std::vector<relay::redis::NodeAddress>& seeds) {
  // At most 2 blobs and 100 bytes for one token.
  Process p(seeds, 100, TokenLimits{2, 100});
  const auto t = token_of(7);
  ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("a", 40), kNow)), kStored);
  ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("b", 40), kNow)), kStored);
  // Refused for the number of blobs: the total would be just 81 bytes, but this is the third.
  EXPECT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("c", 1), kNow)), RedisQueues::Deposited::full);
  auto both = p.run(p.queues().take(t, fresh_id(), false, kNow));
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->waiting, 2u);
  ASSERT_TRUE(*p.run(p.queues().take(t, fresh_id(), true, kNow)));
  ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("d", 60), kNow)), kStored);
  // Refused for the bytes, since 60 + 41 = 101. The refused blob must not be counted, or the next
  // deposit, which brings the total to exactly 100, would fail as well.
  EXPECT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("e", 41), kNow)),
            RedisQueues::Deposited::full);                                                // 101 bytes
  ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("f", 40), kNow)), kStored);  // exactly 100
}

// A server that forgot the relay's scripts (restarted, or SCRIPT FLUSH) is sent their text again:
// deposits, peeks and pulls go on, before and after.
void check_scripts_forgotten(const std::vector<relay::redis::NodeAddress>& seeds) {
  Process p(seeds, 100);
  const auto t = token_of(11);
  // The key serves to route the command, which reaches one node. That is enough for a single
  // server; in a cluster the other primaries would keep their scripts. A failed assertion here
  // leaves the lambda but not the calling check.
  auto forget = [&] {
    auto r = p.run(p.client().command("any", {std::string("SCRIPT"), std::string("FLUSH")}));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->is_error()) << r->str;
  };
  // A deposit and a peek run before the first flush, so the scripts have already been used when
  // the server forgets them.
  ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("a"), kNow)), kStored);
  ASSERT_TRUE(*p.run(p.queues().take(t, fresh_id(), false, kNow)));
  forget();
  ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), blob_of("b"), kNow)), kStored);
  forget();
  auto peeked = p.run(p.queues().take(t, fresh_id(), false, kNow));
  ASSERT_TRUE(peeked && *peeked);
  EXPECT_EQ((*peeked)->waiting, 2u);
  auto pulled = p.run(p.queues().take(t, fresh_id(), true, kNow));
  ASSERT_TRUE(pulled && *pulled);
  EXPECT_EQ((*pulled)->blobs, (std::vector<Bytes>{blob_of("a"), blob_of("b")}));
}

// Eight depositors and eight pullers over two processes: every blob comes out exactly once.
void check_exactly_once(const std::vector<relay::redis::NodeAddress>& seeds) {
  Process a(seeds, 1000), b(seeds, 1000);
  constexpr int kTokens = 4, kPerWriter = 40, kWriters = 8, kPullers = 8;
  std::atomic<int> writers_done{0};
  std::mutex mu;
  // A multiset keeps duplicates, so a blob handed out twice stays visible.
  std::multiset<std::string> seen;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The loop variable is captured by value, because it changes while the thread runs.
    threads.emplace_back([&, w] {
      Process& p = (w % 2) ? a : b;
      for (int i = 0; i < kPerWriter; ++i) {
        std::string text = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Each writer spreads its 40 blobs over tokens 100 to 103, 10 to each, so every queue
        // receives 80 from eight writers at once.
        auto r = p.run(p.queues().deposit(token_of(100 + i % kTokens), fresh_id(), blob_of(text), kNow));
        ASSERT_TRUE(r && *r == kStored);
      }
      ++writers_done;
    });
  }
  for (int r = 0; r < kPullers; ++r) {
    threads.emplace_back([&, r] {
      Process& p = (r % 2) ? b : a;
      for (int round = 0;; ++round) {
        // Read before the takes, not after. Otherwise a blob deposited between an empty take and
        // this check could stay behind with no puller left to fetch it.
        bool writers_finished = writers_done.load() == kWriters;
        std::size_t got = 0;
        for (int t = 0; t < kTokens; ++t) {
          auto taken = p.run(p.queues().take(token_of(100 + t), fresh_id(), true, kNow));
          ASSERT_TRUE(taken && *taken);
          // The lock is taken after the pull has returned, so pulls still race each other and just
          // the shared set is guarded.
          std::lock_guard lock(mu);
          for (const auto& blob : (*taken)->blobs) seen.insert(std::string(blob.begin(), blob.end()));
          got += (*taken)->blobs.size();
        }
        // Once the writers had finished before the round began, a round that finds all four queues
        // empty means nothing more can arrive.
        if (writers_finished && got == 0) break;
      }
    });
  }
  // After the joins no other thread touches the set, so it is read below without the lock.
  for (auto& t : threads) t.join();
  // 8 writers times 40 blobs is 320. A lost blob and a doubled one would cancel out in this total,
  // which is why each text is also counted below.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& s : seen) EXPECT_EQ(seen.count(s), 1u) << s;
}

// One table of cases for what a pull or peek takes from a queue, run against the in-process rule
// (both of its walks) and the Redis take script. Arrivals never decrease along a queue.
void check_prefix_table(const std::vector<relay::redis::NodeAddress>& seeds) {
  constexpr std::uint64_t kTtl = 100;
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::int64_t>> blobs;  // size, arrival - now
    std::vector<std::size_t> returned;                        // the blobs a reply holds
    std::size_t waiting;                                      // unexpired blobs it declares
    std::size_t left;                                         // unexpired blobs queued after a pull
  };
  // The returned indices refer to the blobs listed in the same case. At a ttl of 100 an offset of
  // -101 has expired and -100 has not. Two blobs of 32762 bytes make 4 + 2 * 32766 = 65536, which
  // must still fit in one reply, so nothing remains for the third.
  const Case cases[] = {
      {"empty queue", {}, {}, 0, 0},
      {"small blobs all fit", {{3, -20}, {5, -10}, {7, 0}}, {0, 1, 2}, 3, 0},
      {"older than the ttl is skipped, as old as it is kept", {{10, -101}, {10, -100}, {10, 0}}, {1, 2}, 2, 0},
      {"all expired", {{10, -300}, {10, -200}}, {}, 0, 0},
      {"a frame's worth, the rest waits", {{30000, 0}, {30000, 0}, {30000, 0}}, {0, 1}, 3, 1},
      {"a frame filled to the byte", {{32762, 0}, {32762, 0}, {1, 0}}, {0, 1}, 3, 1},
      {"a largest blob goes alone", {{relay::kMaxBlobSize, 0}, {100, 0}}, {0}, 2, 1},
      {"expired front, then large blobs", {{10, -150}, {40000, -5}, {40000, 0}}, {1}, 2, 1},
      {"an arrival in the future counts as now", {{10, 0}, {10, 50}}, {0, 1}, 2, 0},
  };
  // The ttl must be the one given to fitting_prefix below, or the two sides would disagree on what
  // has expired.
  Process p(seeds, kTtl);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own token, so what one leaves queued does not reach the next.
    const auto t = token_of(300 + n++);
    Queue queue;
    for (std::size_t i = 0; i < c.blobs.size(); ++i) {
      const auto [size, offset] = c.blobs[i];
      // The sum is done in signed numbers because most offsets are zero or negative.
      const std::uint64_t arrival = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + offset);
      queue.push_back(StoredBlob{blob_of("blob " + std::to_string(i), size), arrival});
      // Passing the arrival as the current time gives the stored blob the same age as its copy in
      // the local queue, so both sides judge equal input.
      ASSERT_EQ(*p.run(p.queues().deposit(t, fresh_id(), queue.back().data, arrival)), kStored);
    }
    std::vector<Bytes> expected;
    for (std::size_t i : c.returned) expected.push_back(queue[i].data);

    for (bool ordered : {true, false}) {
      const relay::Prefix prefix = relay::fitting_prefix(queue, kNow, kTtl, ordered);
      std::vector<Bytes> kept;
      // The prefix holds views of the queue's bytes, so they are copied out while the queue is
      // still alive.
      for (ByteView b : prefix.kept) kept.emplace_back(b.begin(), b.end());
      EXPECT_EQ(kept, expected) << ordered;
      EXPECT_EQ(prefix.waiting, c.waiting) << ordered;
      // Drops from the front what a pull would burn and counts again. In the case with the expired
      // front, the expired blob and the first large one go, leaving 1.
      Queue rest(queue.begin() + static_cast<std::ptrdiff_t>(prefix.burned(queue.size())), queue.end());
      EXPECT_EQ(relay::fitting_prefix(rest, kNow, kTtl, ordered).waiting, c.left) << ordered;
    }
    // The peek comes first and must change nothing, so the pull after it finds the same blobs.
    // Pulling first would empty the queue for the peek.
    for (bool burn : {false, true}) {
      auto taken = p.run(p.queues().take(t, fresh_id(), burn, kNow));
      ASSERT_TRUE(taken && *taken);
      EXPECT_EQ((*taken)->blobs, expected) << burn;
      EXPECT_EQ((*taken)->waiting, c.waiting) << burn;
    }
    // A closing peek counts what the pull left behind, to match the local result for the rest of
    // the queue.
    auto after = p.run(p.queues().take(t, fresh_id(), false, kNow));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->waiting, c.left);
  }
}

TEST(RedisQueues, SingleServer) {
  quorlan::testing::RedisServer server(false, temp_dir("single"));
  std::vector<relay::redis::NodeAddress> seeds{{"127.0.0.1", server.port()}};
  // The checks share one server and stay apart by their tokens: 1 to 3, 300 to 308, 7, 11, 9 and
  // 100 to 103. A new check needs numbers of its own.
  check_semantics(seeds);
  check_prefix_table(seeds);
  check_limits(seeds);
  check_scripts_forgotten(seeds);
  check_big_queue(seeds);
  check_exactly_once(seeds);
}

TEST(RedisQueues, ThreePrimaryCluster) {
  quorlan::testing::RedisCluster cluster(temp_dir("cluster"));
  // The seed is the second node alone, so each client has to find the other primaries through it.
  std::vector<relay::redis::NodeAddress> seeds{{"127.0.0.1", cluster.nodes()[1]->port()}};
  check_semantics(seeds);
  check_big_queue(seeds);
  check_exactly_once(seeds);
}

}  // namespace
}  // namespace quorlan::relay
