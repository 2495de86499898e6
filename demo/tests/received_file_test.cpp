// Received files: kept only when exactly the announced bytes arrived, never above the limit, created
// owner-only under a sanitised name of their own (never over a file, never through a link).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faulty_file_system.h"
#include "store/received_file.h"
#include "testing.h"

namespace quorlan::store {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, where received files land.
class ReceivedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }
  static std::string contents(const std::string& path) { return fixtures::read_back_text(path); }

  fixtures::TempDir dir_{"quorlan-recv"};
  fs::path old_cwd_;
};

TEST_F(ReceivedFileTest, KeptOnlyWhenExactlyTheAnnouncedBytesArrived) {
  struct Case {
    std::uint64_t announced;
    std::vector<std::string> chunks;
    std::vector<Append> outcomes;
    bool kept;
  };
  const Case cases[] = {
      {10, {"abcd", "efgh", "ij"}, {Append::Written, Append::Written, Append::Written}, true},
      {10, {"abcd"}, {Append::Written}, false},
      // A chunk that would cross the announced size is refused whole, and the file is not kept.
      {10, {"abcdefgh", "ijkl", "ij"}, {Append::Written, Append::Refused, Append::Written}, false},
      {10, {"abcdefghij", "k"}, {Append::Written, Append::Refused}, false},
      {4, {"far too long"}, {Append::Refused}, false},
      {0, {}, {}, true},
      {0, {"", "x"}, {Append::Written, Append::Refused}, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string name = "case" + std::to_string(k++) + ".bin";
    auto file = ReceivedFile::create("", name, c.announced);
    ASSERT_TRUE(file.has_value()) << file.error().reason;
    EXPECT_EQ(file->path(), "recv-" + name);
    std::string expected;
    for (std::size_t n = 0; n < c.chunks.size(); ++n) {
      EXPECT_EQ(file->append(as_bytes(c.chunks[n])), c.outcomes[n]) << name << " chunk " << n;
      if (c.outcomes[n] == Append::Written) expected += c.chunks[n];
    }
    EXPECT_EQ(file->written(), expected.size());
    EXPECT_EQ(file->finish(), c.kept) << name;
    EXPECT_EQ(fs::exists("recv-" + name), c.kept) << name;
    if (c.kept) {
      EXPECT_EQ(contents("recv-" + name), expected);
    }
  }
  // An interrupted transfer leaves nothing: dropped without finish, or discarded.
  {
    auto cut = ReceivedFile::create("", "cut.bin", 8);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->append(as_bytes(std::string("half"))), Append::Written);
    EXPECT_TRUE(fs::exists("recv-cut.bin"));
  }
  EXPECT_FALSE(fs::exists("recv-cut.bin"));
}

TEST_F(ReceivedFileTest, NeverOverAnExistingFileNorThroughALink) {
  {
    std::ofstream old("recv-.._.._evil.txt");
    old << "an older file of that name";
  }
  auto file = ReceivedFile::create("", "../../evil.txt", 3);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path(), "recv-.._.._evil-1.txt");
  EXPECT_EQ(file->append(as_bytes(std::string("new"))), Append::Written);
  EXPECT_TRUE(file->finish());
  EXPECT_EQ(contents("recv-.._.._evil.txt"), "an older file of that name");
  EXPECT_EQ(contents("recv-.._.._evil-1.txt"), "new");
  EXPECT_EQ(fs::status("recv-.._.._evil-1.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The next one of that name takes the next number.
  auto third = ReceivedFile::create("", "../../evil.txt", 0);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->path(), "recv-.._.._evil-2.txt");

  // A link planted under the name, even a dangling one, is passed over and left alone.
  {
    std::ofstream target("target");
    target << "keep";
  }
  fs::create_symlink("target", "recv-note.txt");
  fs::create_symlink("nowhere", "recv-note-1.txt");
  auto beside = ReceivedFile::create("", "note.txt", 1);
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->path(), "recv-note-2.txt");
  EXPECT_EQ(beside->append(as_bytes(std::string("x"))), Append::Written);
  EXPECT_TRUE(beside->finish());
  EXPECT_EQ(contents("target"), "keep");
  EXPECT_FALSE(fs::exists("nowhere"));
}

TEST_F(ReceivedFileTest, AboveTheLimitNothingIsCreatedAndTheFolderIsOwnerOnly) {
  auto refused = ReceivedFile::create("received", "big.bin", kMaxFileSize + 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().too_large);
  EXPECT_FALSE(fs::exists("received"));
  auto at_limit = ReceivedFile::create("received", "big.bin", kMaxFileSize);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->path(), "received/recv-big.bin");
  EXPECT_EQ(fs::status("received").permissions() & fs::perms::all, fs::perms::owner_all);
  at_limit->discard();
  EXPECT_TRUE(fs::is_empty("received"));
  // A folder name that is a link is refused.
  fs::create_directory("elsewhere");
  fs::create_directory_symlink("elsewhere", "linked");
  auto through_link = ReceivedFile::create("linked", "x.bin", 1);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().reason, "linked is not a folder");
  EXPECT_TRUE(fs::is_empty("elsewhere"));
}

// A system call that fails: the file cannot be made (the system's reason, nothing left behind), or
// a chunk is not taken and the file holds exactly the chunks that were.
TEST_F(ReceivedFileTest, FailingSystemCallsLeaveExactlyTheCountedBytes) {
  using Op = testing_fs::FaultyFileSystem::Op;
  testing_fs::FaultyFileSystem disk;
  const struct {
    Op op;
    int err;
    const char* folder;
    std::string reason;
  } refusals[] = {
      {Op::Open, EMFILE, "", "Too many open files"},
      {Op::Mkdir, EACCES, "received", "Permission denied"},
  };
  for (const auto& c : refusals) {
    disk.fail_nth(c.op, 1, c.err);
    auto file = ReceivedFile::create(c.folder, "a.bin", 4, disk);
    ASSERT_FALSE(file.has_value()) << c.reason;
    EXPECT_FALSE(file.error().too_large);
    EXPECT_EQ(file.error().reason, c.reason);
    EXPECT_TRUE(fs::is_empty(".")) << c.reason;
    disk.clear();
  }

  auto file = ReceivedFile::create("", "b.bin", 6, disk);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->append(as_bytes(std::string("ab"))), Append::Written);
  disk.fail_nth(Op::Write, 1, ENOSPC);
  EXPECT_EQ(file->append(as_bytes(std::string("cd"))), Append::Failed);
  EXPECT_EQ(file->written(), 2u);
  EXPECT_EQ(file->append(as_bytes(std::string("cdef"))), Append::Written);
  EXPECT_TRUE(file->finish());
  EXPECT_EQ(contents("recv-b.bin"), "abcdef");

  // A file that is not kept is removed through the same file system.
  auto cut = ReceivedFile::create("", "c.bin", 6, disk);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->append(as_bytes(std::string("ab"))), Append::Written);
  cut->discard();
  EXPECT_FALSE(fs::exists("recv-c.bin"));
}

TEST(ReceivedFileName, NumberGoesBeforeTheLastExtension) {
  const std::pair<std::pair<const char*, unsigned>, const char*> cases[] = {
      {{"recv-photo.png", 0}, "recv-photo.png"},   {{"recv-photo.png", 1}, "recv-photo-1.png"},
      {{"recv-a.tar.gz", 12}, "recv-a.tar-12.gz"}, {{"recv-README", 2}, "recv-README-2"},
      {{"recv-.profile", 1}, "recv-.profile-1"},   {{"recv-", 3}, "recv--3"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(numbered_name(in.first, in.second), out) << in.first;
}

}  // namespace
}  // namespace quorlan::store
