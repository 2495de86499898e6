// Received files: a file never grows past the size its header announced, is created owner-only
// under its sanitised name, and a symbolic link planted under that name is not followed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/received_file.h"

namespace quorlan::received_file {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory, where received files land.
class ReceivedFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorlan-recv-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_, old_cwd_;
};

TEST_F(ReceivedFileTest, NeverGrowsPastTheAnnouncedSize) {
  struct Case {
    std::uint64_t announced;
    std::vector<std::string> chunks;
    std::vector<Append> outcomes;
    std::string kept;  // the file afterwards
    bool overflowed;
  };
  const Case cases[] = {
      {10, {"abcd", "efgh", "ij"}, {Append::Written, Append::Written, Append::Written}, "abcdefghij", false},
      {10, {"abcd"}, {Append::Written}, "abcd", false},
      // A chunk that would cross the announced size is refused whole; later ones that fit go on.
      {10, {"abcdefgh", "ijkl", "ij"}, {Append::Written, Append::Refused, Append::Written}, "abcdefghij", true},
      {10, {"abcdefghij", "k"}, {Append::Written, Append::Refused}, "abcdefghij", true},
      {4, {"far too long"}, {Append::Refused}, "", true},
      {0, {"", "x"}, {Append::Written, Append::Refused}, "", true},
  };
  for (const Case& c : cases) {
    auto file = ReceivedFile::create("data.bin", c.announced);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->path(), "recv-data.bin");
    for (std::size_t k = 0; k < c.chunks.size(); ++k) {
      EXPECT_EQ(file->append(as_bytes(c.chunks[k])), c.outcomes[k]) << c.announced << " chunk " << k;
    }
    file->close();
    EXPECT_EQ(contents("recv-data.bin"), c.kept) << c.announced;
    EXPECT_EQ(file->written(), c.kept.size());
    EXPECT_EQ(file->overflowed(), c.overflowed) << c.announced;
  }
}

TEST_F(ReceivedFileTest, OwnerOnlySanitisedAndNoLinkFollowed) {
  {
    std::ofstream old("recv-.._.._evil.txt");
    old << "an older, longer file of that name";
  }
  ::chmod("recv-.._.._evil.txt", 0644);
  auto file = ReceivedFile::create("../../evil.txt", 3);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path(), "recv-.._.._evil.txt");
  EXPECT_EQ(file->append(as_bytes(std::string("new"))), Append::Written);
  file->close();
  EXPECT_EQ(contents("recv-.._.._evil.txt"), "new");
  EXPECT_EQ(fs::status("recv-.._.._evil.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  {
    std::ofstream target("target");
    target << "keep";
  }
  fs::create_symlink("target", "recv-note.txt");
  auto refused = ReceivedFile::create("note.txt", 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Too many levels of symbolic links");
  EXPECT_EQ(contents("target"), "keep");
}

}  // namespace
}  // namespace quorlan::received_file
