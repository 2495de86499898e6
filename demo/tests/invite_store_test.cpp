// The pending-invites file on real files: the layout it is read and written in, what happens to
// a file that does not open, failed saves, and the lock that keeps two creating processes from
// losing an invite. Each test has its own temporary directory and Profile handle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/invites.h"
#include "faulty_file_system.h"
#include "platform/clock.h"
#include "quorlan/crypto.h"
#include "quorlan/invite.h"
#include "quorlan/labels.h"
#include "store/files.h"
#include "store/invite_store.h"
#include "store/profile.h"
#include "testing.h"

namespace quorlan::store {
namespace {

namespace fs = std::filesystem;
using Op = testing_fs::FaultyFileSystem::Op;

SecretBytes record_of(std::size_t n, std::uint8_t v) { return SecretBytes(Bytes(n, v)); }

class InviteStore : public fixtures::ProfileTest {
 protected:
  InviteStore() : ProfileTest("quorlan-invites") {}
  void SetUp() override {
    ProfileTest::SetUp();
    ASSERT_TRUE(profile_->device_key().has_value());
  }

  const Key32& key() const { return p().device_key()->get(); }
  std::string path() const { return p().invites_path(); }
  // The records of the file as it is on disk, and whether it is in the earlier layout.
  PendingInvites loaded() const {
    auto l = load_pending_invites(p());
    EXPECT_TRUE(l.has_value());
    return l ? std::move(*l) : PendingInvites{};
  }
  std::vector<std::string> kept_aside() const { return fixtures::kept_aside(path()); }
};

// A file in the earlier salt-less layout is read; the next save writes the current layout (a fresh
// salt each time, owner-only) and keeps every record, whatever its length.
TEST_F(InviteStore, EarlierLayoutIsReadAndRewrittenSealedAtRest) {
  EXPECT_EQ(path(), (dir_ / "quorlan-t-invites.bin").string());
  const PendingInviteRecords old_records = {record_of(kPendingInviteSize, 1), record_of(5, 2)};
  SecretBytes plain = serialize_pending_invites(old_records);
  const std::uint8_t zero_nonce[12] = {};
  ASSERT_TRUE(store::write_file_atomic(
      path(), aead_encrypt(key().view(), ByteView(zero_nonce, 12), as_bytes(labels::kInvitesAtRest), plain.view())));

  PendingInvites before = loaded();
  EXPECT_TRUE(before.earlier_layout);
  ASSERT_EQ(before.records.size(), 2u);

  auto text = app::invite_create(p());
  ASSERT_TRUE(text) << text.error().full();
  EXPECT_EQ(text->size(), kInviteTextSize);
  const Bytes first = fixtures::read_back(path());
  auto opened = open_at_rest(key().view(), labels::kInvitesAtRest, first);
  ASSERT_TRUE(opened);
  PendingInviteRecords after = parse_pending_invites(opened->view());
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(std::ranges::equal(after[0].view(), old_records[0].view()));
  EXPECT_TRUE(std::ranges::equal(after[1].view(), old_records[1].view()));
  EXPECT_EQ(after[2].size(), kPendingInviteSize);
  EXPECT_FALSE(loaded().earlier_layout);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same records saved twice give different files: no key and nonce serve two versions.
  ASSERT_TRUE(save_pending_invites(p(), after));
  const Bytes second = fixtures::read_back(path());
  EXPECT_NE(first, second);
  EXPECT_TRUE(warnings_.empty());
}

// A save that fails is an error, invite_create shows no invite, and the file stays as it was.
TEST_F(InviteStore, FailedSaveIsAnErrorAndLeavesTheFile) {
  ASSERT_TRUE(app::invite_create(p()));
  const Bytes before = fixtures::read_back(path());
  for (Op op : {Op::Write, Op::Fsync, Op::Rename}) {
    disk_.fail_nth(op, 1, ENOSPC);
    auto text = app::invite_create(p());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().full(), "cannot save " + path() + ": No space left on device");
    EXPECT_TRUE(disk_.fired(op));
    disk_.clear();
    EXPECT_EQ(fixtures::read_back(path()), before);
  }
  EXPECT_EQ(loaded().records.size(), 1u);
}

// A file that does not open is kept aside (never overwritten) and reported; one that cannot be
// read at all is an error and stays where it is.
TEST_F(InviteStore, UnopenableFileIsKeptAsideAndUnreadableFileIsAnError) {
  const Bytes damaged(200, 0x42);
  ASSERT_TRUE(store::write_file_atomic(path(), damaged));
  auto text = app::invite_create(p());
  ASSERT_TRUE(text) << text.error().full();
  auto kept = kept_aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fixtures::read_back(kept[0]), damaged);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "warning: the pending-invites file " + path() +
                              " does not open with this device key; kept it as " + kept[0] +
                              " and started an empty list");
  EXPECT_EQ(loaded().records.size(), 1u);

  fs::remove(path());
  ASSERT_EQ(::mkdir(path().c_str(), 0700), 0);
  auto refused = app::invite_create(p());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "cannot read the pending-invites file " + path() + ": Is a directory");
  EXPECT_EQ(kept_aside().size(), 1u);
}

// Two processes creating invites at once both keep every invite they showed.
TEST_F(InviteStore, LockKeepsConcurrentCreatorsFromLosingInvites) {
  ASSERT_TRUE(store::load_or_create_identity(p()));
  constexpr int kPerProcess = 15;
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        if (!app::invite_create(p())) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(loaded().records.size(), 2u * kPerProcess);
}

// A lock that cannot be taken stops the creation instead of letting it go on unlocked.
TEST_F(InviteStore, LockThatCannotBeTakenIsAnError) {
  const std::string lock_path = path() + ".lock";
  ASSERT_EQ(::mkdir(lock_path.c_str(), 0700), 0);
  auto text = app::invite_create(p());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full(), "cannot lock " + lock_path + ": Is a directory");
  EXPECT_FALSE(fs::exists(path()));
}

}  // namespace
}  // namespace quorlan::store
