// Where each profile's web view keeps its storage: one folder per profile name, never outside
// the application's data folder, never the application's own hidden folders.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/desktop/desktop.h"

namespace {

using quorlan::platform::desktop::profile_folder;

TEST(DesktopProfileFolder, NamesBecomeOneSafeFolderEach) {
  struct Case {
    std::string profile, folder;
  };
  const Case cases[] = {
      {"default", "default"},
      {"Alice_2-work.v1", "Alice_2-work.v1"},
      {"", "%"},
      {".", "%2E"},
      {"..", "%2E."},
      {".icons", "%2Eicons"},
      {"../x", "%2E.%2Fx"},
      {"a/b", "a%2Fb"},
      {"a%2Fb", "a%252Fb"},
      {"a b", "a%20b"},
      {std::string("a\0b", 3), "a%00b"},
      {"zoë", "zo%C3%AB"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(profile_folder(c.profile), c.folder);
    EXPECT_TRUE(seen.insert(profile_folder(c.profile)).second) << "two profiles share a folder";
  }
}

}  // namespace
