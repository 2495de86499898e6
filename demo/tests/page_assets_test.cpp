// The executable serves the files under demo/assets/ byte for byte.
#include "web/page_assets.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// Binary mode keeps newline translation from changing the bytes. A file that cannot be opened is
// reported here but still yields an empty string, because EXPECT does not leave the function, so
// the caller has to check for that.
std::string read_asset(const char* name) {
  std::ifstream in(std::string(QUORLAN_ASSETS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, EmbeddedBytesAreTheFilesExactly) {
  struct Case {
    const char* file;
    std::string_view embedded;
  } cases[] = {{"index.html", quorlan::web::page_document()}, {"favicon.svg", quorlan::web::page_icon()}};
  for (const auto& c : cases) {
    std::string on_disk = read_asset(c.file);
    // Without this check an empty asset would equal an empty embedded view and the comparison
    // would pass.
    ASSERT_FALSE(on_disk.empty()) << c.file;
    EXPECT_EQ(c.embedded, on_disk) << c.file;
  }
}

TEST(PageAssets, IconIsTheSvgDocumentOfItsFixedSize) {
  std::string_view icon = quorlan::web::page_icon();
  EXPECT_EQ(icon.size(), 757u);
  EXPECT_TRUE(icon.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"));
  EXPECT_TRUE(icon.ends_with("</svg>"));
}

}  // namespace
