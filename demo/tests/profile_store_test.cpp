// The profile store on real files: each test runs in its own temporary directory. The device key
// is loaded once per process, so every test here shares one key (created by whichever test runs
// first); the tests only rely on it being stable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorlan/crypto.h"
#include "cli/commands.h"
#include "quorlan/labels.h"
#include "store/files.h"
#include "store/profile.h"

namespace quorlan {
namespace {

namespace fs = std::filesystem;
using namespace quorlan::profile;

// Loads the process-wide device key once, in a directory of its own, before any test runs.
class DeviceKeyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::path old = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "quorlan-devkey-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fs::current_path(tmpl);
    ::setenv("QUORLAN_PROFILE", "t", 1);
    (void)profile::device_key();
    auto r = files::read_file("quorlan-t-devkey.bin");
    file_bytes = r.data;
    struct stat st{};
    if (::stat("quorlan-t-devkey.bin", &st) == 0) file_mode = st.st_mode & 07777;
    fs::current_path(old);
    fs::remove_all(tmpl);
  }
  static inline Bytes file_bytes;
  static inline unsigned file_mode = 0;
};
[[maybe_unused]] auto* const kDeviceKeyEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceKeyEnvironment);

class ProfileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "quorlan-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    ::setenv("QUORLAN_PROFILE", "t", 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }

  static Bytes read(const std::string& path) {
    auto r = files::read_file(path);
    EXPECT_EQ(r.status, files::ReadStatus::Ok) << path;
    return r.data;
  }
  static void write_raw(const std::string& path, ByteView data) {
    ASSERT_TRUE(files::write_file_atomic(path, data).has_value());
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  void clear_dir() const {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> kept_aside(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& n : entries()) {
      if (n.rfind(path + ".unreadable-", 0) == 0) out.push_back(n);
    }
    return out;
  }

  static std::string pin_output(const std::string& name, const PublicIdentity& key, const PairwiseRoot& root) {
    testing::internal::CaptureStdout();
    pin_contact(name, key, root);
    return testing::internal::GetCapturedStdout();
  }

  fs::path old_cwd_;
  fs::path dir_;
};

PublicIdentity key_of(std::uint8_t b) {
  PublicIdentity k;
  k.fill(b);
  for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(b + i);
  return k;
}
PairwiseRoot root_of(std::uint8_t b) {
  ByteArray<32> r;
  r.fill(b);
  return PairwiseRoot(r);
}

TEST_F(ProfileStore, FileNamesFollowTheProfileName) {
  EXPECT_EQ(profile_file_path("contacts"), "quorlan-t-contacts.bin");
  EXPECT_EQ(history_file_path("a.b"), "quorlan-t-history-a_b.bin");
  EXPECT_EQ(history_file_path("a_b"), history_file_path("a.b"));
  EXPECT_EQ(history_file_path("Zo\xC3\xAB"), "quorlan-t-history-Zo_.bin");
  EXPECT_EQ(history_file_path("0001 0203 0405 0607"), "quorlan-t-history-0001_0203_0405_0607.bin");
  EXPECT_EQ(history_file_path("127.0.0.1:9000"), "quorlan-t-history-127_0_0_1_9000.bin");

  ::setenv("QUORLAN_PROFILE", "", 1);
  EXPECT_EQ(profile_name(), "");
  EXPECT_EQ(profile_file_path("identity"), "quorlan--identity.bin");
  ::setenv("QUORLAN_PROFILE", "work.2", 1);  // the profile part is never sanitised
  EXPECT_EQ(history_file_path("x"), "quorlan-work.2-history-x.bin");
  ::setenv("QUORLAN_PROFILE", "bad\xFF", 1);
  EXPECT_EQ(profile_name(), "default");
  ::unsetenv("QUORLAN_PROFILE");
  EXPECT_EQ(profile_file_path("devkey"), "quorlan-default-devkey.bin");
}

TEST_F(ProfileStore, DeviceKeyIsLoadedOnceForTheProcess) {
  const Key32& k = device_key();
  // Created on first use as a 32-byte owner-only file holding exactly the key.
  EXPECT_EQ(to_hex(DeviceKeyEnvironment::file_bytes), to_hex(k.view()));
  EXPECT_EQ(DeviceKeyEnvironment::file_mode, 0600u);
  ::setenv("QUORLAN_PROFILE", "other", 1);
  EXPECT_EQ(&device_key(), &k);
  EXPECT_EQ(device_key(), k);
  EXPECT_FALSE(fs::exists("quorlan-other-devkey.bin"));
}

TEST_F(ProfileStore, IdentityIsCreatedSealedAndReloaded) {
  testing::internal::CaptureStderr();
  Identity first = load_or_create_identity();
  Identity second = load_or_create_identity();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(first.public_key, second.public_key);

  const std::string path = "quorlan-t-identity.bin";
  Bytes blob = read(path);
  EXPECT_EQ(blob.size(), 64u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto seed = open_at_rest(device_key().view(), labels::kIdentityAtRest, blob);
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->size(), 32u);
  EXPECT_EQ(identity_from_seed(seed->view()).public_key, first.public_key);
}

TEST_F(ProfileStore, UnreadableIdentityIsKeptAsideAndReplaced) {
  const std::string path = "quorlan-t-identity.bin";
  struct Case {
    const char* what;
    Bytes content;
  };
  const Case cases[] = {
      {"garbage", Bytes(64, 0x5c)},
      {"wrong context", seal_at_rest(device_key().view(), labels::kContactsAtRest, Bytes(32, 1))},
      {"33-byte seed", seal_at_rest(device_key().view(), labels::kIdentityAtRest, Bytes(33, 1))},
      {"empty file", {}},
  };
  for (const auto& c : cases) {
    clear_dir();
    write_raw(path, c.content);
    testing::internal::CaptureStderr();
    Identity id = load_or_create_identity();
    std::string err = testing::internal::GetCapturedStderr();
    auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_EQ(read(aside[0]), c.content) << c.what;
    EXPECT_EQ(err, "warning: the identity file " + path + " does not open with this device key; kept it as " +
                       aside[0] + " and created a new identity\n")
        << c.what;
    EXPECT_EQ(read(path).size(), 64u) << c.what;
    EXPECT_EQ(load_or_create_identity().public_key, id.public_key) << c.what;
  }
}

TEST_F(ProfileStore, PinNewThenKnownThenVerified) {
  const std::string contacts = "quorlan-t-contacts.bin";
  EXPECT_EQ(pin_output("bob", key_of(1), root_of(7)),
            "📌 new contact 'bob' pinned (trust-on-first-use, NOT yet verified)\n"
            "    compare the safety emoji out-of-band, then run: quorlan-demo verify \"bob\"\n");
  ContactMap map = load_contacts();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("bob"), (Contact{"bob", key_of(1), false, root_of(7)}));
  EXPECT_EQ(mode_of(contacts), 0600u);
  Bytes before = read(contacts);

  EXPECT_EQ(pin_output("bob", key_of(1), root_of(8)),
            "✓ known contact 'bob' — identity matches the pin (not yet verified)\n"
            "    to verify: compare the safety emoji, then run: quorlan-demo verify \"bob\"\n");
  EXPECT_EQ(read(contacts), before);  // nothing changed: not rewritten (a reseal would differ)

  map.at("bob").verified = true;
  save_contacts(map);
  before = read(contacts);
  EXPECT_EQ(pin_output("bob", key_of(1), root_of(9)),
            "✅ known contact 'bob' — identity matches your VERIFIED pin\n");
  EXPECT_EQ(read(contacts), before);
  EXPECT_EQ(load_contacts().at("bob").pairwise_root, root_of(7));
}

TEST_F(ProfileStore, PinWithChangedKeyWarnsAndChangesNothing) {
  (void)pin_output("carol", key_of(0x10), root_of(1));
  const std::string contacts = "quorlan-t-contacts.bin";
  Bytes before = read(contacts);
  EXPECT_EQ(pin_output("carol", key_of(0xa0), root_of(2)),
            "⚠️  WARNING: identity for 'carol' has CHANGED since you pinned it!\n"
            "     previously pinned: 1011 1213 1415 1617\n"
            "     now presenting:    a0a1 a2a3 a4a5 a6a7\n"
            "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n");
  EXPECT_EQ(read(contacts), before);
  EXPECT_EQ(load_contacts().at("carol"), (Contact{"carol", key_of(0x10), false, root_of(1)}));
}

TEST_F(ProfileStore, MissingRootIsFilledOnceAndNeverReplaced) {
  const std::string contacts = "quorlan-t-contacts.bin";
  ContactMap map;
  map.emplace("dave", Contact{"dave", key_of(3), true, std::nullopt});
  save_contacts(map);
  Bytes before = read(contacts);

  EXPECT_EQ(pin_output("dave", key_of(3), root_of(0x31)),
            "✅ known contact 'dave' — identity matches your VERIFIED pin\n");
  Bytes after_first = read(contacts);
  EXPECT_NE(after_first, before);  // the root was stored
  EXPECT_EQ(load_contacts().at("dave").pairwise_root, root_of(0x31));

  (void)pin_output("dave", key_of(3), root_of(0x32));
  EXPECT_EQ(read(contacts), after_first);
  EXPECT_EQ(load_contacts().at("dave"), (Contact{"dave", key_of(3), true, root_of(0x31)}));
}

TEST_F(ProfileStore, PinningKeepsOtherContactsAndNameOrder) {
  (void)pin_output("zoe", key_of(1), root_of(1));
  (void)pin_output("Adam", key_of(2), root_of(2));
  (void)pin_output("adam", key_of(3), root_of(3));
  std::vector<std::string> names;
  for (const auto& [name, c] : load_contacts()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Adam", "adam", "zoe"}));
}

TEST_F(ProfileStore, UnreadableContactsFileIsKeptAsideAndReadsEmpty) {
  const std::string path = "quorlan-t-contacts.bin";
  Bytes version_two = seal_at_rest(device_key().view(), labels::kContactsAtRest, Bytes{0x02});
  for (const Bytes& content : {Bytes(100, 0xee), version_two}) {
    clear_dir();
    write_raw(path, content);
    EXPECT_TRUE(load_contacts().empty());
    EXPECT_FALSE(fs::exists(path));
    auto aside = kept_aside(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), content);

    // The next save writes a fresh file under the same name and leaves the kept copy alone.
    (void)pin_output("erin", key_of(4), root_of(4));
    EXPECT_EQ(load_contacts().size(), 1u);
    EXPECT_EQ(read(aside[0]), content);
  }
}

TEST_F(ProfileStore, KeepAsideNeverOverwritesAnEarlierCopy) {
  const std::string path = "quorlan-t-contacts.bin";
  for (std::uint8_t i = 0; i < 3; ++i) {
    write_raw(path, Bytes(40, i));
    EXPECT_TRUE(load_contacts().empty());
  }
  auto aside = kept_aside(path);
  ASSERT_EQ(aside.size(), 3u);
  std::vector<Bytes> kept;
  for (const auto& a : aside) kept.push_back(read(a));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<Bytes>{Bytes(40, 0), Bytes(40, 1), Bytes(40, 2)}));
}

TEST_F(ProfileStore, AtomicWriteLeavesOwnerOnlyFilesAndNoTemporaries) {
  const mode_t old_mask = ::umask(022);
  const std::string path = "plain.bin";
  {
    // A pre-existing world-readable file is replaced by an owner-only one.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("old", f);
    std::fclose(f);
    ::chmod(path.c_str(), 0644);
  }
  ASSERT_TRUE(files::write_file_atomic(path, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(read(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(files::write_file_atomic(path, Bytes{}).has_value());
  EXPECT_TRUE(read(path).empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{path}));

  // A failed write leaves the previous file untouched and no temporary behind.
  fs::create_directory("sub");
  EXPECT_FALSE(files::write_file_atomic("missing-dir/x.bin", Bytes{1}).has_value());
  EXPECT_FALSE(files::write_file_atomic("sub", Bytes{1}).has_value());  // cannot replace a directory
  EXPECT_TRUE(fs::is_directory("sub"));
  EXPECT_EQ(entries(), (std::vector<std::string>{path, "sub"}));
  ::umask(old_mask);
}

TEST_F(ProfileStore, HistoryAppendsAndReloads) {
  MessageLog log = load_log("bob.b");
  EXPECT_EQ(log.path, "quorlan-t-history-bob_b.bin");
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(fs::exists(log.path));

  const std::uint64_t t0 = now_ms();
  append_to_log(log, Direction::Sent, "hello");
  append_to_log(log, Direction::Received, "Gr\xC3\xBC\xC3\x9F" "e");
  const std::uint64_t t1 = now_ms();
  ASSERT_EQ(log.entries.size(), 2u);
  for (const auto& e : log.entries) {
    EXPECT_GE(e.timestamp_ms, t0);
    EXPECT_LE(e.timestamp_ms, t1);
  }
  EXPECT_EQ(mode_of(log.path), 0600u);

  MessageLog again = load_log("bob_b");  // same file name
  EXPECT_EQ(again.path, log.path);
  EXPECT_EQ(again.entries, log.entries);

  auto pt = open_at_rest(device_key().view(), labels::kMessageLogAtRest, read(log.path));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(to_string(pt->view()), to_string(serialize_log(log.entries)));
}

TEST_F(ProfileStore, UnreadableHistoryReadsEmptyKeepsPathAndIsKeptAside) {
  const std::string path = history_file_path("x");
  write_raw(path, seal_at_rest(device_key().view(), labels::kMessageLogAtRest, Bytes{0x07}));
  MessageLog log = load_log("x");
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(log.path, path);
  EXPECT_EQ(kept_aside(path).size(), 1u);
  append_to_log(log, Direction::Sent, "fresh start");
  EXPECT_EQ(load_log("x").entries.size(), 1u);
}

// The profile commands over a populated profile, with their exact output.
class ProfileCommands : public ProfileStore {
 protected:
  static std::string run(Status (*cmd)(const cli::CommandArgs&), std::vector<std::string> operands = {}) {
    cli::CommandArgs args;
    args.operands = std::move(operands);
    testing::internal::CaptureStdout();
    Status st = cmd(args);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.has_value());
    return out;
  }
};

TEST_F(ProfileCommands, ContactsVerifyHistoryRemove) {
  (void)pin_output("bob", key_of(0x10), root_of(1));
  (void)pin_output("127.0.0.1:9000", key_of(0xa0), root_of(2));
  EXPECT_EQ(run(cli::cmd_verify, {"bob"}), "✓ contact 'bob' marked as verified.\n");
  EXPECT_EQ(run(cli::cmd_verify, {"bob"}), "✓ contact 'bob' marked as verified.\n");
  EXPECT_EQ(run(cli::cmd_verify, {"Bob"}), "no pinned contact named 'Bob' (run 'contacts' to list them).\n");
  EXPECT_EQ(run(cli::cmd_contacts),
            "pinned contacts (profile 't'):\n"
            "  127.0.0.1:9000  ->  a0a1 a2a3 a4a5 a6a7  [pinned (unverified)]\n"
            "  bob  ->  1011 1213 1415 1617  [✓ verified]\n");

  // A history with fixed timestamps, written the way append_to_log writes it.
  const std::string hist = history_file_path("127.0.0.1:9000");
  EXPECT_EQ(hist, "quorlan-t-history-127_0_0_1_9000.bin");
  std::vector<LogEntry> entries = {{Direction::Sent, 1767323045678ULL, "hello"},
                                   {Direction::Received, 0, "hi \xF0\x9F\x91\x8B"}};
  ASSERT_TRUE(seal_profile_file(hist, labels::kMessageLogAtRest, serialize_log(entries)));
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

}  // namespace
}  // namespace quorlan
