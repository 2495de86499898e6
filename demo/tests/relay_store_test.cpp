// Relay stores over real files: both stores keep state across reopen; the journal store replays,
// cuts torn tails, survives a crash between its two compaction renames, compacts when large and
// rolls full segments over onto spares written ahead.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <map>

#include "faulty_file_system.h"
#include "relay/relay_store.h"
#include "store/files.h"

namespace quorlan::relay {

using namespace relay_store;  // the journal and snapshot codecs
namespace {

using relay::Token;

Token tok(std::uint8_t v) {
  ByteArray<32> t;
  t.fill(v);
  return Token(t);
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/relay-store-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Applies changes the way the relay does: change the map, then tell the store and wait until the
// change is settled.
struct Harness {
  std::unique_ptr<RelayStore> store;
  Queues q;
  std::shared_ptr<Status> last = std::make_shared<Status>();

  void start() {
    Listener l;
    l.settled = [last = last](std::uint64_t, const Status& st) {
      if (!st) *last = st;
    };
    store->start(std::move(l));
  }
  void settle(const Recorded& r) {
    if (r.status) {
      ASSERT_TRUE(*r.status);
      return;
    }
    store->flush();
    ASSERT_TRUE(*last);
  }
  SeenEntry seen() { return {relay::RequestId{}, 0}; }
  void deposit(std::uint8_t t, Bytes blob, std::uint64_t at = static_cast<std::uint64_t>(std::time(nullptr))) {
    auto& queue = q[tok(t)];
    queue.push_back({std::move(blob), at});
    settle(store->deposited(q, tok(t), queue.back(), seen()));
  }
  void pull(std::uint8_t t) {
    q.erase(tok(t));
    settle(store->pulled(q, tok(t), seen()));
  }
};

std::map<std::uint8_t, std::vector<Bytes>> contents(const Queues& q) {
  std::map<std::uint8_t, std::vector<Bytes>> out;
  for (const auto& [t, queue] : q)
    for (const auto& b : queue) out[t[0]].push_back(b.data);
  return out;
}

Bytes slurp(const std::string& p) { return store::read_file(p).data; }
void put(const std::string& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class BothStores : public ::testing::TestWithParam<std::string> {
 protected:
  TempDir dir;
  std::string path = dir.path + "/relay-store.bin";
  std::unique_ptr<RelayStore> open() {
    return GetParam() == "journal" ? make_journal_store(path) : make_snapshot_store(path);
  }
};

// Compaction merges the files through views into their buffers and writes the snapshot in
// pieces; the result must be byte for byte the snapshot of the same state held as owned queues.
TEST(SnapshotCodec, MergingThroughViewsWritesTheSameSnapshot) {
  Queues base;
  base[tok(1)] = {{Bytes{1}, 10}, {Bytes{2, 2}, 11}, {Bytes{3, 3, 3}, 12}};
  base[tok(2)] = {{Bytes(70000, 7), 13}};
  base[tok(3)] = {{Bytes{}, 14}};
  const Bytes snapshot = encode_snapshot(base);
  Bytes journal = encode_journal_header(sha256(snapshot));
  const StoredBlob fresh{Bytes(5000, 9), 20};
  append(journal, encode_seen_record({relay::RequestId{}, 30}));
  append(journal, encode_journal_record(JournalRecord::Deposit, tok(4), &fresh));
  append(journal, encode_journal_record(JournalRecord::PartialPull, tok(1), nullptr, 1));
  append(journal, encode_journal_record(JournalRecord::Pull, tok(2)));
  append(journal, encode_journal_record(JournalRecord::Deposit, tok(2), &fresh));

  Queues owned = parse_snapshot(snapshot).queues;
  std::vector<SeenEntry> seen_owned, seen_views;
  const auto r1 = replay_journal(journal, owned, &seen_owned);
  QueueViews views = parse_snapshot_views(snapshot).queues;
  const auto r2 = replay_journal(journal, views, &seen_views);
  EXPECT_EQ(r1.good_end, journal.size());
  EXPECT_EQ(r2.good_end, r1.good_end);
  EXPECT_EQ(seen_views, seen_owned);

  auto sorted = [](const Queues& q) {
    std::map<ByteArray<32>, std::vector<std::pair<Bytes, std::uint64_t>>> out;
    for (const auto& [token, blobs] : q)
      for (const auto& b : blobs) out[token].emplace_back(b.data, b.arrival);
    return out;
  };
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
    Bytes streamed;
    Sha256 hash;
    const std::size_t n = encode_snapshot(views, piece, [&](ByteView p) {
      append(streamed, p);
      hash.update(p);
      return true;
    });
    EXPECT_EQ(n, streamed.size());
    EXPECT_EQ(streamed.size(), encode_snapshot(owned).size()) << piece;
    const auto parsed = parse_snapshot(streamed);
    EXPECT_TRUE(parsed.complete);
    EXPECT_EQ(sorted(parsed.queues), sorted(owned)) << piece;
    EXPECT_EQ(hash.finish(), sha256(streamed)) << piece;
  }
  // A sink that refuses stops the encoding.
  int calls = 0;
  encode_snapshot(views, 1, [&](ByteView) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST_P(BothStores, StateSurvivesReopen) {
  Harness h{open(), {}};
  auto first = h.store->load();
  ASSERT_TRUE(first);
  h.start();
  EXPECT_EQ(first->restored, 0u);
  ASSERT_TRUE(h.store->swept(h.q, false));
  h.store->flush();
  EXPECT_EQ(slurp(path), (Bytes{0, 0, 0, 0}));  // the snapshot exists from the start

  h.deposit(1, {1});
  h.deposit(2, {2});
  h.deposit(1, {3});
  h.pull(2);
  h.deposit(2, {4});
  auto again = open()->load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->restored, 3u);
  EXPECT_EQ(contents(again->queues), contents(h.q));

  ASSERT_TRUE(h.store->swept(h.q, false));
  h.store->flush();
  h.deposit(3, {5});
  auto third = open()->load();
  ASSERT_TRUE(third);
  EXPECT_EQ(contents(third->queues), contents(h.q));
  EXPECT_TRUE(third->notes.empty());

  // Expiry is not a journalled change: the sweep that drops blobs must still make it durable.
  h.deposit(4, {6}, 100);  // arrived long ago: past the time to live
  ASSERT_TRUE(h.store->swept(h.q, false));
  h.store->flush();
  h.q.erase(tok(4));
  ASSERT_TRUE(h.store->swept(h.q, true));
  h.store->flush();
  auto fourth = open()->load();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(contents(fourth->queues), contents(h.q));
  EXPECT_EQ(fourth->restored, 4u);
}

// The replay-cache entries of deposits and pulls come back on reopen: a request captured before a
// restart is still known after it.
TEST_P(BothStores, ReplayCacheSurvivesReopen) {
  Harness h{open(), {}};
  ASSERT_TRUE(h.store->load());
  h.start();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  std::vector<SeenEntry> entries;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    ByteArray<32> id{};
    id[0] = i;
    entries.push_back({relay::RequestId(id), now - i});
  }
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto& queue = h.q[tok(1)];
    queue.push_back({Bytes{i}, now});
    h.settle(h.store->deposited(h.q, tok(1), queue.back(), entries[i]));
  }
  h.q.erase(tok(1));
  h.settle(h.store->pulled(h.q, tok(1), entries[2]));
  auto again = open()->load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seen, entries);
}

INSTANTIATE_TEST_SUITE_P(Relay, BothStores, ::testing::Values("snapshot", "journal"));

class JournalStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path + "/relay-store.bin";
  std::string journal = journal_path_for(path);

  std::string segment(int n) const { return journal + "." + std::to_string(n); }
  // The highest-numbered segment present.
  std::string newest_segment() const {
    int best = -1;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("relay-store.journal.") && name.find_first_not_of("0123456789", 20) == std::string::npos)
        best = std::max(best, std::stoi(name.substr(20)));
    }
    return segment(best);
  }

  Harness started(std::size_t compact_bytes = kDefaultCompactBytes) {
    Harness h{make_journal_store(path, compact_bytes), {}};
    auto l = h.store->load();
    EXPECT_TRUE(l);
    h.q = std::move(l->queues);
    h.start();
    EXPECT_TRUE(h.store->swept(h.q, false));
    h.store->flush();
    return h;
  }
  Loaded reload() {
    auto l = make_journal_store(path)->load();
    EXPECT_TRUE(l);
    return std::move(*l);
  }
};

// Sizes of the records of a deposit of a one-byte blob: its replay-cache entry, then the deposit.
constexpr std::size_t kSeen = 4 + 1 + 32 + 8 + 8;
constexpr std::size_t kDeposit1 = 4 + 1 + 32 + 8 + 1 + 8;

TEST_F(JournalStoreTest, ChangesGoToTheJournalOnly) {
  EXPECT_EQ(journal, dir.path + "/relay-store.journal");
  Harness h = started();
  EXPECT_EQ(newest_segment(), segment(1));
  const Bytes snapshot = slurp(path);
  for (std::uint8_t i = 0; i < 20; ++i) h.deposit(i % 3, Bytes(100, i));
  h.pull(1);
  EXPECT_EQ(slurp(path), snapshot);
  EXPECT_EQ(reload().restored, h.q[tok(0)].size() + h.q[tok(2)].size());
}

TEST_F(JournalStoreTest, TornTailIsIgnoredAndCutOff) {
  Harness h = started();
  h.deposit(1, {1, 1});
  h.deposit(2, {2, 2});
  const std::string seg = segment(1);
  const Bytes whole = slurp(seg);
  // Every proper prefix of the last record reads as the state before it.
  const std::size_t last = 4 + 1 + 32 + 8 + 2 + 8;
  Queues before = h.q;
  before[tok(2)].clear();
  before.erase(tok(2));
  for (std::size_t cut = 1; cut < last; ++cut) {
    put(seg, Bytes(whole.begin(), whole.end() - static_cast<long>(cut)));
    EXPECT_EQ(contents(reload().queues), contents(before)) << cut;
  }
  // After a reload the torn bytes are gone, so new records are read back.
  put(seg, Bytes(whole.begin(), whole.end() - 5));
  Harness h2{make_journal_store(path), {}};
  h2.q = h2.store->load()->queues;
  h2.start();
  h2.deposit(3, {3});
  EXPECT_EQ(contents(reload().queues), contents(h2.q));
}

TEST_F(JournalStoreTest, DamagedRecordStopsReplayAndKeepsTheJournalAside) {
  Harness h = started();
  h.deposit(1, {1});
  h.deposit(2, {2});
  h.deposit(3, {3});
  Bytes j = slurp(segment(1));
  j[40 + kSeen + kDeposit1 + kSeen + 10] ^= 0x01;  // inside the second deposit
  put(segment(1), j);
  Loaded l = reload();
  EXPECT_EQ(contents(l.queues), (std::map<std::uint8_t, std::vector<Bytes>>{{1, {{1}}}}));
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_NE(l.notes[0].find("journal"), std::string::npos);

  // A length field no record can have is damage too, even in the last record: the journal is
  // kept aside instead of being cut there as if a write had been torn. (The reload above wrote
  // what it restored as the new snapshot.)
  Harness h2 = started();
  h2.deposit(1, {1});
  h2.deposit(2, {2});
  Bytes j2 = slurp(newest_segment());
  j2[40 + kSeen + kDeposit1 + kSeen] = 0x7F;  // high byte of the second deposit's length
  put(newest_segment(), j2);
  Loaded l2 = reload();
  EXPECT_EQ(contents(l2.queues), (std::map<std::uint8_t, std::vector<Bytes>>{{1, {{1}, {1}}}}));
  ASSERT_EQ(l2.notes.size(), 1u);
  EXPECT_NE(l2.notes[0].find("journal"), std::string::npos);
}

// A compaction closes segment 1, writes the new snapshot while records go to segment 2, gives
// segment 2 the new snapshot's hash, renames the snapshot and deletes segment 1. A crash between
// any two of these steps restores every change exactly once.
TEST_F(JournalStoreTest, CrashDuringCompactionNeitherLosesNorDuplicates) {
  Harness h = started();
  h.deposit(1, {1});
  h.deposit(1, {2});
  h.pull(1);
  h.deposit(1, {3});
  h.deposit(2, {4});
  const Bytes old_snapshot = slurp(path), old_segment = slurp(segment(1));
  ASSERT_TRUE(h.store->swept(h.q, false));
  h.store->flush();
  EXPECT_FALSE(std::filesystem::exists(segment(1)));
  h.deposit(2, {5});  // into segment 2, after the compaction
  h.pull(1);
  const Bytes new_snapshot = slurp(path), new_segment = slurp(segment(2));
  Bytes unbased = new_segment;
  std::fill(unbased.begin() + 8, unbased.begin() + 40, 0);

  struct Case {
    const char* name;
    const Bytes* snapshot;
    const Bytes* seg2;
    bool seg1;
  } cases[] = {
      {"after the snapshot rename", &new_snapshot, &new_segment, true},
      {"after the base was written", &old_snapshot, &new_segment, true},
      {"before the base was written", &old_snapshot, &unbased, true},
      {"after segment 1 was deleted", &new_snapshot, &new_segment, false},
  };
  for (const auto& c : cases) {
    for (int n = 3; n < 8; ++n) std::filesystem::remove(segment(n));  // made by the previous reload
    put(path, *c.snapshot);
    put(segment(2), *c.seg2);
    if (c.seg1) put(segment(1), old_segment);
    else std::filesystem::remove(segment(1));
    Loaded l = reload();
    EXPECT_EQ(contents(l.queues), contents(h.q)) << c.name;
    EXPECT_EQ(l.restored, 2u) << c.name;
    EXPECT_TRUE(l.notes.empty()) << c.name;
  }
}

TEST_F(JournalStoreTest, CompactsWhenTheJournalOutgrowsTheSnapshot) {
  Harness h = started(1000);
  for (std::uint8_t i = 0; i < 30; ++i) h.deposit(i, Bytes(100, i));
  EXPECT_LT(slurp(newest_segment()).size(), 1000u + 400u);
  EXPECT_GT(slurp(path).size(), 1000u);
  EXPECT_EQ(reload().restored, 30u);
}

// A busy segment rolls over onto a spare written ahead. The records go inside the spare's
// reserve (the file does not grow), a spare that cannot be taken leaves them in the segment they
// were going to, a restart goes on with the chain of segments without writing a new snapshot,
// and a write torn inside a reserve reads as the end of the records.
TEST_F(JournalStoreTest, FullSegmentsRollOverOntoSparesWrittenAhead) {
  using namespace std::chrono_literals;
  testing_fs::FaultyFileSystem fs;
  Harness h{make_journal_store(path, std::size_t{1} << 30, relay::kDefaultTtl, fs), {}};
  auto l = h.store->load();
  ASSERT_TRUE(l);
  h.start();
  const Bytes snapshot = slurp(path);
  std::uint8_t n = 0;
  auto deposit_until = [&](auto done) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !done() && std::chrono::steady_clock::now() < deadline;)
      ++n, h.deposit(n % 8, Bytes(60000, n));
    ASSERT_TRUE(done());
  };
  auto exists = [](const std::string& p) { return [p] { return std::filesystem::exists(p); }; };

  fs.fail_nth(testing_fs::FaultyFileSystem::Op::Rename, 1, EIO);  // the first spare's
  deposit_until([&] { return fs.fired(testing_fs::FaultyFileSystem::Op::Rename); });
  EXPECT_FALSE(std::filesystem::exists(segment(2)));
  deposit_until(exists(segment(2)));  // onto the next spare, of 8 MiB
  deposit_until(exists(segment(3)));
  // Segment 3 is the 16 MiB spare with one batch in it. Segment 2 grows past its 8 MiB only when
  // the spare of 16 MiB was not written by the time it was full (a busy machine).
  EXPECT_EQ(std::filesystem::file_size(segment(3)), 16u << 20);
  EXPECT_GE(std::filesystem::file_size(segment(2)), 8u << 20);
  h.store.reset();

  Loaded back = reload();
  EXPECT_EQ(contents(back.queues), contents(h.q));
  EXPECT_TRUE(back.notes.empty());
  EXPECT_EQ(slurp(path), snapshot);
  EXPECT_FALSE(std::filesystem::exists(journal + ".spare"));

  // After the last whole record: a record whose check fails, then the zeros of the reserve.
  Bytes seg = slurp(newest_segment());
  Bytes torn = frame_journal_record(static_cast<std::uint8_t>(JournalRecord::Pull), Bytes(32, 1));
  torn.back() ^= 1;
  seg.insert(seg.end(), torn.begin(), torn.end());
  seg.resize(seg.size() + (1u << 20), 0);
  put(newest_segment(), seg);
  back = reload();
  EXPECT_EQ(contents(back.queues), contents(h.q));
  EXPECT_TRUE(back.notes.empty());
  // Anything but zeros after it is damage.
  seg.back() = 1;
  put(newest_segment(), seg);
  back = reload();
  EXPECT_EQ(contents(back.queues), contents(h.q));
  ASSERT_EQ(back.notes.size(), 1u);
  EXPECT_NE(back.notes[0].find("damaged"), std::string::npos);
}

}  // namespace
}  // namespace quorlan::relay
