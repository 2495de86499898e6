// Fixtures the unit tests share: a temporary directory of a test's own, a profile made in one
// (on a file system that fails where the test says, with a clock the test sets), and reading a
// file back as it is on disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faulty_file_system.h"
#include "platform/clock.h"
#include "quorlan/bytes.h"
#include "store/files.h"
#include "store/profile.h"

namespace quorlan::fixtures {

// A fresh directory "<system temporary folder>/<prefix>-XXXXXX", removed with everything in it
// when the value goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorlan-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary directory " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // The path of `name` inside the directory.
  std::string at(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// What `path` holds, byte for byte; a file that cannot be read fails the test.
inline Bytes read_back(const std::string& path) {
  auto r = store::read_file(path);
  EXPECT_EQ(r.status, store::ReadStatus::Ok) << path;
  return r.data;
}

inline std::string read_back_text(const std::string& path) {
  Bytes b = read_back(path);
  return std::string(b.begin(), b.end());
}

// The names in `dir`, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The copies of `path` kept aside as unreadable ("<path>.unreadable-…"), as paths, sorted.
inline std::vector<std::string> kept_aside(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".unreadable-";
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The time the manual clocks of the tests start at (2026-01-02, 03:04:05.678 UTC).
inline constexpr std::uint64_t kTestEpochMs = 1767323045678ULL;

// A test with a profile "t" in a fresh temporary directory `dir_`, on `disk_` (the real file
// system, told to fail one call where the test says), stamped by `clock_` unless the test names
// another clock, its warnings collected in `warnings_` rather than printed.
class ProfileTest : public ::testing::Test {
 protected:
  explicit ProfileTest(const std::string& prefix, const platform::Clock* clock = nullptr)
      : temp_(prefix), dir_(temp_.path()), profile_clock_(clock != nullptr ? *clock : clock_) {}

  void SetUp() override {
    profile_.emplace("t", dir_.string(), disk_, profile_clock_);
    profile_->set_warning_sink([this](std::string_view w) { warnings_.emplace_back(w); });
  }

  store::Profile& p() { return *profile_; }
  const store::Profile& p() const { return *profile_; }
  // The path of `name` in the profile's directory.
  std::string at(std::string_view name) const { return temp_.at(name); }

  TempDir temp_;
  const std::filesystem::path dir_;
  testing_fs::FaultyFileSystem disk_;
  platform::ManualClock clock_{kTestEpochMs};
  const platform::Clock& profile_clock_;
  std::optional<store::Profile> profile_;
  std::vector<std::string> warnings_;
};

}  // namespace quorlan::fixtures
