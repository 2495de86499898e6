// The profile store on real files: each test has its own temporary directory and its own
// Profile handle there (no working-directory or environment changes), on a real POSIX file
// system that can be told to fail one system call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/direct_chat.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/pin_text.h"
#include "faulty_file_system.h"
#include "platform/clock.h"
#include "quorlan/crypto.h"
#include "quorlan/labels.h"
#include "store/files.h"
#include "store/profile.h"
#include "testing.h"

namespace quorlan {
namespace {

namespace fs = std::filesystem;
using namespace quorlan::store;
using Op = testing_fs::FaultyFileSystem::Op;

using fixtures::kept_aside;
using fixtures::read_back;

class ProfileStore : public fixtures::ProfileTest {
 protected:
  ProfileStore() : ProfileTest("quorlan-store") {}

  const Key32& key() {
    auto k = p().device_key();
    EXPECT_TRUE(k.has_value());
    return k->get();
  }
  static void write_raw(const std::string& path, ByteView data) {
    ASSERT_TRUE(store::write_file_atomic(path, data).has_value());
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  void clear_dir() const {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
  std::vector<std::string> entries() const { return fixtures::entries(dir_); }
  // The outcome of pinning, as the front end prints it.
  std::string pin_output(const std::string& name, const PublicIdentity& key, const PairwiseRoot& root) {
    auto outcome = pin_contact(p(), name, key, root);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().full());
    if (!outcome) return "";
    std::string text;
    for (const auto& line : cli::pin_outcome_lines(name, *outcome)) text += line + "\n";
    return text;
  }
  ContactMap contacts() {
    auto c = load_contacts(p());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().full());
    return c ? std::move(*c) : ContactMap{};
  }
};

PublicIdentity key_of(std::uint8_t b) {
  PublicIdentity k;
  k = *PublicIdentity::from(Bytes(32, b));
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(b + i);
  return k;
}
PairwiseRoot root_of(std::uint8_t b) {
  ByteArray<32> r;
  r.fill(b);
  return PairwiseRoot(r);
}

TEST(ProfileNames, FileNamesFollowTheProfileName) {
  Profile t("t");
  EXPECT_EQ(t.file_path("contacts"), "quorlan-t-contacts.bin");
  EXPECT_EQ(t.history_path("a.b"), "quorlan-t-history-a_b.bin");
  EXPECT_EQ(t.history_path("a_b"), t.history_path("a.b"));
  EXPECT_EQ(t.history_path("Zo\xC3\xAB"), "quorlan-t-history-Zo_.bin");
  EXPECT_EQ(t.history_path("0001 0203 0405 0607"), "quorlan-t-history-0001_0203_0405_0607.bin");
  EXPECT_EQ(t.history_path("127.0.0.1:9000"), "quorlan-t-history-127_0_0_1_9000.bin");
  EXPECT_EQ(t.poll_epoch_path(), "quorlan-t-offline-pollepoch.bin");
  PublicIdentity own, contact;
  own = *PublicIdentity::from(Bytes(32, 0xab));
  contact = *PublicIdentity::from(Bytes(32, 0x01));
  EXPECT_EQ(t.offline_channel_path(own, contact), "quorlan-t-offline-abababababababab-0101010101010101.bin");
  EXPECT_EQ(Profile::lock_path(t.offline_channel_path(own, contact)),
            "quorlan-t-offline-abababababababab-0101010101010101.bin.lock");

  EXPECT_EQ(Profile("").identity_path(), "quorlan--identity.bin");
  EXPECT_EQ(Profile("work.2").history_path("x"),
            "quorlan-work.2-history-x.bin");  // the profile part is never sanitised
  EXPECT_EQ(Profile("p", "/var/q").device_key_path(), "/var/q/quorlan-p-devkey.bin");
  EXPECT_EQ(Profile("p", "/var/q/").contacts_path(), "/var/q/quorlan-p-contacts.bin");
}

// Every QUORLAN_* variable is read by Config::from_environment, with the parsing each had.
TEST(Config, ReadsEveryVariableOnce) {
  const char* kVars[] = {"QUORLAN_PROFILE",   "QUORLAN_STRICT",     "QUORLAN_RELAY_KEY",   "QUORLAN_RELAY_POW",
                         "QUORLAN_RELAY_TTL", "QUORLAN_RELAY_DATA", "QUORLAN_RELAY_STORE", "QUORLAN_RELAY_JOURNAL_MAX"};
  for (const char* v : kVars) ::unsetenv(v);
  cli::Config d = cli::Config::from_environment();
  EXPECT_EQ(d.profile, "default");
  EXPECT_FALSE(d.strict);
  EXPECT_FALSE(d.relay_key.key.has_value());
  EXPECT_FALSE(d.relay_key.warn_length);
  EXPECT_EQ(d.relay_pow, relay::kDefaultDifficulty);
  EXPECT_EQ(d.relay_ttl, relay::kDefaultTtl);
  EXPECT_EQ(d.relay_data, "relay-store.bin");
  EXPECT_FALSE(d.relay_snapshot_store);
  EXPECT_FALSE(d.relay_journal_max.has_value());

  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const cli::Config&)> check;
  };
  const Case cases[] = {
      {"QUORLAN_PROFILE", "", [](const cli::Config& c) { return c.profile.empty(); }},
      {"QUORLAN_PROFILE", "work.2", [](const cli::Config& c) { return c.profile == "work.2"; }},
      {"QUORLAN_PROFILE", "bad\xFF", [](const cli::Config& c) { return c.profile == "default"; }},
      {"QUORLAN_STRICT", "", [](const cli::Config& c) { return !c.strict; }},
      {"QUORLAN_STRICT", "0", [](const cli::Config& c) { return !c.strict; }},
      {"QUORLAN_STRICT", "00", [](const cli::Config& c) { return c.strict; }},
      {"QUORLAN_STRICT", "\xFF", [](const cli::Config& c) { return !c.strict; }},
      {"QUORLAN_RELAY_KEY", "abc", [](const cli::Config& c) { return c.relay_key.warn_length && !c.relay_key.key; }},
      {"QUORLAN_RELAY_KEY", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       [](const cli::Config& c) { return !c.relay_key.warn_length && c.relay_key.key.has_value(); }},
      {"QUORLAN_RELAY_POW", "+7", [](const cli::Config& c) { return c.relay_pow == 7; }},
      {"QUORLAN_RELAY_POW", "256", [](const cli::Config& c) { return c.relay_pow == relay::kDefaultDifficulty; }},
      {"QUORLAN_RELAY_TTL", "60", [](const cli::Config& c) { return c.relay_ttl == 60; }},
      {"QUORLAN_RELAY_DATA", "d/x.bin", [](const cli::Config& c) { return c.relay_data == "d/x.bin"; }},
      {"QUORLAN_RELAY_DATA", "\xFF", [](const cli::Config& c) { return c.relay_data == "relay-store.bin"; }},
      {"QUORLAN_RELAY_STORE", "snapshot", [](const cli::Config& c) { return c.relay_snapshot_store; }},
      {"QUORLAN_RELAY_STORE", "journal", [](const cli::Config& c) { return !c.relay_snapshot_store; }},
      {"QUORLAN_RELAY_JOURNAL_MAX", "4096", [](const cli::Config& c) { return c.relay_journal_max == 4096u; }},
      {"QUORLAN_RELAY_JOURNAL_MAX", "4k", [](const cli::Config& c) { return !c.relay_journal_max; }},
      {"QUORLAN_RELAY_JOURNAL_MAX", "", [](const cli::Config& c) { return !c.relay_journal_max; }},
  };
  for (const auto& c : cases) {
    ::setenv(c.var, c.value, 1);
    EXPECT_TRUE(c.check(cli::Config::from_environment())) << c.var << "=" << c.value;
    ::unsetenv(c.var);
  }
}

TEST_F(ProfileStore, DeviceKeyIsCreatedOnceForEachProfile) {
  auto k = p().device_key();
  ASSERT_TRUE(k.has_value());
  // Created on first use as a 32-byte owner-only file holding exactly the key, then kept.
  const std::string path = at("quorlan-t-devkey.bin");
  EXPECT_EQ(to_hex(read_back(path)), to_hex(k->get().view()));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(&p().device_key()->get(), &k->get());

  // Another profile in the same process has its own key file and key; a second handle on the
  // first profile reads the same key back.
  Profile other("other", dir_.string());
  auto ko = other.device_key();
  ASSERT_TRUE(ko.has_value());
  EXPECT_NE(ko->get(), k->get());
  EXPECT_EQ(to_hex(read_back(at("quorlan-other-devkey.bin"))), to_hex(ko->get().view()));
  Profile again("t", dir_.string());
  EXPECT_EQ(again.device_key()->get(), k->get());
}

TEST_F(ProfileStore, IdentityIsCreatedSealedAndReloaded) {
  auto first = load_or_create_identity(p());
  auto second = load_or_create_identity(p());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(first->public_key, second->public_key);

  const std::string path = at("quorlan-t-identity.bin");
  Bytes blob = read_back(path);
  EXPECT_EQ(blob.size(), 64u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto seed = open_at_rest(key().view(), labels::kIdentityAtRest, blob);
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->size(), 32u);
  EXPECT_EQ(identity_from_seed(seed->view()).public_key, first->public_key);
  EXPECT_EQ(entries(), (std::vector<std::string>{"quorlan-t-devkey.bin", "quorlan-t-identity.bin"}));
}

TEST_F(ProfileStore, UnreadableIdentityIsKeptAsideAndReplaced) {
  const std::string path = at("quorlan-t-identity.bin");
  struct Case {
    const char* what;
    Bytes content;
  };
  const Case cases[] = {
      {"garbage", Bytes(64, 0x5c)},
      {"wrong context", seal_at_rest(key().view(), labels::kContactsAtRest, Bytes(32, 1))},
      {"33-byte seed", seal_at_rest(key().view(), labels::kIdentityAtRest, Bytes(33, 1))},
      {"empty file", {}},
  };
  const Bytes devkey = read_back(at("quorlan-t-devkey.bin"));
  for (const auto& c : cases) {
    clear_dir();
    write_raw(at("quorlan-t-devkey.bin"), devkey);
    write_raw(path, c.content);
    warnings_.clear();
    auto id = load_or_create_identity(p());
    ASSERT_TRUE(id.has_value()) << c.what;
    auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(read_back(aside[0]), c.content) << c.what;
    EXPECT_EQ(aside[0], path + ".unreadable-1767323045") << c.what;  // stamped by the profile's clock
    EXPECT_EQ(warnings_, (std::vector<std::string>{"warning: the identity file " + path +
                                                   " does not open with this device key; kept it as " + aside[0] +
                                                   " and created a new identity"}))
        << c.what;
    EXPECT_EQ(read_back(path).size(), 64u) << c.what;
    EXPECT_EQ(load_or_create_identity(p())->public_key, id->public_key) << c.what;
  }
}

TEST_F(ProfileStore, PinNewThenKnownThenVerified) {
  const std::string contacts_file = at("quorlan-t-contacts.bin");
  EXPECT_EQ(pin_output("bob", key_of(1), root_of(7)),
            "📌 new contact 'bob' pinned (trust-on-first-use, NOT yet verified)\n"
            "    compare the safety emoji out-of-band, then run: quorlan-demo verify \"bob\"\n");
  ContactMap map = contacts();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("bob"), (Contact{"bob", key_of(1), false, root_of(7)}));
  EXPECT_EQ(mode_of(contacts_file), 0600u);
  Bytes before = read_back(contacts_file);

  EXPECT_EQ(pin_output("bob", key_of(1), root_of(8)),
            "✓ known contact 'bob' — identity matches the pin (not yet verified)\n"
            "    to verify: compare the safety emoji, then run: quorlan-demo verify \"bob\"\n");
  EXPECT_EQ(read_back(contacts_file), before);  // nothing changed: not rewritten (a reseal would differ)

  map.at("bob").verified = true;
  ASSERT_TRUE(save_contacts(p(), map));
  before = read_back(contacts_file);
  EXPECT_EQ(pin_output("bob", key_of(1), root_of(9)), "✅ known contact 'bob' — identity matches your VERIFIED pin\n");
  EXPECT_EQ(read_back(contacts_file), before);
  EXPECT_EQ(contacts().at("bob").pairwise_root, root_of(7));
}

TEST_F(ProfileStore, PinWithChangedKeyWarnsAndChangesNothing) {
  (void)pin_output("carol", key_of(0x10), root_of(1));
  const std::string contacts_file = at("quorlan-t-contacts.bin");
  Bytes before = read_back(contacts_file);
  auto outcome = pin_contact(p(), "carol", key_of(0xa0), root_of(2));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, PinOutcome::Kind::KeyChanged);
  EXPECT_EQ(outcome->previous_fingerprint, "1011 1213 1415 1617");
  EXPECT_EQ(outcome->presented_fingerprint, "a0a1 a2a3 a4a5 a6a7");
  EXPECT_EQ(pin_output("carol", key_of(0xa0), root_of(2)),
            "⚠️  WARNING: identity for 'carol' has CHANGED since you pinned it!\n"
            "     previously pinned: 1011 1213 1415 1617\n"
            "     now presenting:    a0a1 a2a3 a4a5 a6a7\n"
            "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n");
  EXPECT_EQ(read_back(contacts_file), before);
  EXPECT_EQ(contacts().at("carol"), (Contact{"carol", key_of(0x10), false, root_of(1)}));
}

TEST_F(ProfileStore, MissingRootIsFilledOnceAndNeverReplaced) {
  const std::string contacts_file = at("quorlan-t-contacts.bin");
  ContactMap map;
  map.emplace("dave", Contact{"dave", key_of(3), true, std::nullopt});
  ASSERT_TRUE(save_contacts(p(), map));
  Bytes before = read_back(contacts_file);

  EXPECT_EQ(pin_output("dave", key_of(3), root_of(0x31)),
            "✅ known contact 'dave' — identity matches your VERIFIED pin\n");
  Bytes after_first = read_back(contacts_file);
  EXPECT_NE(after_first, before);  // the root was stored
  EXPECT_EQ(contacts().at("dave").pairwise_root, root_of(0x31));

  (void)pin_output("dave", key_of(3), root_of(0x32));
  EXPECT_EQ(read_back(contacts_file), after_first);
  EXPECT_EQ(contacts().at("dave"), (Contact{"dave", key_of(3), true, root_of(0x31)}));
}

TEST_F(ProfileStore, PinningKeepsOtherContactsAndNameOrder) {
  (void)pin_output("zoe", key_of(1), root_of(1));
  (void)pin_output("Adam", key_of(2), root_of(2));
  (void)pin_output("adam", key_of(3), root_of(3));
  std::vector<std::string> names;
  for (const auto& [name, c] : contacts()) names.push_back(name);
  // Names are ordered by byte value, so 'A' comes before 'a', and names that differ only in case
  // are separate contacts. The contact pinned first comes last here, which rules out insertion
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"Adam", "adam", "zoe"}));
}

// A key that earlier versions pinned under several names belongs to the name whose conversation
// started first; names without any history come after, in name order.
TEST_F(ProfileStore, KeyUnderSeveralNamesBelongsToTheOldestConversation) {
  ContactMap saved;
  for (const char* n : {"127.0.0.1:1", "alice", "zed"}) saved.emplace(n, Contact{n, key_of(1), false, std::nullopt});
  saved.emplace("other", Contact{"other", key_of(2), false, std::nullopt});
  ASSERT_TRUE(save_contacts(p(), saved));
  // An error is recorded as a test failure and then reads like "no owner", which keeps the
  // comparisons below to one line each.
  auto owner = [this](const PublicIdentity& key) -> std::optional<std::string> {
    auto found = app::owning_contact(p(), contacts(), key);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().full());
    return found ? *found : std::nullopt;
  };
  EXPECT_EQ(owner(key_of(2)), "other");
  EXPECT_EQ(owner(key_of(3)), std::nullopt);
  EXPECT_EQ(owner(key_of(1)), "127.0.0.1:1");  // no history anywhere: name order

  const std::vector<std::pair<std::string, std::string>> conversations = {
      {"zed", "zed"},          // the first conversation: zed owns the key from now on
      {"alice", "zed"},        // a later one does not take it over
      {"127.0.0.1:1", "zed"},  // nor does a later one under the first name in order
  };
  // The histories add up from round to round: after the first only zed has one, after the last all
  // three names do, and zed's is still the oldest.
  for (const auto& [talked_to, expected] : conversations) {
    auto log = load_log(p(), talked_to);
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(append_to_log(p(), *log, Direction::Sent, "hi"));
    // One second between the conversations gives each a different start time, so which one is
    // oldest never depends on how a tie is settled.
    clock_.advance_ms(1000);
    EXPECT_EQ(owner(key_of(1)), expected) << talked_to;
  }
  EXPECT_EQ(contacts(), saved);  // nothing is changed or removed
}

TEST_F(ProfileStore, UnreadableContactsFileIsKeptAsideAndReadsEmpty) {
  const std::string path = at("quorlan-t-contacts.bin");
  Bytes version_two = seal_at_rest(key().view(), labels::kContactsAtRest, Bytes{0x02});
  for (const Bytes& content : {Bytes(100, 0xee), version_two}) {
    for (const auto& a : kept_aside(path)) fs::remove(a);
    write_raw(path, content);
    EXPECT_TRUE(contacts().empty());
    EXPECT_FALSE(fs::exists(path));
    auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_back(aside[0]), content);

    // The next save writes a fresh file under the same name and leaves the kept copy alone.
    (void)pin_output("erin", key_of(4), root_of(4));
    EXPECT_EQ(contacts().size(), 1u);
    EXPECT_EQ(read_back(aside[0]), content);
  }
}

TEST_F(ProfileStore, KeepAsideNeverOverwritesAnEarlierCopy) {
  const std::string path = at("quorlan-t-contacts.bin");
  for (std::uint8_t i = 0; i < 3; ++i) {
    write_raw(path, Bytes(40, i));
    EXPECT_TRUE(contacts().empty());  // all three in the same second of the clock
  }
  auto aside = kept_aside(path);
  ASSERT_EQ(aside.size(), 3u);
  std::vector<Bytes> kept;
  for (const auto& a : aside) kept.push_back(read_back(a));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<Bytes>{Bytes(40, 0), Bytes(40, 1), Bytes(40, 2)}));
}

TEST_F(ProfileStore, AtomicWriteLeavesOwnerOnlyFilesAndNoTemporaries) {
  const mode_t old_mask = ::umask(022);
  const std::string path = at("plain.bin");
  {
    // A pre-existing world-readable file is replaced by an owner-only one.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
    ::chmod(path.c_str(), 0644);
  }
  ASSERT_TRUE(store::write_file_atomic(path, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(read_back(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(store::write_file_atomic(path, Bytes{}).has_value());
  EXPECT_TRUE(read_back(path).empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"plain.bin"}));

  // A failed write leaves the previous file untouched and no temporary behind.
  fs::create_directory(at("sub"));
  EXPECT_FALSE(store::write_file_atomic(at("missing-dir/x.bin"), Bytes{1}).has_value());
  EXPECT_FALSE(store::write_file_atomic(at("sub"), Bytes{1}).has_value());  // cannot replace a directory
  EXPECT_TRUE(fs::is_directory(at("sub")));
  EXPECT_EQ(entries(), (std::vector<std::string>{"plain.bin", "sub"}));
  ::umask(old_mask);
}

TEST_F(ProfileStore, HistoryAppendsAndReloads) {
  auto log = load_log(p(), "bob.b");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->path, at("quorlan-t-history-bob_b.bin"));
  EXPECT_TRUE(log->entries.empty());
  EXPECT_FALSE(fs::exists(log->path));

  ASSERT_TRUE(append_to_log(p(), *log, Direction::Sent, "hello"));
  clock_.advance_ms(1500);
  ASSERT_TRUE(append_to_log(p(), *log, Direction::Received,
                            "Gr\xC3\xBC\xC3\x9F"
                            "e"));
  ASSERT_EQ(log->entries.size(), 2u);
  EXPECT_EQ(log->entries[0].timestamp_ms, 1767323045678ULL);  // stamped by the profile's clock
  EXPECT_EQ(log->entries[1].timestamp_ms, 1767323047178ULL);
  EXPECT_EQ(mode_of(log->path), 0600u);

  auto again = load_log(p(), "bob_b");  // same file name
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path, log->path);
  EXPECT_EQ(again->entries, log->entries);

  auto pt = open_at_rest(key().view(), labels::kMessageLogAtRest, read_back(log->path));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(to_string(pt->view()), to_string(serialize_log(log->entries)));
}

// Two holders of one contact's log (two live chats, a chat and a poll): each append goes after
// what the file holds, so neither writes over the other's lines.
TEST_F(ProfileStore, TwoLogsOfOneContactKeepEachOthersLines) {
  auto one = load_log(p(), "bob");
  auto two = load_log(p(), "bob");
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(append_to_log(p(), *one, Direction::Sent, "a"));
  ASSERT_TRUE(append_to_log(p(), *two, Direction::Received, "b"));
  ASSERT_TRUE(append_to_log(p(), *one, Direction::Sent, "c"));
  auto stored = load_log(p(), "bob");
  ASSERT_TRUE(stored);
  std::vector<std::string> texts;
  for (const LogEntry& e : stored->entries) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(one->entries.size(), 3u);
}

TEST_F(ProfileStore, UnreadableHistoryReadsEmptyKeepsPathAndIsKeptAside) {
  const std::string path = p().history_path("x");
  write_raw(path, seal_at_rest(key().view(), labels::kMessageLogAtRest, Bytes{0x07}));
  auto log = load_log(p(), "x");
  ASSERT_TRUE(log.has_value());
  EXPECT_TRUE(log->entries.empty());
  // The log keeps the normal path and not that of the kept copy, so the append below starts a new
  // history in the usual place.
  EXPECT_EQ(log->path, path);
  EXPECT_EQ(kept_aside(path).size(), 1u);
  ASSERT_TRUE(append_to_log(p(), *log, Direction::Sent, "fresh start"));
  EXPECT_EQ(load_log(p(), "x")->entries.size(), 1u);
}

// A save whose write, sync or rename fails reports "cannot save <path>: <reason>" and leaves the
// file as it was, readable, with no temporary behind; the same save succeeds once the fault is gone.
TEST_F(ProfileStore, FailedSavesReportTheErrorAndKeepThePreviousFile) {
  struct Fault {
    Op op;
    int err;
    const char* reason;
  };
  const Fault faults[] = {
      {Op::Write, ENOSPC, "No space left on device"},
      {Op::Fsync, EIO, "Input/output error"},
      {Op::Rename, EXDEV, "Invalid cross-device link"},
  };
  ASSERT_TRUE(load_or_create_identity(p()));
  (void)pin_output("bob", key_of(1), root_of(1));
  auto log = load_log(p(), "bob");
  ASSERT_TRUE(log && append_to_log(p(), *log, Direction::Sent, "first"));
  const std::vector<std::string> files_before = entries();

  for (const auto& f : faults) {
    SCOPED_TRACE(f.reason);
    // Contacts: a new pin is not stored, and says so.
    disk_.fail_nth(f.op, 1, f.err);
    auto pinned = pin_contact(p(), "carol", key_of(2), root_of(2));
    ASSERT_FALSE(pinned.has_value());
    EXPECT_EQ(pinned.error().full(), "cannot save " + at("quorlan-t-contacts.bin") + ": " + f.reason);
    EXPECT_TRUE(disk_.fired(f.op));
    EXPECT_EQ(contacts().size(), 1u);
    EXPECT_EQ(contacts().count("bob"), 1u);

    // History: the entry stays in memory and reaches the file with the next save that works.
    disk_.fail_nth(f.op, 1, f.err);
    auto st = append_to_log(p(), *log, Direction::Received, "second");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().full(), "cannot save " + log->path + ": " + f.reason);
    EXPECT_EQ(load_log(p(), "bob")->entries.size(), log->entries.size() - 1);
    EXPECT_EQ(log->unsaved, 1u);
    log->entries.pop_back();  // not to be tried again with the next fault
    log->unsaved = 0;

    EXPECT_EQ(entries(), files_before);  // no temporary, nothing kept aside
    disk_.clear();
  }
  EXPECT_TRUE(pin_output("carol", key_of(2), root_of(2)).starts_with("📌 new contact 'carol'"));
  ASSERT_TRUE(append_to_log(p(), *log, Direction::Received, "second"));
  EXPECT_EQ(load_log(p(), "bob")->entries.size(), 2u);
}

// An identity that cannot be saved is an error, not a fresh identity on every run; neither a
// device key nor an identity is left half-written.
TEST_F(ProfileStore, IdentityThatCannotBeSavedIsAnError) {
  struct Case {
    Op op;
    int nth;  // the device key is written first, then the identity
    int err;
    std::string expected;
    std::vector<std::string> files_after;
  };
  const std::string devkey = at("quorlan-t-devkey.bin");
  const std::string identity = at("quorlan-t-identity.bin");
  // The counts run across both files: the first write and the first link belong to the device key,
  // the second ones and the third sync to the identity. New files get their name through link,
  // which fails if the name exists, where rename would silently replace a file that is already
  // there.
  const Case cases[] = {
      {Op::Write, 1, ENOSPC, "cannot save " + devkey + ": No space left on device", {}},
      {Op::Link, 1, EIO, "cannot save " + devkey + ": Input/output error", {}},
      {Op::Write, 2, ENOSPC, "cannot save " + identity + ": No space left on device", {"quorlan-t-devkey.bin"}},
      {Op::Fsync, 3, EIO, "cannot save " + identity + ": Input/output error", {"quorlan-t-devkey.bin"}},
      {Op::Link, 2, EDQUOT, "cannot save " + identity + ": Disk quota exceeded", {"quorlan-t-devkey.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    clear_dir();
    // A new handle for each case, since one that had already loaded its device key would not write
    // it again and the counts would no longer fit.
    Profile fresh("t", dir_.string(), disk_, clock_);
    disk_.fail_nth(c.op, c.nth, c.err);
    auto id = load_or_create_identity(fresh);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().full(), c.expected);
    EXPECT_EQ(entries(), c.files_after);
    disk_.clear();
    // After the fault is gone the same handle must recover. Loading once more then proves that the
    // identity was saved and not merely returned.
    auto retry = load_or_create_identity(fresh);
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(load_or_create_identity(fresh)->public_key, retry->public_key);
  }
}

// A read error other than "no such file" is an error for the caller: nothing is kept aside,
// replaced or emptied.
TEST_F(ProfileStore, ReadErrorsAreErrorsAndKeepNothingAside) {
  ASSERT_TRUE(load_or_create_identity(p()));
  (void)pin_output("bob", key_of(1), root_of(1));
  const std::vector<std::string> files_before = entries();
  const std::string contacts_file = at("quorlan-t-contacts.bin");
  const std::string identity = at("quorlan-t-identity.bin");

  struct Case {
    Op op;
    int err;
    std::string reason;
  };
  const Case cases[] = {
      {Op::Open, EMFILE, "Too many open files"},
      {Op::Open, EACCES, "Permission denied"},
      {Op::Read, EIO, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Profile cold("t", dir_.string(), disk_, clock_);  // loads its device key on first use
    disk_.fail_nth(c.op, 1, c.err);
    auto id = load_or_create_identity(cold);
    ASSERT_FALSE(id.has_value());
    // The message names the identity although this handle has no device key yet, so the identity
    // file is read first. The failure ends the call there, which is why the device key is still
    // unread when it is asked for below.
    EXPECT_EQ(id.error().full(), "cannot read " + identity + ": " + c.reason);

    disk_.fail_nth(c.op, 1, c.err);
    // Uses p(), which has had its key since the start of the test, so the fault meets the contacts
    // file and not the device key.
    auto map = load_contacts(p());
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().full(), "cannot read " + contacts_file + ": " + c.reason);

    disk_.fail_nth(c.op, 1, c.err);
    auto key = cold.device_key();
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().full(), "cannot read " + at("quorlan-t-devkey.bin") + ": " + c.reason);
    disk_.clear();
    // A failed read says nothing about the content. Setting the file aside here would throw away a
    // good identity or contact list over a passing shortage such as too many open files.
    EXPECT_EQ(entries(), files_before);
  }
  EXPECT_EQ(contacts().size(), 1u);

  // A directory in place of the contacts file.
  fs::rename(contacts_file, at("saved"));
  fs::create_directory(contacts_file);
  auto map = load_contacts(p());
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().full(), "cannot read " + contacts_file + ": Is a directory");
  // Pinning loads the list first and stops when that fails. Treating the error as an empty list
  // would save only the new contact and lose the others.
  auto pinned = pin_contact(p(), "carol", key_of(2), root_of(2));
  ASSERT_FALSE(pinned.has_value());
  EXPECT_TRUE(fs::is_directory(contacts_file));
  EXPECT_TRUE(kept_aside(contacts_file).empty());
  // The same for a history.
  const std::string hist = p().history_path("bob");
  fs::create_directory(hist);
  auto log = load_log(p(), "bob");
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().full(), "cannot read " + hist + ": Is a directory");
}

// Profile files are the user's own: a symbolic link is not followed, and a file that would be
// used but belongs to another user or is open to group or others is refused, so that keys planted
// in a shared directory never become the user's identity.
TEST_F(ProfileStore, SymlinkedForeignAndGroupReadableFilesAreRefused) {
  auto id = load_or_create_identity(p());
  ASSERT_TRUE(id.has_value());
  const std::string devkey = at("quorlan-t-devkey.bin");
  const std::string identity = at("quorlan-t-identity.bin");
  const Bytes identity_blob = read_back(identity);

  // A symbolic link in place of the identity, pointing at a valid one.
  fs::rename(identity, at("elsewhere.bin"));
  fs::create_symlink("elsewhere.bin", identity);
  auto linked = load_or_create_identity(p());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().full(), "refusing " + identity + ": it is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(identity));
  fs::remove(identity);
  fs::rename(at("elsewhere.bin"), identity);

  for (unsigned mode : {0640u, 0604u, 0660u}) {
    ASSERT_EQ(::chmod(identity.c_str(), mode), 0);
    auto refused = load_or_create_identity(p());
    ASSERT_FALSE(refused.has_value()) << mode;
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode);
    EXPECT_EQ(refused.error().full(),
              "refusing " + identity + ": group or others have access to it (mode " + text + "; only its owner may)");
    EXPECT_EQ(read_back(identity), identity_blob);
  }
  ASSERT_EQ(::chmod(identity.c_str(), 0600), 0);
  EXPECT_EQ(load_or_create_identity(p())->public_key, id->public_key);

  // A device key readable by others, in a fresh handle.
  ASSERT_EQ(::chmod(devkey.c_str(), 0644), 0);
  Profile cold("t", dir_.string(), disk_, clock_);
  auto key = cold.device_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().full(),
            "refusing " + devkey + ": group or others have access to it (mode 0644; only its owner may)");
  ASSERT_EQ(::chmod(devkey.c_str(), 0600), 0);

  // Files of another owner (only root can plant them here).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(identity.c_str(), 4242, 4242), 0);
    auto foreign = load_or_create_identity(p());
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().full(), "refusing " + identity + ": it belongs to another user (uid 4242)");
    ASSERT_EQ(::chown(devkey.c_str(), 4242, 4242), 0);
    Profile planted("t", dir_.string(), disk_, clock_);
    auto planted_key = planted.device_key();
    ASSERT_FALSE(planted_key.has_value());
    EXPECT_EQ(planted_key.error().full(), "refusing " + devkey + ": it belongs to another user (uid 4242)");
  }
  // Content that does not open is kept aside as before, whatever its mode.
  const std::string contacts_file = at("quorlan-t-contacts.bin");
  write_raw(contacts_file, Bytes(50, 1));
  ASSERT_EQ(::chmod(contacts_file.c_str(), 0644), 0);
  EXPECT_TRUE(contacts().empty());
  EXPECT_EQ(kept_aside(contacts_file).size(), 1u);
}

// The profile commands over a populated profile, with their exact output.
class ProfileCommands : public ProfileStore {
 protected:
  // The output is handed over even when the command fails, so a test can check that nothing was
  // printed along with an error. Capturing ends before any expectation runs, which keeps failure
  // messages out of the compared text.
  Status run_status(cli::Handler cmd, std::vector<std::string> operands, std::string& out) {
    cli::CommandArgs args;
    args.operands = std::move(operands);
    const cli::Config config{};
    testing::internal::CaptureStdout();
    Status st = cmd(cli::Context{config, p()}, args);
    out = testing::internal::GetCapturedStdout();
    return st;
  }
  std::string run(cli::Handler cmd, std::vector<std::string> operands = {}) {
    std::string out;
    Status st = run_status(cmd, std::move(operands), out);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().full());
    return out;
  }
};

TEST_F(ProfileCommands, ContactsVerifyHistoryRemove) {
  (void)pin_output("bob", key_of(0x10), root_of(1));
  (void)pin_output("127.0.0.1:9000", key_of(0xa0), root_of(2));
  EXPECT_EQ(run(cli::cmd_verify, {"bob"}), "✓ contact 'bob' marked as verified.\n");
  // Verifying a contact that is already verified succeeds with the same text.
  EXPECT_EQ(run(cli::cmd_verify, {"bob"}), "✓ contact 'bob' marked as verified.\n");
  EXPECT_EQ(run(cli::cmd_verify, {"Bob"}), "no pinned contact named 'Bob' (run 'contacts' to list them).\n");
  EXPECT_EQ(run(cli::cmd_contacts),
            "pinned contacts (profile 't'):\n"
            "  127.0.0.1:9000  ->  a0a1 a2a3 a4a5 a6a7  [pinned (unverified)]\n"
            "  bob  ->  1011 1213 1415 1617  [✓ verified]\n");

  // A history with fixed timestamps, written the way append_to_log writes it.
  const std::string hist = p().history_path("127.0.0.1:9000");
  EXPECT_EQ(hist, at("quorlan-t-history-127_0_0_1_9000.bin"));
  // The second entry has an earlier time than the first, yet it is printed second: the log keeps
  // the order of its entries and is not sorted by time. Printing drops the milliseconds, so the
  // first stamp shows as 03:04:05.
  std::vector<LogEntry> log_entries = {{Direction::Sent, 1767323045678ULL, "hello"},
                                       {Direction::Received, 0, "hi \xF0\x9F\x91\x8B"}};
  ASSERT_TRUE(seal_profile_file(p(), hist, labels::kMessageLogAtRest, serialize_log(log_entries)));
  EXPECT_EQ(run(cli::cmd_history, {"127.0.0.1:9000"}),
            "conversation with '127.0.0.1:9000' (2 message(s)):\n"
            "  [2026-01-02 03:04:05 UTC] you> hello\n"
            "  [1970-01-01 00:00:00 UTC] peer> hi \xF0\x9F\x91\x8B\n");
  // Names that sanitise alike share the file.
  EXPECT_EQ(run(cli::cmd_history, {"127_0_0_1_9000"}).substr(0, 37), "conversation with '127_0_0_1_9000' (2");
  EXPECT_EQ(run(cli::cmd_history, {"bob"}), "(no message history with 'bob' for profile 't')\n");

  EXPECT_EQ(run(cli::cmd_remove, {"127.0.0.1:9000"}), "removed contact '127.0.0.1:9000' and its message history.\n");
  EXPECT_FALSE(fs::exists(hist));
  EXPECT_EQ(run(cli::cmd_remove, {"bob"}), "removed contact 'bob' and its message history.\n");  // no history file
  EXPECT_EQ(run(cli::cmd_remove, {"bob"}), "no pinned contact named 'bob'.\n");
  EXPECT_EQ(run(cli::cmd_contacts), "(no pinned contacts for profile 't')\n");
}

// A command whose save failed returns the error and prints no success line; the contact list on
// disk is the one from before.
TEST_F(ProfileCommands, FailedSavePrintsNoSuccessLine) {
  (void)pin_output("bob", key_of(0x10), root_of(1));
  const Bytes before = read_back(at("quorlan-t-contacts.bin"));
  for (Op op : {Op::Write, Op::Fsync, Op::Rename}) {
    for (cli::Handler cmd : {cli::cmd_verify, cli::cmd_remove}) {
      disk_.fail_nth(op, 1, ENOSPC);
      std::string out;
      Status st = run_status(cmd, {"bob"}, out);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().full(), "cannot save " + at("quorlan-t-contacts.bin") + ": No space left on device");
      EXPECT_EQ(out, "");
      EXPECT_EQ(read_back(at("quorlan-t-contacts.bin")), before);
      EXPECT_FALSE(contacts().at("bob").verified);
      disk_.clear();
    }
  }
  // The history of a removed contact that cannot be removed is reported after the contact is gone.
  fs::create_directory(p().history_path("bob"));
  std::string out;
  Status st = run_status(cli::cmd_remove, {"bob"}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().full(), "cannot remove " + p().history_path("bob") + ": Is a directory");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quorlan
