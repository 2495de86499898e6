// Relay stores over real files: both stores keep state across reopen; the journal store replays,
// cuts torn tails, survives a crash between its two compaction renames and compacts when large.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "store/files.h"
#include "relay/relay_store.h"

namespace quorlan::relay_store {
namespace {

using relay::Token;

Token tok(std::uint8_t v) {
  Token t;
  t.fill(v);
  return t;
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/relay-store-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Applies changes the way the relay does: change the map, then tell the store.
struct Harness {
  std::unique_ptr<RelayStore> store;
  Queues q;

  void deposit(std::uint8_t t, Bytes blob, std::uint64_t at = 100) {
    auto& queue = q[tok(t)];
    queue.push_back({std::move(blob), at});
    ASSERT_TRUE(store->deposited(q, tok(t), queue.back()));
  }
  void pull(std::uint8_t t) {
    q.erase(tok(t));
    ASSERT_TRUE(store->pulled(q, tok(t)));
  }
};

std::map<std::uint8_t, std::vector<Bytes>> contents(const Queues& q) {
  std::map<std::uint8_t, std::vector<Bytes>> out;
  for (const auto& [t, queue] : q)
    for (const auto& b : queue) out[t[0]].push_back(b.data);
  return out;
}

Bytes slurp(const std::string& p) { return files::read_file(p).data; }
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

TEST_P(BothStores, StateSurvivesReopen) {
  Harness h{open(), {}};
  auto first = h.store->load();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->restored, 0u);
  ASSERT_TRUE(h.store->swept(h.q, false));
  EXPECT_EQ(slurp(path), (Bytes{0, 0, 0, 0}));  // the first sweep creates the snapshot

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
  h.deposit(3, {5});
  auto third = open()->load();
  ASSERT_TRUE(third);
  EXPECT_EQ(contents(third->queues), contents(h.q));
  EXPECT_TRUE(third->notes.empty());

  // Expiry is not a journalled change: the sweep that drops blobs must still make it durable.
  ASSERT_TRUE(h.store->swept(h.q, false));
  h.q.clear();
  ASSERT_TRUE(h.store->swept(h.q, true));
  auto fourth = open()->load();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->restored, 0u);
}

INSTANTIATE_TEST_SUITE_P(Relay, BothStores, ::testing::Values("snapshot", "journal"));

class JournalStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path + "/relay-store.bin";
  std::string journal = journal_path_for(path);

  Harness started(std::size_t compact_bytes = kDefaultCompactBytes) {
    Harness h{make_journal_store(path, compact_bytes), {}};
    auto l = h.store->load();
    EXPECT_TRUE(l);
    h.q = std::move(l->queues);
    EXPECT_TRUE(h.store->swept(h.q, false));
    return h;
  }
  Loaded reload() {
    auto l = make_journal_store(path)->load();
    EXPECT_TRUE(l);
    return std::move(*l);
  }
};

TEST_F(JournalStoreTest, ChangesGoToTheJournalOnly) {
  EXPECT_EQ(journal, dir.path + "/relay-store.journal");
  Harness h = started();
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
  const Bytes whole = slurp(journal);
  // Every proper prefix of the last record reads as the state before it.
  const std::size_t last = 4 + 1 + 32 + 8 + 2 + 8;
  Queues before = h.q;
  before[tok(2)].clear();
  before.erase(tok(2));
  for (std::size_t cut = 1; cut < last; ++cut) {
    put(journal, Bytes(whole.begin(), whole.end() - static_cast<long>(cut)));
    EXPECT_EQ(contents(reload().queues), contents(before)) << cut;
  }
  // After a reload the torn bytes are gone, so new records are read back.
  put(journal, Bytes(whole.begin(), whole.end() - 5));
  Harness h2{make_journal_store(path), {}};
  h2.q = h2.store->load()->queues;
  h2.deposit(3, {3});
  EXPECT_EQ(contents(reload().queues), contents(h2.q));
}

TEST_F(JournalStoreTest, DamagedRecordStopsReplayAndKeepsTheJournalAside) {
  Harness h = started();
  h.deposit(1, {1});
  h.deposit(2, {2});
  h.deposit(3, {3});
  Bytes j = slurp(journal);
  j[40 + 4 + 1 + 32 + 8 + 1 + 8 + 10] ^= 0x01;  // inside the second record
  put(journal, j);
  Loaded l = reload();
  EXPECT_EQ(contents(l.queues), (std::map<std::uint8_t, std::vector<Bytes>>{{1, {{1}}}}));
  ASSERT_EQ(l.notes.size(), 1u);
  EXPECT_NE(l.notes[0].find("journal"), std::string::npos);

  // A length field no record can have is damage too, even in the last record: the journal is
  // kept aside instead of being cut there as if a write had been torn.
  Harness h2 = started();
  h2.deposit(1, {1});
  h2.deposit(2, {2});
  Bytes j2 = slurp(journal);
  j2[40 + 4 + 1 + 32 + 8 + 1 + 8] = 0x7F;  // high byte of the second record's length
  put(journal, j2);
  Loaded l2 = reload();
  EXPECT_EQ(contents(l2.queues), (std::map<std::uint8_t, std::vector<Bytes>>{{1, {{1}}}}));
  ASSERT_EQ(l2.notes.size(), 1u);
  EXPECT_NE(l2.notes[0].find("journal"), std::string::npos);
}

TEST_F(JournalStoreTest, CrashBetweenCompactionRenamesNeitherLosesNorDuplicates) {
  Harness h = started();
  h.deposit(1, {1});
  h.deposit(1, {2});
  h.pull(1);
  h.deposit(1, {3});
  h.deposit(2, {4});
  const Bytes old_journal = slurp(journal);
  ASSERT_TRUE(h.store->swept(h.q, false));  // compaction: new snapshot, then an empty journal
  EXPECT_EQ(slurp(journal).size(), 40u);
  put(journal, old_journal);  // as if the process died after the snapshot rename
  Loaded l = reload();
  EXPECT_EQ(contents(l.queues), contents(h.q));
  EXPECT_EQ(l.restored, 2u);
}

TEST_F(JournalStoreTest, CompactsWhenTheJournalOutgrowsTheSnapshot) {
  Harness h = started(1000);
  for (std::uint8_t i = 0; i < 30; ++i) h.deposit(i, Bytes(100, i));
  EXPECT_LT(slurp(journal).size(), 1000u + 200u);
  EXPECT_GT(slurp(path).size(), 1000u);
  EXPECT_EQ(reload().restored, 30u);
}

}  // namespace
}  // namespace quorlan::relay_store
