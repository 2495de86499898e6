// Offline channels on real files and the locks around them: each test has its own temporary
// directory and its own Profile handle there, on a file system that can be told to fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/contact_lock.h"
#include "app/offline.h"
#include "app/prekeys.h"
#include "faulty_file_system.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "store/channel_store.h"
#include "store/files.h"
#include "store/profile.h"
#include "testing.h"

namespace quorlan::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

class OfflineStore : public fixtures::ProfileTest {
 protected:
  OfflineStore() : ProfileTest("quorlan-offline", &platform::system_clock()) {}
  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(profile_->device_key().has_value());
  }

  std::string channel_path() const { return p().offline_channel_path(own_, contact_); }
  Result<OfflineChannel> load_channel(const PublicIdentity& own, const PublicIdentity& contact, ByteView root,
                                      std::uint64_t now) const {
    return store::load_channel(p(), own, contact, root, now);
  }
  Status save_channel(const OfflineChannel& c, const PublicIdentity& own, const PublicIdentity& contact) const {
    return store::save_channel(p(), c, own, contact);
  }

  std::vector<std::string> files_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      std::string full = (dir_ / n).string();
      if (n.starts_with(prefix) || full.starts_with(prefix)) out.push_back(full);
    }
    return out;
  }

  const PublicIdentity own_ = identity_from_seed(filled(32, 0xA1)).public_key;
  const PublicIdentity contact_ = identity_from_seed(filled(32, 0xB2)).public_key;
  const Bytes root_ = filled(32, 0x5C);
};

TEST_F(OfflineStore, FileNameSaveLoadAndOwnerOnlyMode) {
  EXPECT_EQ(channel_path(),
            (dir_ / ("quorlan-t-offline-" + store::identity_text(own_) + "-" + store::identity_text(contact_) + ".bin"))
                .string());
  EXPECT_EQ(store::identity_text(own_).size(), 16u);
  EXPECT_EQ(p().poll_epoch_path(), (dir_ / "quorlan-t-offline-pollepoch.bin").string());

  OfflineChannel c = *load_channel(own_, contact_, root_, 100);  // no file: fresh
  EXPECT_EQ(c.sending.chain.counter, 0u);
  EXPECT_FALSE(fs::exists(channel_path()));
  ASSERT_TRUE(seal_envelope(c.sending, as_bytes("x"), nullptr));
  c.outbox.push_back({filled(300, 1), 0, false});
  ASSERT_TRUE(save_channel(c, own_, contact_));

  struct stat st {};
  ASSERT_EQ(::stat(channel_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OfflineChannel back = *load_channel(own_, contact_, root_, 100);
  EXPECT_EQ(back.sending.chain.counter, 1u);
  EXPECT_EQ(back.sending.chain.chain_key, c.sending.chain.chain_key);
  ASSERT_EQ(back.outbox.size(), 1u);
  EXPECT_EQ(back.outbox[0].envelope, filled(300, 1));
}

// A damaged file is kept aside and replaced by a channel that receives from the start again but
// never sends: the file left behind keeps sending closed even after another load.
TEST_F(OfflineStore, DamagedChannelFilesAreKeptAsideAndCloseSending) {
  const std::string path = channel_path();
  OfflineChannel bad_version = *load_channel(own_, contact_, root_, 0);
  SecretBytes record = serialize_channel_record(bad_version);
  record[0] = 0x02;
  struct Case {
    const char* name;
    Bytes content;
  } cases[] = {
      {"not sealed", filled(40, 7)},
      {"sealed, record does not parse",
       seal_at_rest(p().device_key()->get().view(), labels::kOfflineChannelAtRest, record.view())},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::write_file_atomic(path, c.content));
    auto loaded = load_channel(own_, contact_, root_, 0);
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_TRUE(sending_closed(loaded->sending)) << c.name;
    EXPECT_EQ(loaded->receiving.chain.counter, 0u) << c.name;
    EXPECT_FALSE(seal_envelope(loaded->sending, as_bytes("x"), nullptr)) << c.name;
    auto kept = fixtures::kept_aside(path);
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(fixtures::read_back(kept[0]), c.content) << c.name;
    auto again = load_channel(own_, contact_, root_, 0);
    ASSERT_TRUE(again) << c.name;
    EXPECT_TRUE(sending_closed(again->sending)) << c.name;
    EXPECT_EQ(files_starting(path + ".unreadable-").size(), 1u) << c.name;
    fs::remove(kept[0]);
  }
}

// A file that cannot be read is an error, not a reason to start over.
TEST_F(OfflineStore, ChannelFileThatCannotBeReadIsAnError) {
  const std::string path = channel_path();
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto loaded = load_channel(own_, contact_, root_, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(), "cannot read the offline channel file " + path + ": Is a directory");
  EXPECT_TRUE(files_starting(path + ".unreadable-").empty());
}

// No two envelopes sealed by one channel share a (key, nonce). For one root and pair of keys the
// envelope key is fixed and the nonce follows from the envelope number, so the numbers sealed over
// any sequence of sends, damage and read errors must all differ. A step that cannot load or whose
// sending is closed seals nothing.
TEST_F(OfflineStore, NoEnvelopeNumberIsSealedTwiceWhateverHappensToTheFile) {
  const std::string path = channel_path();
  auto send = [&](std::vector<std::uint64_t>& numbers) {
    auto loaded = load_channel(own_, contact_, root_, 0);
    if (!loaded || sending_closed(loaded->sending)) return false;
    auto sealed = seal_envelope(loaded->sending, as_bytes("m"), nullptr);
    if (!sealed) return false;
    numbers.push_back(sealed->number);
    return static_cast<bool>(save_channel(*loaded, own_, contact_));
  };
  auto flip_a_byte = [&] {
    Bytes b = fixtures::read_back(path);
    b[b.size() / 2] ^= 0x01;
    ASSERT_TRUE(store::write_file_atomic(path, b));
  };
  struct Case {
    const char* name;
    std::string steps;  // s = send, d = damage the file, r = read error while it lasts, R = read error ends
    int delivered;      // sends that sealed
  } cases[] = {
      {"sends only", "sss", 3},
      {"damage after sends", "ssdss", 2},
      {"damage before the first send", "sdsss", 1},
      {"damage twice", "sdsdss", 1},
      {"read error, then sends again", "ssrsRss", 4},
      {"read error after damage", "sdrsRs", 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    for (const auto& f : files_starting(path + ".unreadable-")) fs::remove(f);
    std::vector<std::uint64_t> numbers;
    for (char step : c.steps) {
      if (step == 's') (void)send(numbers);
      if (step == 'd') flip_a_byte();
      if (step == 'r') {
        fs::rename(path, path + ".held");
        fs::create_directory(path);
      }
      if (step == 'R') {
        fs::remove(path);
        fs::rename(path + ".held", path);
      }
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(c.delivered)) << c.name;
    std::set<std::uint64_t> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << c.name;
  }
}

TEST_F(OfflineStore, PollEpochMustBeExactlyEightBytes) {
  EXPECT_EQ(read_poll_epoch(p()).value(), std::nullopt);
  for (std::size_t n : {7u, 9u}) {
    ASSERT_TRUE(store::write_file_atomic(p().poll_epoch_path(), filled(n, 1)));
    EXPECT_EQ(read_poll_epoch(p()).value(), std::nullopt) << n;
  }
  ASSERT_TRUE(write_poll_epoch(p(), 0x0102030405060708));
  EXPECT_EQ(fixtures::read_back(p().poll_epoch_path()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(read_poll_epoch(p()).value(), 0x0102030405060708u);

  // It holds no secret, so its mode does not matter; a symbolic link is still not followed.
  const std::string path = p().poll_epoch_path();
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(read_poll_epoch(p()).value(), 0x0102030405060708u);
  fs::rename(path, path + ".real");
  fs::create_symlink(path + ".real", path);
  auto linked = read_poll_epoch(p());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().full(), "refusing " + path + ": it is a symbolic link");
}

// A channel save that fails reports "cannot save <path>: <reason>" and the previous channel
// stays readable; a channel file that cannot be read is an error, not a fresh start.
TEST_F(OfflineStore, FailedChannelSavesAndReadsAreErrors) {
  using Op = testing_fs::FaultyFileSystem::Op;
  OfflineChannel c = *load_channel(own_, contact_, root_, 0);
  ASSERT_TRUE(seal_envelope(c.sending, as_bytes("one"), nullptr));
  ASSERT_TRUE(save_channel(c, own_, contact_));
  ASSERT_TRUE(seal_envelope(c.sending, as_bytes("two"), nullptr));
  struct Fault {
    Op op;
    int err;
    const char* reason;
  } faults[] = {
      {Op::Write, ENOSPC, "No space left on device"},
      {Op::Fsync, EIO, "Input/output error"},
      {Op::Rename, EROFS, "Read-only file system"},
  };
  for (const auto& f : faults) {
    disk_.fail_nth(f.op, 1, f.err);
    auto st = save_channel(c, own_, contact_);
    ASSERT_FALSE(st.has_value()) << f.reason;
    EXPECT_EQ(st.error().full(), "cannot save " + channel_path() + ": " + f.reason);
    disk_.clear();
    EXPECT_EQ(load_channel(own_, contact_, root_, 0)->sending.chain.counter, 1u) << f.reason;
    EXPECT_EQ(files_starting("quorlan-t-offline-").size(), 1u) << f.reason;  // no temporary left
  }

  disk_.fail_nth(Op::Write, 1, ENOSPC);
  auto epoch = write_poll_epoch(p(), 7);
  ASSERT_FALSE(epoch.has_value());
  EXPECT_EQ(epoch.error().full(), "cannot save " + p().poll_epoch_path() + ": No space left on device");
  disk_.clear();

  disk_.fail_nth(Op::Open, 1, EMFILE);
  auto loaded = load_channel(own_, contact_, root_, 0);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().full(), "cannot read the offline channel file " + channel_path() + ": Too many open files");
  EXPECT_TRUE(files_starting(channel_path() + ".unreadable-").empty());
  EXPECT_EQ(load_channel(own_, contact_, root_, 0)->sending.chain.counter, 1u);
}

// Two processes of one profile each seal messages on the same channel; with the file lock held
// across every load–modify–save, no message number is used twice and none is lost.
TEST_F(OfflineStore, FileLockKeepsTwoProcessesFromReusingMessageNumbers) {
  constexpr int kPerProcess = 40;
  auto work = [&] {
    for (int i = 0; i < kPerProcess; ++i) {
      auto lock = store::ChannelFileLock::acquire(p(), own_, contact_);
      if (!lock) return 4;
      auto loaded = load_channel(own_, contact_, root_, 0);
      if (!loaded) return 5;
      OfflineChannel c = std::move(*loaded);
      auto s = seal_envelope(c.sending, as_bytes("m"), nullptr);
      if (!s) return 2;
      c.outbox.push_back({std::move(s->bytes), s->number, false});
      if (!save_channel(c, own_, contact_)) return 3;
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(work());
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  OfflineChannel c = *load_channel(own_, contact_, root_, 0);
  EXPECT_EQ(c.sending.chain.counter, 2u * kPerProcess);
  ASSERT_EQ(c.outbox.size(), 2u * kPerProcess);
  for (std::size_t i = 0; i < c.outbox.size(); ++i) EXPECT_EQ(c.outbox[i].number, i);
}

// A lock that cannot be taken stops the work instead of letting it go on unlocked.
TEST_F(OfflineStore, FileLockThatCannotBeTakenIsAnError) {
  const std::string lock_path = channel_path() + ".lock";
  ASSERT_EQ(::mkdir(lock_path.c_str(), 0700), 0);  // not a file that opens for writing
  auto lock = store::ChannelFileLock::acquire(p(), own_, contact_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().full(), "cannot lock " + lock_path + ": Is a directory");
  ASSERT_EQ(::rmdir(lock_path.c_str()), 0);
  // The lock itself refused (the profile's file system does the locking).
  disk_.fail_nth(testing_fs::FaultyFileSystem::Op::Lock, 1, ENOLCK);
  auto refused = store::ChannelFileLock::acquire(p(), own_, contact_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "cannot lock " + lock_path + ": No locks available");
  disk_.clear();
  EXPECT_TRUE(store::ChannelFileLock::acquire(p(), own_, contact_));
}

// Coroutines on several threads that hold one contact's lock across a suspension point never
// interleave; a different contact's lock is independent.
// Prekey publishing against a relay address where nothing listens: deposits fail and are
// ignored, so what is checked is what the channel keeps.
TEST_F(OfflineStore, PrekeysAreRepublishedEachHourWithinTheRecordLimit) {
  platform::ManualClock clock(1'800'000'000'000);
  store::Profile at(p().name(), dir_.string(), disk_, clock);
  const Identity me = identity_from_seed(filled(32, 0xA1));
  net::RelaySettings settings;
  settings.difficulty = 1;
  net::RelayClient relay("127.0.0.1:9", settings);
  OfflineChannel c = fresh_channel(root_, OwnKey(own_), ContactKey(contact_));
  auto keep = [&] {
    asio::io_context io;
    std::optional<Status> st;
    asio::co_spawn(io, keep_prekeys_findable(at, c, me, contact_, root_, relay), [&](std::exception_ptr e, Status s) {
      if (e) std::rethrow_exception(e);
      st = std::move(s);
    });
    io.run();
    ASSERT_TRUE(st && *st);
  };
  const std::uint64_t hour = clock.hour_slot();

  keep();  // none held: a full batch
  EXPECT_EQ(c.receiving.prekeys.size(), kPrekeyBatchSize);
  EXPECT_EQ(newest_batch_hour(c.receiving.prekeys), hour);
  keep();  // this hour's batch is out there: nothing more
  EXPECT_EQ(c.receiving.prekeys.size(), kPrekeyBatchSize);
  clock.advance_ms(3'600'000);
  keep();  // a new hour: a refresh, whatever is still held
  EXPECT_EQ(c.receiving.prekeys.size(), kPrekeyBatchSize + kPrekeyRefreshSize);
  EXPECT_EQ(newest_batch_hour(c.receiving.prekeys), hour + 1);

  // A lifetime of hourly refreshes fits in a channel record.
  EXPECT_LE(kPrekeyBatchSize + kPrekeyLifetimeSeconds / 3600 * kPrekeyRefreshSize + kPrekeyBatchSize,
            kPrekeyStoreLimit);
  // Should more be held (full batches hour after hour), the secrets that expire soonest make room
  // and the record stays readable.
  for (int h = 0; h < 55; ++h) {
    clock.advance_ms(3'600'000);
    generate_prekeys(c.receiving.prekeys, me, kPrekeyBatchSize, clock.now_seconds() + kPrekeyLifetimeSeconds);
  }
  const std::size_t held = c.receiving.prekeys.size();
  ASSERT_GE(held, kPrekeyStoreLimit);
  std::uint64_t soonest = UINT64_MAX;
  for (const auto& [id, secret] : c.receiving.prekeys) soonest = std::min(soonest, secret.expires_at);
  clock.advance_ms(3'600'000);
  keep();
  EXPECT_EQ(c.receiving.prekeys.size(), kPrekeyStoreLimit);
  for (const auto& [id, secret] : c.receiving.prekeys) EXPECT_GT(secret.expires_at, soonest);
  auto reloaded = store::load_channel(at, own_, contact_, root_, clock.now_seconds());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->receiving.prekeys.size(), kPrekeyStoreLimit);
  EXPECT_FALSE(sending_closed(reloaded->sending)) << "the saved record parses";
}

TEST(ContactLock, SerialisesLoadModifySaveAcrossThreads) {
  PublicIdentity key{};
  key = *PublicIdentity::from(Bytes(32, 0x33));
  EXPECT_EQ(&contact_lock(key), &contact_lock(key));
  PublicIdentity other = key;
  other[0] = 0x34;
  EXPECT_NE(&contact_lock(key), &contact_lock(other));

  asio::thread_pool pool(4);
  int inside = 0, max_inside = 0, done = 0;
  std::mutex m;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          AsyncLockGuard guard = co_await lock_contact(key);
          {
            std::lock_guard l(m);
            max_inside = std::max(max_inside, ++inside);
          }
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          std::lock_guard l(m);
          --inside;
          ++done;
        },
        asio::detached);
  }
  pool.join();
  EXPECT_EQ(done, 50);
  EXPECT_EQ(max_inside, 1);
  EXPECT_TRUE(contact_lock(key).try_lock());  // released by the last holder
  contact_lock(key).unlock();
}

TEST(OfflinePlaintext, SplitsAtTheFirstSeparator) {
  struct Case {
    Bytes plaintext;
    std::string id, text;
  } cases[] = {
      {Bytes{'1', '-', '0', 0x01, 'h', 'i', 0x01, '!'}, "1-0", "hi\x01!"},
      {Bytes{'n', 'o', ' ', 'i', 'd'}, "", "no id"},
      {Bytes{'x', 0x01, 0xFF}, "x", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto [id, text] = split_offline_plaintext(c.plaintext);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(max_offline_text_size(), 64072u);
}

}  // namespace
}  // namespace quorlan::app
